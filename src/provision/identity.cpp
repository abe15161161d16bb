#include "provision/identity.hpp"

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"

namespace vireo {

Result<std::string> serial_from_hostname(std::string_view hostname) {
  const std::string_view trimmed = utf8::trim(hostname);
  const auto dash = trimmed.rfind('-');
  const std::string_view piece =
      dash == std::string_view::npos ? trimmed : trimmed.substr(dash + 1);
  // An empty piece would make the request go to the service's base URL.
  if (piece.empty()) return AgentError::config("Serial number not found in hostname");
  bool numeric = true;
  utf8::for_each_lossy(piece, [&](char32_t cp, std::string_view) {
    if (!is_unicode_numeric(cp)) numeric = false;
  });
  if (!numeric) {
    return AgentError::config("Serial number found in hostname contains non-numeric characters");
  }
  return std::string(piece);
}

Result<std::string> read_device_id(const std::optional<std::string>& device_id_path,
                                   const ProvisioningPaths& paths) {
  if (device_id_path) {
    // Any failure here falls back to the host name; the final validation
    // still reports a configured file that is missing.
    if (auto text = read_utf8_file(*device_id_path)) return std::string(utf8::trim(*text));
  }
  auto hostname = read_utf8_file(paths.hostname);
  if (!hostname) return AgentError::from_errno(hostname.error());
  return serial_from_hostname(*hostname);
}

Task<Result<std::string>> get_device_id(std::optional<std::string> device_id_path,
                                        ProvisioningPaths paths) {
  auto work = [device_id_path = std::move(device_id_path), paths = std::move(paths)] {
    return read_device_id(device_id_path, paths);
  };
  co_return co_await offload(blocking_pool(), std::move(work));
}

}  // namespace vireo
