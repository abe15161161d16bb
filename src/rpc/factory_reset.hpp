#pragma once

// The file steps of the factory reset: the device credentials, the active
// configuration and the custom PPP dialer file go, so that the next start
// provisions the device anew.

#include <string>

#include "base/result.hpp"
#include "config/config.hpp"
#include "provision/prov_paths.hpp"

namespace vireo {

// Shreds the client certificate and key, removes the directory holding the
// certificate (never the file-system root, the configuration directory or one
// of its ancestors, by any path that links give them), removes the active
// configuration and shreds the custom dialer file. Only a failed removal of
// the active configuration fails it (an IoError with the system's text); the
// dialer file is then left alone. Blocks while shred runs.
Status factory_reset(const Mqtt& mqtt, const ProvisioningPaths& paths = {});

// Overwrites and removes one file with the system's shred; logs the outcome.
// Nothing at the path: nothing happens.
void shred_file(const std::string& path);

}  // namespace vireo
