#pragma once

#include <string>

namespace vireo {

// Where provisioning finds and keeps its files. The product always runs with
// the defaults; unit tests point them into a scratch directory.
struct ProvisioningPaths {
  std::string config_dir = "/mnt/config/vireo/";
  std::string hostname = "/etc/hostname";
  std::string default_dialer = "/etc/wvdial.conf";

  std::string active_config() const { return config_dir + "config_active.json"; }
  std::string default_config() const { return config_dir + "config.json"; }
  std::string custom_dialer() const { return config_dir + "wvdial.conf"; }
};

}  // namespace vireo
