#pragma once

// The device identity: the content of the device-identity file, or the
// serial number at the end of the host name.

#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/result.hpp"
#include "provision/prov_paths.hpp"

namespace vireo {

// Unicode general categories Nd, Nl and No (generated table).
bool is_unicode_numeric(char32_t cp);

// The piece of a host name after its last "-", when every character of it
// is numeric. Errors are ConfigError.
Result<std::string> serial_from_hostname(std::string_view hostname);

// Blocking; reads the files again on every call.
Result<std::string> read_device_id(const std::optional<std::string>& device_id_path,
                                   const ProvisioningPaths& paths = {});

// read_device_id on the blocking pool. Cancellation: the read still runs to
// its end; its result is dropped.
Task<Result<std::string>> get_device_id(std::optional<std::string> device_id_path,
                                        ProvisioningPaths paths = {});

}  // namespace vireo
