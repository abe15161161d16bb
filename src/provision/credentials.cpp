/*
 * Gets a device its certificate, key, client identifier and topics when one of them is missing.
 * The decision looks at the configuration and at the files it names; a fetch then asks the service
 * by device identifier, the two PEM files are written, and last the gaps in the configuration are
 * filled in memory. Storing that configuration is left to the caller, told by the changed flag.
 * The GET helper reports the stage at which it failed, and each caller turns that into its own
 * wording.
 */
#include "provision/credentials.hpp"

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "net/http/http.hpp"
#include "provision/identity.hpp"

namespace vireo {

namespace {

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// All three topics are required; a present topics object with one of them unset counts as
// incomplete.
bool topics_complete(const std::optional<MqttTopics>& topics) {
  return topics && topics->publish_data && topics->publish_response && topics->subscribe;
}

AgentError credentials_error(const std::string& url, const ServiceFailure& failure) {
  switch (failure.stage) {
    case ServiceFailure::Stage::NotSent:
      return AgentError::http(fmt::format("Failed to send request to {}: {}", url, failure.text));
    case ServiceFailure::Stage::Status:
      return AgentError::http(
          fmt::format("Failed to fetch credentials from {}: HTTP status {}", url, failure.text));
    // Leaves the switch for the return below, whose text carries no URL, unlike the other two.
    case ServiceFailure::Stage::Body:
      break;
  }
  return AgentError::http("Failed to deserialize response: " + failure.text);
}

}  // namespace

Task<Result<std::string, ServiceFailure>> fetch_service_body(std::string url) {
  auto reader = co_await http::open(std::move(url));
  if (!reader) co_return ServiceFailure{ServiceFailure::Stage::NotSent, reader.error().text};
  // A failed status ends the transfer before its body is read.
  const long status = reader->status();
  if (!is_success(status)) {
    co_return ServiceFailure{ServiceFailure::Stage::Status, http::status_text(status)};
  }
  std::string body;
  // Each piece is appended before the next read, and an empty one ends the body. If a read fails,
  // what was collected is dropped and only the error is returned.
  for (;;) {
    auto piece = co_await reader->read_some();
    if (!piece) co_return ServiceFailure{ServiceFailure::Stage::Body, piece.error().text};
    if (piece->empty()) break;
    body.append(*piece);
  }
  co_return body;
}

bool credentials_needed(const Config& config) {
  // File checks come last, so they are skipped when a value is already absent. They test existence
  // only; the contents of certificate and key are not looked at.
  const Mqtt& m = config.mqtt;
  return !m.client_id || !topics_complete(m.topics) || !path_exists(m.client_cert_path) ||
         !path_exists(m.client_key_path);
}

void apply_credentials(Config& config, const Credentials& credentials) {
  Mqtt& m = config.mqtt;
  const std::string& name = credentials.thing_name;
  // Values already set are kept and only gaps are filled. For the thing name "pump-7" an absent
  // publish_data becomes "things/pump-7/output" and an absent subscribe "things/pump-7/input".
  if (!m.client_id) m.client_id = name;
  // A newly made topics object starts with all of its topics unset, so the three lines below fill
  // every one.
  MqttTopics& topics = m.topics ? *m.topics : m.topics.emplace();
  if (!topics.publish_data) topics.publish_data = "things/" + name + "/output";
  if (!topics.publish_response) topics.publish_response = "things/" + name + "/response";
  if (!topics.subscribe) topics.subscribe = "things/" + name + "/input";
}

Task<Result<Credentials>> fetch_credentials(std::optional<std::string> device_id_path,
                                            std::string credentials_url, ProvisioningPaths paths) {
  auto id = co_await get_device_id(std::move(device_id_path), std::move(paths));
  if (!id) co_return std::move(id).error();
  const std::string url = credentials_url + "/" + *id;
  auto body = co_await fetch_service_body(url);
  if (!body) co_return credentials_error(url, body.error());
  auto credentials = parse_credentials(*body);
  if (!credentials) {
    // The prefix matches the Body text of credentials_error, so a broken transfer and an
    // unparsable answer read alike.
    co_return AgentError::http("Failed to deserialize response: error decoding response body");
  }
  co_return std::move(credentials).value();
}

Task<Result<Provisioned>> ensure_credentials(Config config, ProvisioningPaths paths) {
  // Looks at files, hence the pool; the copy leaves config here for the steps that follow.
  auto check = [config] { return credentials_needed(config); };
  const bool needed = co_await offload(blocking_pool(), std::move(check));
  if (!needed) {
    co_return Provisioned{std::move(config), false};
  }
  auto credentials =
      co_await fetch_credentials(config.mqtt.device_id_path, config.mqtt.credentials_url, paths);
  if (!credentials) co_return std::move(credentials).error();

  // Certificate and key are both replaced, even when only a topic was missing, because they come
  // from the same answer and must belong together.
  auto write_cert = [path = config.mqtt.client_cert_path, pem = credentials->certificate_pem] {
    return write_file_atomically(path, pem);
  };
  auto cert_written = co_await offload(blocking_pool(), std::move(write_cert));
  if (!cert_written) co_return std::move(cert_written).error();
  auto write_key = [path = config.mqtt.client_key_path, key = credentials->key_pair.private_key] {
    // Mode 0600 lets only the owner read the private key.
    return write_file_atomically(path, key, 0600);
  };
  auto key_written = co_await offload(blocking_pool(), std::move(write_key));
  if (!key_written) co_return std::move(key_written).error();
  // Done after both files are stored, so a failed write returns an error and no changed
  // configuration.
  apply_credentials(config, *credentials);
  co_return Provisioned{std::move(config), true};
}

Status validate_provisioning(const Config& config) {
  const Mqtt& m = config.mqtt;
  // The device ID path is optional: when unset it passes, when set the file must exist.
  if (m.device_id_path && !path_exists(*m.device_id_path)) {
    return AgentError::config(fmt::format("Device ID file not found at '{}'", *m.device_id_path));
  }
  if (!path_exists(m.ca_path)) {
    return AgentError::config(fmt::format("Root CA certificate file not found at '{}'", m.ca_path));
  }
  // ensure_credentials hands back a configuration with complete topics, so these two tests matter
  // for one that did not come through it.
  if (!m.topics) return AgentError::config("MQTT topics configuration is missing.");
  if (!topics_complete(m.topics)) return AgentError::config("Missing required MQTT topics.");
  return {};
}

}  // namespace vireo
