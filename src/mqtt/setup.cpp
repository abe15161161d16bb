/*
 * Builds the MQTT client from its configuration section and derives keep-alive and the longest
 * reconnection pause from the watchdog timeout. create_mqtt_client() checks the required fields,
 * reads the PEM files one after another, puts them into a TLS context and queues the subscription
 * before it hands out client and loop. A missing field or unreadable file ends the set-up, while
 * PEM that cannot be used is carried along in the options.
 */
#include "mqtt/setup.hpp"

#include <fmt/format.h>
#include <boost/asio/ssl/context.hpp>

#include "base/fd.hpp"

namespace vireo {

namespace {

constexpr std::uint32_t kMaxIncomingPacketSize = 10240;
constexpr std::chrono::seconds kConnectLimit{5};
// Must leave room for the subscription, which is queued before anything polls the loop and drains
// the queue.
constexpr std::size_t kRequestQueueCapacity = 10;

Task<Result<std::string>> read_off_thread(std::string path) {
  // The lambda owns the path, since the read may outlast an abandoned coroutine.
  auto read = [path = std::move(path)] { return read_whole_file(path); };
  auto result = co_await offload(blocking_pool(), std::move(read));
  if (!result) co_return AgentError::from_errno(result.error());
  co_return std::move(result).value();
}

// Trust, client certificate and key from PEM text; the error text otherwise.
Result<std::shared_ptr<asio::ssl::context>, std::string> make_tls(const std::string& ca,
                                                                  const std::string& cert,
                                                                  const std::string& key) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  tls->add_certificate_authority(asio::buffer(ca), ec);
  if (ec) return fmt::format("cannot use the CA certificate file: {}", ec.message());
  tls->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) return fmt::format("cannot use the client certificate file: {}", ec.message());
  // Loaded after the certificate, so OpenSSL also reports a key that does not belong to it.
  tls->use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
  if (ec) return fmt::format("cannot use the client key file: {}", ec.message());
  return tls;
}

}  // namespace

std::chrono::seconds keep_alive_for(const Mqtt& mqtt) {
  // A timeout of 41 gives 31 and 60 gives 50, while 40 falls through to the fixed 50.
  if (mqtt.watchdog && mqtt.watchdog->hardware_timeout_s > 40) {
    return std::chrono::seconds(mqtt.watchdog->hardware_timeout_s - 10);
  }
  return std::chrono::seconds(50);
}

std::chrono::seconds max_reconnect_delay_for(const Mqtt& mqtt) {
  if (!mqtt.watchdog) return std::chrono::seconds(50);
  // The result caps ReconnectDelay: a timeout of 45 gives 35, so the pauses run 5, 10, 20, 35, 35.
  // At the borders, 29 gives 30, 30 gives 20, 50 gives 40 and 51 gives 50.
  const std::uint64_t h = mqtt.watchdog->hardware_timeout_s;
  if (h < 30) return std::chrono::seconds(30);
  if (h <= 50) return std::chrono::seconds(h - 10);
  return std::chrono::seconds(50);
}

Task<Result<std::pair<mqtt::ClientHandle, mqtt::EventLoop>>> create_mqtt_client(Mqtt mqtt) {
  // These checks must stay ahead of the dereferences below.
  if (!mqtt.client_id) co_return AgentError::config("Client ID is missing in the configuration.");
  if (!mqtt.addr) co_return AgentError::config("MQTT address is missing in the configuration.");
  if (!mqtt.port) co_return AgentError::config("MQTT port is missing in the configuration.");

  mqtt::Options options;
  options.client_id = *mqtt.client_id;
  options.host = *mqtt.addr;
  options.port = *mqtt.port;
  options.clean_start = true;
  options.connect_timeout = kConnectLimit;
  options.max_incoming_packet_size = kMaxIncomingPacketSize;
  options.keep_alive = keep_alive_for(mqtt);

  auto ca = co_await read_off_thread(mqtt.ca_path);
  if (!ca) co_return std::move(ca).error();
  auto cert = co_await read_off_thread(mqtt.client_cert_path);
  if (!cert) co_return std::move(cert).error();
  auto key = co_await read_off_thread(mqtt.client_key_path);
  if (!key) co_return std::move(key).error();

  // Unusable PEM does not stop the agent here: every connection attempt
  // reports it, as it would any other TLS failure.
  auto tls = make_tls(*ca, *cert, *key);
  if (tls) {
    options.tls = std::move(tls).value();
  } else {
    options.tls_error = std::move(tls).error();
  }

  if (!mqtt.topics || !mqtt.topics->subscribe) {
    co_return AgentError::config("Missing MQTT subscribe topic!");
  }

  auto executor = co_await asio::this_coro::executor;
  auto [handle, loop] = mqtt::make_client(executor, std::move(options), kRequestQueueCapacity);

  mqtt::SubscribeFilter filter;
  filter.filter = *mqtt.topics->subscribe;
  filter.qos = mqtt::QoS::AtMostOnce;
  filter.no_local = false;
  filter.retain_as_published = false;
  filter.retain_handling = 0;
  // Nobody else has the handle yet, so this is the first request in the queue; the loop passes it
  // to the session once it is polled.
  auto queued = co_await handle.subscribe(std::move(filter));
  if (!queued) co_return AgentError::mqtt(std::move(queued).error().text);

  co_return std::pair<mqtt::ClientHandle, mqtt::EventLoop>(std::move(handle), std::move(loop));
}

}  // namespace vireo
