#pragma once

// The custom PPP dialer section and the modem-manager service.

#include <string>
#include <unordered_map>

#include "base/result.hpp"
#include "provision/prov_paths.hpp"

namespace vireo {

// Appends a "[Dialer Custom]" section with fields to the device's own dialer
// file (a copy of the default one), unless the section is already there.
// Blocking; failures are logged, never returned.
void install_ppp_section(const std::unordered_map<std::string, std::string>& fields);
void install_ppp_section(const std::unordered_map<std::string, std::string>& fields,
                         const ProvisioningPaths& paths);

// Makes sure pelta-wwan.service runs, through systemctl on the search path.
// Blocking: waits for each systemctl run, without a time limit.
Status start_modem_service();

}  // namespace vireo
