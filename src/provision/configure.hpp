#pragma once

// The configuration step of start-up: finds or creates the active
// configuration file, completes it from the configuration and credentials
// services when something is missing, writes it back and validates it.

#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "provision/credentials.hpp"
#include "provision/prov_paths.hpp"

namespace vireo {

// config_path: the --config option. Cancellation: a file operation or request
// already started runs to its end; the step stops at the next await.
Task<Result<Config>> configure(std::optional<std::string> config_path);
Task<Result<Config>> configure(std::optional<std::string> config_path, ProvisioningPaths paths);

// Fetches and merges the remote configuration when the broker address or
// port is absent; the changed flag tells whether it did. Cancellation: as
// configure.
Task<Result<Provisioned>> apply_remote_configuration(Config config, ProvisioningPaths paths = {});

// Cancellation: the request still runs to its end and its result is dropped.
Task<Result<PartialConfig>> fetch_remote_configuration(std::optional<std::string> device_id_path,
                                                       std::string configuration_url,
                                                       ProvisioningPaths paths = {});

// Takes over what the service sent; installs the dialer section when the
// result has dialer settings. Blocking (dialer file).
void merge_partial_config(Config& config, const PartialConfig& partial,
                          const ProvisioningPaths& paths = {});

}  // namespace vireo
