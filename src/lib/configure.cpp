/*
 * Turns a configuration file on disk into a checked Config, with missing broker details fetched
 * from a remote service. configure picks a source, copies it to the active path when no active
 * file exists yet, and from then on works on the active file alone. The parsed Config is moved
 * through apply_remote_configuration and then ensure_credentials; each reports whether it changed
 * something, and only then is the active file rewritten. Reading, copying, writing and validating
 * run on blocking_pool through offload, so the awaiting coroutine does not block its own thread. A
 * failing step ends the run with an error.
 */
#include "lib/configure.hpp"

#include <fmt/format.h>

#include <utility>

#include "lib/atomic_file.hpp"
#include "lib/dialer.hpp"
#include "lib/identity.hpp"
#include "lib/log.hpp"

namespace vireo {

namespace {

constexpr std::string_view kNoConfiguration = "No configuration could be found.";

// An empty path means that no usable configuration was found. active_exists is kept apart from it
// because it alone decides whether configure has to make the copy.
struct Source {
  std::optional<std::string> path;
  bool active_exists = false;
};

// The order is explicit path, active file, default file. If an explicit path is missing, path
// stays empty even when active_exists is true, so configure stops with an error instead of
// starting from the active file.
Source choose_source(const std::optional<std::string>& config_path,
                     const ProvisioningPaths& paths) {
  Source s;
  s.active_exists = path_exists(paths.active_config());
  if (config_path) {
    // An explicit path that is missing is not replaced by the default locations.
    if (path_exists(*config_path)) s.path = *config_path;
  } else if (s.active_exists) {
    s.path = paths.active_config();
  } else if (path_exists(paths.default_config())) {
    s.path = paths.default_config();
  }
  return s;
}

// Through a temporary file, so a power cut never leaves a half-copied active
// file that would fail every later start.
Status copy_to_active(const std::string& source, const std::string& active) {
  auto contents = read_whole_file(source);
  if (!contents)
    return AgentError::io("Failed to create active config: " + os_error_text(contents.error()));
  if (auto written = write_file_atomically(active, *contents); !written) {
    return AgentError::io("Failed to create active config: " + written.error().text());
  }
  return {};
}

AgentError configuration_error(const std::string& url, const ServiceFailure& failure) {
  switch (failure.stage) {
    case ServiceFailure::Stage::NotSent:
      return AgentError::http(fmt::format("Failed to send request to {}: {}", url, failure.text));
    case ServiceFailure::Stage::Status:
      return AgentError::http(
          fmt::format("Failed to fetch configuration from {}: HTTP status {}", url, failure.text));
    // Leaves the switch for the return below it, so the function has a return on every path,
    // including for a value outside the enumerators.
    case ServiceFailure::Stage::Body:
      break;
  }
  return AgentError::http(
      fmt::format("Failed to deserialize configuration response from {}: {}", url, failure.text));
}

// An absent value leaves the target as it is, so a partial answer can set or overwrite a field but
// cannot clear one.
template <class T>
void replace_if_present(std::optional<T>& target, const std::optional<T>& value) {
  if (value) target = value;
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them across its suspensions;
// references could outlive the caller's objects.
Task<Result<PartialConfig>> fetch_remote_configuration(std::optional<std::string> device_id_path,
                                                       std::string configuration_url,
                                                       ProvisioningPaths paths) {
  auto id = co_await get_device_id(std::move(device_id_path), std::move(paths));
  if (!id) co_return std::move(id).error();
  // The id becomes the last path segment: a base of `base` and the id `42` give `base/42`. The
  // same string is used in the error texts, so they show what was really requested.
  const std::string url = configuration_url + "/" + *id;
  auto body = co_await fetch_service_body(url);
  if (!body) co_return configuration_error(url, body.error());
  auto partial = parse_partial_config(*body);
  if (!partial) {
    co_return configuration_error(url,
                                  {ServiceFailure::Stage::Body, "error decoding response body"});
  }
  co_return std::move(partial).value();
}

// Sections merge by different rules. mqtt, and serial or tcp when they already exist, merge field
// by field; internet is replaced whole. For example, a local serial section with a tty_path and
// baud_rate 9600, merged with one that has only baud_rate 115200, keeps its tty_path and takes
// 115200.
void merge_partial_config(Config& config, const PartialConfig& partial,
                          const ProvisioningPaths& paths) {
  if (partial.mqtt) {
    const PartialMqtt& p = *partial.mqtt;
    replace_if_present(config.mqtt.addr, p.addr);
    replace_if_present(config.mqtt.port, p.port);
    if (p.credentials_url) config.mqtt.credentials_url = *p.credentials_url;
    if (p.configuration_url) config.mqtt.configuration_url = *p.configuration_url;
  }
  if (partial.internet) config.internet = partial.internet;
  // Tests the merged config, not partial, so a ppp_config that was already in the local file is
  // installed even when the answer has no internet section. It must therefore come after the
  // replacement above.
  if (config.internet && config.internet->cellular && config.internet->cellular->ppp_config) {
    install_ppp_section(config.internet->cellular->ppp_config->fields, paths);
  }
  if (partial.serial) {
    if (!config.serial) {
      config.serial = partial.serial;
    } else {
      Serial& s = *config.serial;
      const Serial& p = *partial.serial;
      replace_if_present(s.tty_path, p.tty_path);
      replace_if_present(s.baud_rate, p.baud_rate);
      replace_if_present(s.baud_rate_list, p.baud_rate_list);
      replace_if_present(s.read_timeout_s, p.read_timeout_s);
      replace_if_present(s.retry_delay_s, p.retry_delay_s);
    }
  }
  if (partial.tcp) {
    if (!config.tcp) {
      config.tcp = partial.tcp;
    } else {
      Tcp& t = *config.tcp;
      const Tcp& p = *partial.tcp;
      // An empty address or port 0 means "not sent" for a section that exists.
      if (!p.addr.empty()) t.addr = p.addr;
      if (p.port != 0) t.port = p.port;
      replace_if_present(t.read_timeout_s, p.read_timeout_s);
      replace_if_present(t.retry_delay_s, p.retry_delay_s);
    }
  }
}

Task<Result<Provisioned>> apply_remote_configuration(Config config, ProvisioningPaths paths) {
  // Both values are needed to skip the fetch: with addr set and port missing, the service is still
  // asked. The false tells configure that this step gives no reason to rewrite the file.
  if (config.mqtt.addr && config.mqtt.port) co_return Provisioned{std::move(config), false};
  auto partial = co_await fetch_remote_configuration(config.mqtt.device_id_path,
                                                     config.mqtt.configuration_url, paths);
  if (!partial) co_return std::move(partial).error();
  // The lambda owns all it touches, since it runs on another thread. It is mutable so that it can
  // edit its config and move it out, which makes it good for one call only.
  auto merge = [config = std::move(config), partial = std::move(partial).value(),
                paths = std::move(paths)]() mutable {
    merge_partial_config(config, partial, paths);
    return std::move(config);
  };
  Config merged = co_await offload(blocking_pool(), std::move(merge));
  co_return Provisioned{std::move(merged), true};
}

Task<Result<Config>> configure(std::optional<std::string> config_path) {
  // A temporary inside a co_await expression is destroyed twice by g++ 12.
  ProvisioningPaths paths;
  co_return co_await configure(std::move(config_path), std::move(paths));
}

Task<Result<Config>> configure(std::optional<std::string> config_path, ProvisioningPaths paths) {
  const std::string active = paths.active_config();
  auto choose = [config_path = std::move(config_path), paths] {
    return choose_source(config_path, paths);
  };
  const Source source = co_await offload(blocking_pool(), std::move(choose));
  if (!source.path) co_return AgentError::config(std::string(kNoConfiguration));

  // With an active file in place nothing is copied, and the read below takes that file even if
  // another path was chosen.
  if (!source.active_exists) {
    auto copy = [from = *source.path, active] { return copy_to_active(from, active); };
    if (auto copied = co_await offload(blocking_pool(), std::move(copy)); !copied) {
      co_return std::move(copied).error();
    }
    LOG_INFO("lib", "Created active config from {}", *source.path);
  }

  auto read = [active] { return read_utf8_file(active); };
  auto text = co_await offload(blocking_pool(), std::move(read));
  // A file that cannot be read gets the same message as one that was not found; only a parse
  // failure reports its own text.
  if (!text) co_return AgentError::config(std::string(kNoConfiguration));
  auto parsed = parse_config(*text);
  if (!parsed) co_return AgentError::config(std::move(parsed).error());

  bool changed = false;
  auto remote = co_await apply_remote_configuration(std::move(parsed).value(), paths);
  if (!remote) co_return std::move(remote).error();
  changed |= remote->changed;
  auto provisioned = co_await ensure_credentials(std::move(remote->config), paths);
  if (!provisioned) co_return std::move(provisioned).error();
  changed |= provisioned->changed;
  Config config = std::move(provisioned->config);

  if (changed) {
    // The bytes are built here, before the hand-over, so the pool thread never touches config,
    // which is still needed below.
    auto write_back = [active, bytes = write_config(config)] {
      return write_file_atomically(active, bytes);
    };
    if (auto written = co_await offload(blocking_pool(), std::move(write_back)); !written) {
      co_return std::move(written).error();
    }
  }

  // Runs after the write-back, so fetched values stay on disk even when this check fails.
  auto validate = [config] { return validate_provisioning(config); };
  if (auto valid = co_await offload(blocking_pool(), std::move(validate)); !valid) {
    co_return std::move(valid).error();
  }
  co_return config;
}

}  // namespace vireo
