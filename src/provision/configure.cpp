/*
 * Produces a usable configuration at start-up. It settles which file to start from, makes sure an
 * active copy exists, and parses that copy. The parsed value then moves through two steps, remote
 * configuration and credentials, each of which hands it back with a flag saying whether it
 * changed. One write-back follows if either did, then the final checks. The first error ends the
 * sequence, except for dialer trouble, which is only logged.
 */
#include "provision/configure.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "provision/dialer.hpp"
#include "provision/identity.hpp"

namespace vireo {

namespace {

constexpr std::string_view kNoConfiguration = "No configuration could be found.";

// path is the file to start from, empty when there is none; active_exists tells configure whether
// that file still has to be copied.
struct Source {
  std::optional<std::string> path;
  bool active_exists = false;
};

// An explicit path wins, then the active file, then the default one. With no option and only the
// default file present, path is the default and active_exists is false, which leads to a copy.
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

// Status text already holds code and reason, so a 404 ends in "HTTP status 404 Not Found". Body
// leaves the switch for the return below, which also serves answers that arrive whole but do not
// parse.
AgentError configuration_error(const std::string& url, const ServiceFailure& failure) {
  switch (failure.stage) {
    case ServiceFailure::Stage::NotSent:
      return AgentError::http(fmt::format("Failed to send request to {}: {}", url, failure.text));
    case ServiceFailure::Stage::Status:
      return AgentError::http(
          fmt::format("Failed to fetch configuration from {}: HTTP status {}", url, failure.text));
    case ServiceFailure::Stage::Body:
      break;
  }
  return AgentError::http(
      fmt::format("Failed to deserialize configuration response from {}: {}", url, failure.text));
}

}  // namespace

Task<Result<PartialConfig>> fetch_remote_configuration(std::optional<std::string> device_id_path,
                                                       std::string configuration_url,
                                                       ProvisioningPaths paths) {
  auto id = co_await get_device_id(std::move(device_id_path), std::move(paths));
  if (!id) co_return std::move(id).error();
  // The device identifier is the last path segment: a base ending in "/config" and the id "dev-7"
  // give "/config/dev-7".
  const std::string url = configuration_url + "/" + *id;
  auto body = co_await fetch_service_body(url);
  if (!body) co_return configuration_error(url, body.error());
  auto partial = parse_partial_config(*body);
  if (!partial) {
    // Reported as a Body failure, so a broken transfer and an unparsable answer share one message
    // form.
    co_return configuration_error(url,
                                  {ServiceFailure::Stage::Body, "error decoding response body"});
  }
  co_return std::move(partial).value();
}

void merge_partial_config(Config& config, const PartialConfig& partial,
                          const ProvisioningPaths& paths) {
  merge_config(config, partial);
  // Tests the configuration after the merge, not the partial one, and each optional level before
  // going into it. install_ppp_section logs its own failures and returns nothing, so they do not
  // stop provisioning.
  if (config.internet && config.internet->cellular && config.internet->cellular->ppp_config) {
    install_ppp_section(config.internet->cellular->ppp_config->fields, paths);
  }
}

Task<Result<Provisioned>> apply_remote_configuration(Config config, ProvisioningPaths paths) {
  // Both address and port must be present to skip the request; with one of them missing the
  // service is asked.
  if (config.mqtt.addr && config.mqtt.port) co_return Provisioned{std::move(config), false};
  auto partial = co_await fetch_remote_configuration(config.mqtt.device_id_path,
                                                     config.mqtt.configuration_url, paths);
  if (!partial) co_return std::move(partial).error();
  // The job owns everything it touches, because the merge may write the dialer file and so runs on
  // the pool. It is mutable since it changes its own config and then moves it out, which makes it
  // good for one call.
  auto merge = [config = std::move(config), partial = std::move(partial).value(),
                paths = std::move(paths)]() mutable {
    merge_partial_config(config, partial, paths);
    return std::move(config);
  };
  Config merged = co_await offload(blocking_pool(), std::move(merge));
  co_return Provisioned{std::move(merged), true};
}

Task<Result<Config>> configure(std::optional<std::string> config_path) {
  ProvisioningPaths paths;  // (README: Coroutines)
  co_return co_await configure(std::move(config_path), std::move(paths));
}

Task<Result<Config>> configure(std::optional<std::string> config_path, ProvisioningPaths paths) {
  const std::string active = paths.active_config();
  auto choose = [config_path = std::move(config_path), paths] {
    return choose_source(config_path, paths);
  };
  const Source source = co_await offload(blocking_pool(), std::move(choose));
  // Either an explicit path that does not exist, or neither the active nor the default file is
  // there.
  if (!source.path) co_return AgentError::config(std::string(kNoConfiguration));

  if (!source.active_exists) {
    auto copy = [from = *source.path, active] { return copy_to_active(from, active); };
    auto copied = co_await offload(blocking_pool(), std::move(copy));
    if (!copied) co_return std::move(copied).error();
    LOG_INFO("lib", "Created active config from {}", *source.path);
  }

  // From here on only the active file counts, whether it was just copied or was there before. A
  // failed read gives the same message as a missing file.
  auto read = [active] { return read_utf8_file(active); };
  auto text = co_await offload(blocking_pool(), std::move(read));
  if (!text) co_return AgentError::config(std::string(kNoConfiguration));
  auto parsed = parse_config(*text);
  if (!parsed) co_return AgentError::config(std::move(parsed).error());

  bool changed = false;
  auto remote = co_await apply_remote_configuration(std::move(parsed).value(), paths);
  if (!remote) co_return std::move(remote).error();
  changed |= remote->changed;
  // Takes the configuration with the remote part merged in, so identifiers and topics set there
  // are kept. An error here returns before the write-back, and the merged part is not saved.
  auto provisioned = co_await ensure_credentials(std::move(remote->config), paths);
  if (!provisioned) co_return std::move(provisioned).error();
  changed |= provisioned->changed;
  Config config = std::move(provisioned->config);

  if (changed) {
    // The text is produced here and captured, so the pool job needs nothing from config.
    auto write_back = [active, bytes = write_config(config)] {
      return write_file_atomically(active, bytes);
    };
    auto written = co_await offload(blocking_pool(), std::move(write_back));
    if (!written) co_return std::move(written).error();
  }

  // Comes after the write-back, so fetched settings stay on disk even when a check fails. The job
  // gets a copy because config is still to be returned.
  auto validate = [config] { return validate_provisioning(config); };
  auto valid = co_await offload(blocking_pool(), std::move(validate));
  if (!valid) co_return std::move(valid).error();
  co_return config;
}

}  // namespace vireo
