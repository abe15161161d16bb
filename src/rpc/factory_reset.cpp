#include "rpc/factory_reset.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/process.hpp"

namespace vireo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "lib";

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Without a trailing separator, so that "a/b/" and "a/b" compare equal.
fs::path trimmed(fs::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

fs::path as_written(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return trimmed((ec ? path : p).lexically_normal());
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return as_written(path);
  return trimmed(p);
}

bool holds(const fs::path& dir, const fs::path& p) {
  return std::mismatch(dir.begin(), dir.end(), p.begin(), p.end()).first == dir.end();
}

// Where each entry that an absolute path passes through really sits: a link
// is an entry of its parent's resolved directory, and goes when that does.
std::vector<fs::path> entries_on(const fs::path& path) {
  std::vector<fs::path> out;
  fs::path step;
  for (const auto& part : path) {
    step /= part;
    if (step.has_filename()) out.push_back(resolved(step.parent_path()) / step.filename());
  }
  return out;
}

// The credentials directory is removed whole; when it is the root or holds
// the configuration directory, that would wipe far more than credentials.
// Links give a directory several paths, so each side is taken both as written
// and resolved, and the configuration directory also by every entry on its way.
std::optional<std::string> refusal(const fs::path& dir, const std::string& config_dir) {
  const fs::path dirs[] = {as_written(dir), resolved(dir)};
  for (const auto& d : dirs) {
    if (d == d.root_path()) return "refusing to remove the file-system root";
  }

  const fs::path config = as_written(config_dir);
  const std::vector<fs::path> on_the_way = entries_on(config);
  std::vector<fs::path> itself = {config, resolved(config)};
  if (!on_the_way.empty()) itself.push_back(on_the_way.back());

  for (const auto& d : dirs) {
    if (std::find(itself.begin(), itself.end(), d) != itself.end()) {
      return "refusing to remove the configuration directory";
    }
  }
  for (const auto& d : dirs) {
    const auto held = [&d](const fs::path& p) { return holds(d, p); };
    if (std::any_of(itself.begin(), itself.end(), held) ||
        std::any_of(on_the_way.begin(), on_the_way.end(), held)) {
      return "refusing to remove a directory that holds the configuration directory";
    }
  }
  return std::nullopt;
}

void remove_credentials_dir(const std::string& cert_path, const std::string& config_dir) {
  const fs::path dir = fs::path(cert_path).parent_path();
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

Status factory_reset(const Mqtt& mqtt, const ProvisioningPaths& paths) {
  shred_file(mqtt.client_cert_path);
  shred_file(mqtt.client_key_path);
  remove_credentials_dir(mqtt.client_cert_path, paths.config_dir);

  const std::string active = paths.active_config();
  if (!present(active)) {
    LOG_WARN(kTarget, "No active config found to delete.");
  } else {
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
