/*
 * Erases what ties the device to its setup: client certificate and key, the directory that held
 * them, the active configuration and the custom PPP file. Missing files are skipped, so a reset
 * can be repeated. Failures to shred or to remove the directory are only logged and the reset goes
 * on; a failed unlink of the active configuration is returned.
 */
#include "lib/factory_reset.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "lib/log.hpp"
#include "lib/process.hpp"

namespace vireo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "lib";

// An error during the check, such as a denied lookup, also counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) p = fs::absolute(path, ec).lexically_normal();
  // A trailing slash leaves an empty last component, which would spoil the comparisons in refusal:
  // `/a/b/` becomes `/a/b`. The root has no relative part and stays as it is.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The credentials directory is removed whole; when it is the root or holds
// the configuration directory, that would wipe far more than credentials.
std::optional<std::string> refusal(const fs::path& dir, const std::string& config_dir) {
  const fs::path d = resolved(dir);
  if (d == d.root_path()) return "refusing to remove the file-system root";
  const fs::path c = resolved(config_dir);
  if (d == c) return "refusing to remove the configuration directory";
  // Compares whole components, not characters. With `/a` against `/a/conf` all of d is matched, so
  // it is refused; `/a/b` against `/a/bc` differs at the second name and passes.
  if (std::mismatch(d.begin(), d.end(), c.begin(), c.end()).first == d.end()) {
    return "refusing to remove a directory that holds the configuration directory";
  }
  return std::nullopt;
}

void remove_credentials_dir(const std::string& cert_path, const std::string& config_dir) {
  const fs::path dir = fs::path(cert_path).parent_path();
  // A certificate path without a directory part has an empty parent, and nothing is removed.
  if (dir.empty() || !present(dir)) return;
  if (auto reason = refusal(dir, config_dir)) {
    LOG_ERROR(kTarget, "Failed to remove directory: {} - {}", dir.string(), *reason);
    return;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    LOG_ERROR(kTarget, "Failed to remove directory: {} - {}", dir.string(), os_error_text(ec));
  } else {
    LOG_INFO(kTarget, "Removed directory: {}", dir.string());
  }
}

}  // namespace

void shred_file(const std::string& path) {
  if (!present(path)) return;
  ProcessOptions options;
  options.search_path = true;
  options.capture_output = true;  // and thrown away
  auto outcome = run_process({"shred", "-u", "-n", "20", path}, options);
  if (!outcome) {
    LOG_ERROR(kTarget, "Failed to execute shred: {} - {}", path, outcome.error());
  } else if (outcome->success()) {
    LOG_INFO(kTarget, "Shredded file: {}", path);
  } else {
    LOG_ERROR(kTarget, "Shred failed: {}", path);
  }
}

// The files are shredded before their directory goes, because remove_all only unlinks and does not
// overwrite.
Status factory_reset(const Mqtt& mqtt, const ProvisioningPaths& paths) {
  shred_file(mqtt.client_cert_path);
  shred_file(mqtt.client_key_path);
  remove_credentials_dir(mqtt.client_cert_path, paths.config_dir);

  const std::string active = paths.active_config();
  if (!present(active)) {
    LOG_WARN(kTarget, "No active config found to delete.");
  } else {
    // Returning here leaves the PPP file untouched.
    if (::unlink(active.c_str()) != 0) return AgentError::from_errno(errno);
    LOG_INFO(kTarget, "Deleted active config: {}", active);
  }

  const std::string dialer = paths.custom_dialer();
  if (!present(dialer)) {
    LOG_DEBUG(kTarget, "Found no PPP config to delete");
  } else {
    shred_file(dialer);
    LOG_INFO(kTarget, "Custom PPP config deleted");
  }
  return Status();
}

}  // namespace vireo
