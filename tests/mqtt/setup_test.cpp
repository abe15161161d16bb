/*
 * Checks how an Mqtt configuration turns into a client handle and an event loop, from the derived
 * timeouts to the packets a broker receives. Setup and polling are coroutines, so set_up and poll
 * each drive one to its end on the fixture's io_context, which the fake broker uses as well. The
 * fixture's tests start from complete(), change a few fields and look at the setup error or at the
 * loop's events. A CA file without a certificate in it passes setup and fails only when the loop
 * is polled.
 */
#include "mqtt/setup.hpp"

#include <gtest/gtest.h>

#include "mqtt/client/fake_broker.hpp"
#include "mqtt/client/test_env.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

using namespace std::chrono_literals;
using SetupResult = Result<std::pair<mqtt::ClientHandle, mqtt::EventLoop>>;

SetupResult set_up(asio::io_context& io, Mqtt mqtt) {
  // The configuration goes in by value, so the coroutine's frame owns it across suspensions. The
  // optional is filled on return, which the dereference below relies on.
  auto wrapped = [](Mqtt m) -> Task<std::optional<SetupResult>> {
    co_return co_await create_mqtt_client(std::move(m));
  };
  return std::move(*test::run(io, wrapped(std::move(mqtt))));
}

Result<mqtt::Event, mqtt::ConnectionError> poll(asio::io_context& io, mqtt::EventLoop& loop) {
  auto wrapped =
      [](mqtt::EventLoop& l) -> Task<std::optional<Result<mqtt::Event, mqtt::ConnectionError>>> {
    co_return co_await l.poll();
  };
  return std::move(*test::run(io, wrapped(loop), 15s));
}

Mqtt with_watchdog(std::optional<std::uint64_t> hardware_timeout_s) {
  Mqtt m;
  if (hardware_timeout_s) m.watchdog = WatchdogConfig{"/dev/watchdog", *hardware_timeout_s, 600};
  return m;
}

TEST(MqttSetup, KeepAliveAndMaximumReconnectDelayFollowTheHardwareTimeout) {
  // The rows sit on both sides of each switch. Keep-alive is 50 up to a timeout of 40 and ten less
  // than the timeout from 41 on (41 gives 31). The delay is 30 for 29, ten less than the timeout
  // from 30 to 50 (30 gives 20), and 50 above that or without a watchdog.
  const struct {
    std::optional<std::uint64_t> hardware;
    int keep_alive;
    int max_delay;
  } cases[] = {
      {std::nullopt, 50, 50}, {29, 50, 30}, {30, 50, 20}, {40, 50, 30},   {41, 31, 31},
      {45, 35, 35},           {50, 40, 40}, {51, 41, 50}, {120, 110, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardware ? std::to_string(*c.hardware) : "no watchdog");
    const Mqtt m = with_watchdog(c.hardware);
    EXPECT_EQ(keep_alive_for(m), std::chrono::seconds(c.keep_alive));
    EXPECT_EQ(max_reconnect_delay_for(m), std::chrono::seconds(c.max_delay));
  }
}

class MqttSetupFiles : public ::testing::Test {
 protected:
  Mqtt complete() const {
    Mqtt m;
    m.client_id = "dev-1";
    m.addr = "127.0.0.1";
    m.port = 8883;
    m.ca_path = pki.ca;
    m.client_cert_path = pki.client_cert;
    m.client_key_path = pki.client_key;
    m.topics = MqttTopics{"data/dev-1", "resp/dev-1", "cmd/dev-1"};
    return m;
  }

  asio::io_context io;
  const mqtt::test_env::Pki& pki = mqtt::test_env::shared_pki();
};

TEST_F(MqttSetupFiles, FailsAtTheFirstMissingPieceInOrder) {
  const std::string missing = "/nonexistent/vireo/file.pem";
  // Where a case breaks two things, the second belongs to a later step, so the expected error also
  // shows which check comes first. The directory can be opened but not read, hence error 21
  // instead of 2.
  const struct {
    const char* name;
    std::function<void(Mqtt&)> change;
    AgentError expected;
  } cases[] = {
      {"no client id (and no address)",
       [](Mqtt& m) {
         m.client_id.reset();
         m.addr.reset();
       },
       AgentError::config("Client ID is missing in the configuration.")},
      {"no address", [](Mqtt& m) { m.addr.reset(); },
       AgentError::config("MQTT address is missing in the configuration.")},
      {"no port (and no CA file)",
       [&](Mqtt& m) {
         m.port.reset();
         m.ca_path = missing;
       },
       AgentError::config("MQTT port is missing in the configuration.")},
      {"no CA file (and no topics)",
       [&](Mqtt& m) {
         m.ca_path = missing;
         m.topics.reset();
       },
       AgentError::io("No such file or directory (os error 2)")},
      {"certificate is a directory", [](Mqtt& m) { m.client_cert_path = "/"; },
       AgentError::io("Is a directory (os error 21)")},
      {"no key file", [&](Mqtt& m) { m.client_key_path = missing; },
       AgentError::io("No such file or directory (os error 2)")},
      {"no topics", [](Mqtt& m) { m.topics.reset(); },
       AgentError::config("Missing MQTT subscribe topic!")},
      {"no subscribe topic", [](Mqtt& m) { m.topics->subscribe.reset(); },
       AgentError::config("Missing MQTT subscribe topic!")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mqtt m = complete();
    c.change(m);
    auto r = set_up(io, m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected) << r.error().diagnostic();
  }
}

TEST_F(MqttSetupFiles, TheClientConnectsAndSubscribesAsConfigured) {
  mqtt::test_env::FakeBroker broker(io, pki);
  std::optional<mqtt::Connect> connect;
  std::optional<mqtt::Packet> request;
  // The coroutine reaches its captures through this closure, so script has to stay a named local
  // while the broker runs it.
  auto script = [&]() -> Task<void> {
    auto peer = co_await broker.accept_connect();
    connect = peer->connect;
    request = co_await peer->read();
  };
  broker.run(script());

  Mqtt m = complete();
  m.port = broker.port();
  m.watchdog = WatchdogConfig{"/dev/watchdog", 45, 600};
  auto r = set_up(io, m);
  ASSERT_TRUE(r.ok()) << r.error().diagnostic();
  auto& loop = r.value().second;
  bool subscribed = false;
  // Other events may come before the Subscribe, so up to three are taken.
  for (int i = 0; i < 3 && !subscribed; ++i) {
    auto e = poll(io, loop);
    ASSERT_TRUE(e.ok()) << e.error().diagnostic();
    const auto* out = std::get_if<mqtt::Outgoing>(&e.value());
    subscribed = out && out->kind == mqtt::OutgoingKind::Subscribe;
  }
  ASSERT_TRUE(subscribed);
  // The outgoing event does not prove that the peer has read the packet; the script needs io to
  // run a little longer to fill request.
  test::run(io, sleep_for(50ms));  // the broker reads it

  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->client_id, "dev-1");
  // The watchdog's 45 less ten; without a watchdog it would be 50.
  EXPECT_EQ(connect->keep_alive, 35);
  EXPECT_TRUE(connect->clean_start);
  EXPECT_FALSE(connect->username || connect->password || connect->will);
  EXPECT_EQ(connect->properties->maximum_packet_size, 10240u);
  ASSERT_TRUE(request && std::holds_alternative<mqtt::Subscribe>(*request));
  const auto& sub = std::get<mqtt::Subscribe>(*request);
  ASSERT_EQ(sub.filters.size(), 1u);
  EXPECT_EQ(sub.filters[0],
            (mqtt::SubscribeFilter{"cmd/dev-1", mqtt::QoS::AtMostOnce, false, false, 0}));
}

TEST_F(MqttSetupFiles, UnusablePemSurfacesAsATlsErrorOfEveryAttempt) {
  mqtt::test_env::TempDir dir;
  test::write_file(dir / "ca.pem", "not a certificate\n");
  Mqtt m = complete();
  m.ca_path = dir / "ca.pem";
  auto r = set_up(io, m);
  ASSERT_TRUE(r.ok()) << r.error().diagnostic();
  // No broker is started here, so the error has to come from the file. The second poll shows that
  // the loop reports it again and does not go quiet after the first failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto e = poll(io, r.value().second);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, mqtt::ConnectionError::Kind::Tls);
    EXPECT_NE(e.error().text.find("cannot use the CA certificate file"), std::string::npos);
  }
}

}  // namespace
}  // namespace vireo
