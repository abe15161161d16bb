/*
 * Runs the MQTT connection task on the test's own io_context and judges it by its traces: log
 * records, LED calls, bytes in a watchdog file and the final Status. A test builds an Mqtt
 * configuration, makes a client that connects or one whose attempts hang, and hands both to
 * run_mqtt_connection under a TaskRunner. The task advances while the test pumps the io_context,
 * so steps are awaited with run_until rather than by sleeping. Two table tests check the reconnect
 * delays and the recoverable refusals without a task.
 */
#include "mqtt/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "mqtt/connection_support.hpp"
#include "mqtt/setup.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

using namespace std::chrono_literals;
using test::RecordingLeds;
using test::TaskRunner;
using Kind = mqtt::ConnectionError::Kind;

// Without a value the watchdog stays unset, which is a case of its own and not a timeout of 0. The
// event timeout is fixed at 60 because the tables vary the hardware timeout alone.
Mqtt with_watchdog(std::optional<std::uint64_t> hardware_timeout_s) {
  Mqtt m;
  if (hardware_timeout_s) m.watchdog = WatchdogConfig{"/dev/null", *hardware_timeout_s, 60};
  return m;
}

// In the rows from 30 to 50 s the maximum is the hardware timeout less 10; the row below expects
// 30, and those above, like no watchdog, expect 50. With 45 s the maximum is 35, so the delays run
// 5, 10, 20 and then 35 in place of 40.
TEST(ReconnectDelayTest, DoublesUpToTheMaximumSetByTheHardwareTimeout) {
  struct Case {
    std::optional<std::uint64_t> hardware_s;
    std::int64_t maximum;
    std::vector<std::int64_t> delays;
  };
  const Case cases[] = {
      {std::nullopt, 50, {5, 10, 20, 40, 50, 50}},
      {29, 30, {5, 10, 20, 30, 30}},
      {30, 20, {5, 10, 20, 20}},
      {40, 30, {5, 10, 20, 30, 30}},
      {41, 31, {5, 10, 20, 31, 31}},
      {45, 35, {5, 10, 20, 35, 35}},
      {50, 40, {5, 10, 20, 40, 40}},
      {51, 50, {5, 10, 20, 40, 50}},
      {120, 50, {5, 10, 20, 40, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardware_s ? std::to_string(*c.hardware_s) : "no watchdog");
    const Mqtt m = with_watchdog(c.hardware_s);
    EXPECT_EQ(max_reconnect_delay_for(m).count(), c.maximum);
    ReconnectDelay delay(max_reconnect_delay_for(m));
    std::vector<std::int64_t> seen;
    // One call per expected delay. The repeated last value in most rows shows that the delay stays
    // at the maximum once it gets there.
    for (std::size_t i = 0; i < c.delays.size(); ++i)
      seen.push_back(delay.after_error().count());
    EXPECT_EQ(seen, c.delays);
    delay.reset();
    EXPECT_EQ(delay.after_error().count(), 5) << "an event starts the delays over";
    // The second call shows that doubling starts over as well, not just the first delay.
    EXPECT_EQ(delay.after_error().count(), 10);
  }
}

// Kind and reason must both match: 0x87 counts in a refusal but not in a disconnect, and a refusal
// without a reason does not count.
TEST(RecoverableRefusalTest, OnlyBadCredentialsAndNotAuthorizedCount) {
  struct Case {
    Kind kind;
    std::optional<std::uint8_t> reason;
    bool recoverable;
  };
  const Case cases[] = {
      {Kind::Refused, 0x86, true},
      {Kind::Refused, 0x87, true},
      {Kind::Refused, 0x80, false},
      {Kind::Refused, 0x84, false},
      {Kind::Refused, 0x85, false},
      {Kind::Refused, 0x88, false},
      {Kind::Refused, 0x8A, false},
      {Kind::Refused, 0x9F, false},
      {Kind::Refused, std::nullopt, false},
      {Kind::Disconnected, 0x87, false},
      {Kind::Io, std::nullopt, false},
      {Kind::Tls, std::nullopt, false},
      {Kind::Timeout, std::nullopt, false},
      {Kind::Protocol, std::nullopt, false},
      {Kind::KeepAlive, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const mqtt::ConnectionError error{c.kind, "text", c.reason};
    // The reason is cast to int because a uint8_t would be streamed as a character; -1 stands for
    // no reason.
    EXPECT_EQ(is_recoverable_refusal(error), c.recoverable)
        << error.diagnostic() << " reason " << (c.reason ? int(*c.reason) : -1);
  }
}

class ConnectionTaskTest : public ::testing::Test {
 protected:
  // The certificates are made once and shared by the suite's tests, which just read them. They lie
  // inside pki_dir_, so that directory has to live until the last test is done.
  static void SetUpTestSuite() {
    pki_dir_ = new test::TempDir("vireo-link-pki");
    pki_ = new test::Pki(test::make_pki(*pki_dir_ / "pki"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  // Each test gets a fresh directory with an empty ordinary file in place of the watchdog device,
  // so whatever the file holds later was written during that test.
  void SetUp() override {
    scratch_.emplace("vireo-link");
    dir_ = scratch_->path();
    device_ = (dir_ / "watchdog").string();
    std::ofstream(device_).flush();
  }
  void TearDown() override { scratch_.reset(); }

  // Without an event timeout no watchdog is configured and hardware_s has no effect. An event
  // timeout of 0 does configure one. The process id keeps client ids and topics of parallel test
  // processes apart.
  Mqtt config(std::uint16_t port, std::optional<std::uint64_t> event_timeout_s,
              std::uint64_t hardware_s = 90) {
    Mqtt m;
    m.client_id = "vireo-link-" + std::to_string(::getpid());
    m.addr = "127.0.0.1";
    m.port = port;
    m.ca_path = pki_->ca;
    m.client_cert_path = pki_->client_cert;
    m.client_key_path = pki_->client_key;
    const std::string base = "vireo-link-test/" + std::to_string(::getpid());
    m.topics = MqttTopics{base + "/data", base + "/response", base + "/request"};
    if (event_timeout_s) m.watchdog = WatchdogConfig{device_, hardware_s, *event_timeout_s};
    return m;
  }

  std::pair<mqtt::ClientHandle, mqtt::EventLoop> client_for(const Mqtt& m) {
    // The optional gives test::run a result it can default-construct. The configuration is taken
    // by value so that the coroutine keeps its own copy across the co_await.
    auto create =
        [](Mqtt m) -> Task<std::optional<std::pair<mqtt::ClientHandle, mqtt::EventLoop>>> {
      auto made = co_await create_mqtt_client(m);
      if (!made.ok()) {
        ADD_FAILURE() << made.error().diagnostic();
        co_return std::nullopt;
      }
      co_return std::move(made).value();
    };
    auto made = test::run(io_, create(m));
    // A thrown exception fails the calling test here, since a function that returns a value cannot
    // use the ASSERT macros.
    if (!made) throw std::runtime_error("no client");
    return std::move(*made);
  }

  // A client whose connection attempts hang: the task never sees an event.
  std::pair<mqtt::ClientHandle, mqtt::EventLoop> unanswered_client() {
    mqtt::Options options;
    options.client_id = "vireo-link-silent";
    options.host = "127.0.0.1";
    options.port = silent_.port();
    // No certificates are loaded: the listener never answers the TLS handshake, so none is ever
    // checked.
    options.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    return mqtt::make_client(io_.get_executor(), std::move(options));
  }

  Task<Status> connection_task(std::pair<mqtt::ClientHandle, mqtt::EventLoop> client, const Mqtt& m,
                               Receiver<std::string> inject) {
    // The configuration is copied into a shared object here, so the reference has to be valid for
    // this call and not for the life of the task.
    return run_mqtt_connection(std::move(client.second), client.first,
                               std::make_shared<const Mqtt>(m), leds_, std::move(inject));
  }

  bool network_shows(LedState state) const {
    // Compares the latest Network state alone, so an earlier visit to the state does not count.
    // Before the first call nothing is shown.
    const auto states = recorder_->states(LedType::Network);
    return !states.empty() && states.back() == state;
  }

  // The whole record of the first message starting with `prefix`.
  std::string record(const std::string& prefix) const {
    for (const auto& line : logs_.lines()) {
      // The first "] " in a line ends the header with level and module, and the message starts two
      // characters later. When nothing matches, the empty result makes the callers' search for a
      // level fail.
      const auto at = line.find("] ");
      if (at != std::string::npos && line.compare(at + 2, prefix.size(), prefix) == 0) return line;
    }
    return "";
  }

  // Messages logged right after the first one starting with `prefix`.
  std::vector<std::string> messages_after(const std::string& prefix, std::size_t count) const {
    const auto all = logs_.messages();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].rfind(prefix, 0) == 0) {
        // Clipped to the end of the log, so the result can be shorter than count. With 5 messages,
        // a match at index 3 and a count of 2, end is min(5, 6) = 5 and one message is returned.
        const auto end = std::min(all.size(), i + 1 + count);
        return {all.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                all.begin() + static_cast<std::ptrdiff_t>(end)};
      }
    }
    return {};
  }

  static inline test::TempDir* pki_dir_ = nullptr;
  static inline test::Pki* pki_ = nullptr;

  test::LogCapture logs_;
  // Declared before the members that use its executor, so it is built before them and destroyed
  // after them.
  asio::io_context io_;
  std::shared_ptr<RecordingLeds> recorder_ = std::make_shared<RecordingLeds>();
  SharedLeds leds_ = std::make_shared<LedController>(io_.get_executor(), recorder_);
  test::SilentListener silent_;
  std::optional<test::TempDir> scratch_;
  test::fs::path dir_;
  std::string device_;
};

TEST_F(ConnectionTaskTest, MissingTopicsEndTheTaskAfterTheLedUpdates) {
  struct Case {
    std::optional<MqttTopics> topics;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, "Missing MQTT topics configuration!"},
      {MqttTopics{"d", "r", std::nullopt}, "Missing MQTT subscribe topic!"},
  };
  for (const auto& c : cases) {
    // A new recorder and controller for each case, because the whole list of calls is compared
    // below and must not hold those of the previous case.
    recorder_ = std::make_shared<RecordingLeds>();
    leds_ = std::make_shared<LedController>(io_.get_executor(), recorder_);
    Mqtt m = config(silent_.port(), 3600);
    m.topics = c.topics;
    auto [tx, rx] = make_channel<std::string>(io_.get_executor(), 10);
    TaskRunner task(io_, connection_task(unanswered_client(), m, std::move(rx)));
    ASSERT_TRUE(task.run_to_end(5s));
    ASSERT_FALSE(task.result()->ok());
    EXPECT_EQ(task.result()->error(), AgentError::config(c.text));
    const std::vector<RecordingLeds::Call> expected = {{LedType::Watchdog, LedState::SolidGreen},
                                                       {LedType::Network, LedState::BlinkingGreen}};
    EXPECT_EQ(recorder_->calls(), expected);
  }
}

TEST_F(ConnectionTaskTest, InjectedTextThatCannotBePublishedEndsTheTask) {
  Mqtt m = config(silent_.port(), std::nullopt);
  // A wildcard is fine in a subscription but not in a published topic. Injected text is published
  // to the subscribe topic, so this makes the injection fail.
  m.topics->subscribe = "vireo-link-test/+/request";
  auto [probe_tx, probe_rx] = make_channel<mqtt::Request>(io_.get_executor(), 1);
  // Publishing to the same topic directly yields the refusal text that the task's error has to
  // carry, so the wording is not repeated here.
  const auto refused = test::run(io_, mqtt::ClientHandle(probe_tx).publish(
                                          *m.topics->subscribe, mqtt::QoS::AtMostOnce, false, "x"));
  ASSERT_FALSE(refused.ok());

  auto [tx, rx] = make_channel<std::string>(io_.get_executor(), 10);
  // Queued before the task exists; the channel has room for 10, so the send completes without a
  // reader.
  test::run(io_, tx.send("{\"jsonrpc\":\"2.0\",\"method\":\"x\"}"));
  TaskRunner task(io_, connection_task(unanswered_client(), m, std::move(rx)));
  // Well before the hanging connection attempt gives up.
  ASSERT_TRUE(task.run_to_end(3s));
  ASSERT_FALSE(task.result()->ok());
  EXPECT_EQ(task.result()->error(),
            AgentError::mqtt("Failed to inject MQTT event: " + refused.error().text));
  EXPECT_NE(record("📥 Injected MQTT Message: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}")
                .find("INFO  vireo::mqtt]"),
            std::string::npos);
  // Shows that the failed injection ended the task, not a failed connection attempt.
  EXPECT_FALSE(logs_.contains("Error in MQTT event loop"));
}

TEST_F(ConnectionTaskTest, InjectedTextComesBackAsAnEventAndAClosedQueueLeavesTheLoopRunning) {
  test::Mosquitto broker(*pki_, dir_);
  broker.start();
  const Mqtt m = config(broker.port(), 3600);
  auto client = client_for(m);
  // Copied before the pair is moved into the task, so the test can publish through the same client
  // later.
  const mqtt::ClientHandle handle = client.first;
  auto [tx, rx] = make_channel<std::string>(io_.get_executor(), 10);
  TaskRunner task(io_, connection_task(std::move(client), m, std::move(rx)));

  ASSERT_TRUE(task.run_until([&] { return network_shows(LedState::SolidGreen); }, 10s));
  EXPECT_EQ(recorder_->states(LedType::Watchdog), std::vector{LedState::SolidGreen});
  EXPECT_EQ(recorder_->states(LedType::Network),
            (std::vector{LedState::BlinkingGreen, LedState::SolidGreen}));

  // No request, so only the round trip is exercised, not the procedures.
  const std::string text = "link probe 7";
  asio::co_spawn(io_, tx.send(text), asio::detached);
  const std::string delivered =
      "Received message on topic b\"" + *m.topics->subscribe + "\": " + text;
  ASSERT_TRUE(task.run_until([&] { return logs_.contains(delivered); }, 10s))
      << "the injected text did not come back through the broker";
  EXPECT_NE(record("📥 Injected MQTT Message: " + text).find("INFO  vireo::mqtt]"),
            std::string::npos);

  // Good events reset the watchdog, and each pass fed it the period in minutes.
  EXPECT_TRUE(logs_.contains("Watchdog reset called"));
  const std::string fed = test::slurp(device_);
  // An empty file would pass the next check too, so it is ruled out first.
  EXPECT_FALSE(fed.empty());
  // The default hardware timeout of 90 s is 1.5 minutes and is fed as 2, so the file must hold
  // nothing but that digit.
  EXPECT_EQ(fed.find_first_not_of('2'), std::string::npos) << fed;

  // With the console gone the task still serves the event loop: a link's
  // publication goes out and its acknowledgement comes back.
  tx.reset();
  // Handle and topic are taken by value because the detached coroutine runs on after this
  // statement. At least once delivery is what makes the broker send the PUBACK awaited below.
  auto publish = [](mqtt::ClientHandle h, std::string topic) -> Task<void> {
    auto queued = co_await h.publish(std::move(topic), mqtt::QoS::AtLeastOnce, false, "line");
    EXPECT_TRUE(queued.ok());
  };
  asio::co_spawn(io_, publish(handle, *m.topics->publish_data), asio::detached);
  ASSERT_TRUE(
      task.run_until([&] { return logs_.contains("Received PUBACK for message ID"); }, 10s));
  EXPECT_FALSE(task.finished());
  EXPECT_TRUE(task.stop(5s));
}

// A burst is settled inside the poll even with a watchdog: every event
// still restarts the event timer, and the device is written once per
// wake-up of the loop rather than once per event.
TEST_F(ConnectionTaskTest, SettledBurstResetsTheWatchdogPerEventAndFeedsItPerWakeUp) {
  test::Mosquitto broker(*pki_, dir_);
  broker.start();
  const Mqtt m = config(broker.port(), 3600);
  auto client = client_for(m);
  const mqtt::ClientHandle handle = client.first;
  auto [tx, rx] = make_channel<std::string>(io_.get_executor(), 10);
  TaskRunner task(io_, connection_task(std::move(client), m, std::move(rx)));
  ASSERT_TRUE(task.run_until([&] { return network_shows(LedState::SolidGreen); }, 10s));

  const auto count = [&](const std::string& prefix) {
    const auto all = logs_.messages();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& message) {
      return message.rfind(prefix, 0) == 0;
    }));
  };
  // Both baselines are taken once connected, so feedings and resets from connecting do not count
  // towards the burst.
  const std::size_t fed_before = test::slurp(device_).size();
  const auto resets_before = count("Watchdog reset called");
  constexpr int kLines = 40;
  auto publish = [](mqtt::ClientHandle h, mqtt::Topic topic) -> Task<void> {
    std::vector<std::string> lines(kLines, "line");
    auto queued = co_await h.publish_batch(topic, mqtt::QoS::AtLeastOnce, false, std::move(lines));
    EXPECT_TRUE(queued.ok());
  };
  auto topic = mqtt::Topic::make(*m.topics->publish_data);
  ASSERT_TRUE(topic.ok());
  asio::co_spawn(io_, publish(handle, topic.value()), asio::detached);
  ASSERT_TRUE(
      task.run_until([&] { return count("Received PUBACK for message ID ") == kLines; }, 10s));

  // One reset per publication written and per acknowledgement.
  EXPECT_GE(count("Watchdog reset called") - resets_before, 2 * kLines);
  // A feeding adds one digit, so the growth in bytes is the number of feedings.
  const std::size_t fed = test::slurp(device_).size() - fed_before;
  EXPECT_GE(fed, 1u);
  EXPECT_LT(fed, static_cast<std::size_t>(kLines)) << "fed per event, not per wake-up";
  EXPECT_TRUE(task.stop(5s));
}

TEST_F(ConnectionTaskTest, LostBrokerIsLoggedShownAndReconnectedAfterThePause) {
  test::Mosquitto broker(*pki_, dir_);
  broker.start();
  const Mqtt m = config(broker.port(), 3600);
  auto [tx, rx] = make_channel<std::string>(io_.get_executor(), 10);
  TaskRunner task(io_, connection_task(client_for(m), m, std::move(rx)));
  ASSERT_TRUE(task.run_until([&] { return network_shows(LedState::SolidGreen); }, 10s));

  broker.stop();
  ASSERT_TRUE(task.run_until([&] { return network_shows(LedState::BlinkingRed); }, 10s));
  EXPECT_NE(record("Error in MQTT event loop: ").find("ERROR vireo::mqtt]"), std::string::npos);
  EXPECT_NE(record("Critical error detected; skipping watchdog reset.").find("WARN  vireo::mqtt]"),
            std::string::npos);
  // Marks where the calls after the loss begin, so that the first connection is left out of the
  // comparison.
  const auto red_at = recorder_->calls().size();

  broker.start();
  // The limit leaves room for the 5 s pause that comes before the new attempt.
  ASSERT_TRUE(task.run_until([&] { return network_shows(LedState::SolidGreen); }, 15s));
  const auto calls = recorder_->calls();
  const std::vector<RecordingLeds::Call> after(calls.begin() + static_cast<std::ptrdiff_t>(red_at),
                                               calls.end());
  const std::vector<RecordingLeds::Call> expected = {{LedType::Network, LedState::BlinkingGreen},
                                                     {LedType::Network, LedState::SolidGreen}};
  // The exact list also rules out a second failed attempt, which would show BlinkingRed again.
  EXPECT_EQ(after, expected);
  EXPECT_TRUE(task.stop(5s));
}

TEST_F(ConnectionTaskTest, RefusalsAreClassifiedForTheWatchdogAndThePauseIsCancellable) {
  struct Case {
    std::uint8_t reason;
    std::vector<std::string> then;
  };
  const Case cases[] = {
      {0x87, {"Watchdog reset called", "Watchdog reset after recoverable error"}},
      {0x86, {"Watchdog reset called", "Watchdog reset after recoverable error"}},
      {0x85, {"Critical error detected; skipping watchdog reset."}},
      {0x88, {"Critical error detected; skipping watchdog reset."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // messages_after stops at the first match, so a record left from the previous case would be
    // taken for this one.
    logs_.clear();
    test::RefusingBroker broker(*pki_, c.reason);
    const Mqtt m = config(broker.port(), 3600);
    auto [tx, rx] = make_channel<std::string>(io_.get_executor(), 10);
    TaskRunner task(io_, connection_task(client_for(m), m, std::move(rx)));
    // Waits for an error of any kind, so that a wrong kind shows up in the comparison below, where
    // the prefix includes Refused, and not as a timeout.
    ASSERT_TRUE(task.run_until(
        [&] { return !messages_after("Error in MQTT event loop: ", c.then.size()).empty(); }, 10s));
    ASSERT_TRUE(task.run_until([&] { return network_shows(LedState::BlinkingRed); }, 5s));
    EXPECT_EQ(messages_after("Error in MQTT event loop: Refused(", c.then.size()), c.then);
    // One CONNECT means the task is still in its pause and has not tried again.
    EXPECT_EQ(broker.connects(), 1);
    // Cancelled in the middle of the 5 s pause, the task ends at once.
    EXPECT_TRUE(task.stop(2s));
  }
}

// With the event timeout run out, the task asks for status 101 after the
// two error records and the Watchdog LED, and the entry ends the process.
TEST_F(ConnectionTaskTest, EventTimeoutEndsTheTaskWithARequestForStatus101) {
  // An event timeout of 0 runs out at once, while the silent listener makes sure that no event
  // arrives to restart it.
  const Mqtt m = config(silent_.port(), 0);
  auto [tx, rx] = make_channel<std::string>(io_.get_executor(), 10);
  TaskRunner task(io_, connection_task(unanswered_client(), m, std::move(rx)));
  ASSERT_TRUE(task.run_to_end(10s));
  ASSERT_FALSE(task.result()->ok());
  EXPECT_EQ(task.result()->error(), AgentError::exit_request(101));
  EXPECT_EQ(messages_after("Watchdog timeout exceeded. Stop feeding and try a graceful reboot.", 1),
            std::vector<std::string>{"Rebooting due to MQTT connection failure."});
  EXPECT_NE(record("Watchdog timeout exceeded.").find("ERROR vireo::system]"), std::string::npos);
  EXPECT_NE(record("Rebooting due to MQTT connection failure.").find("ERROR vireo::mqtt]"),
            std::string::npos);
  ASSERT_FALSE(recorder_->calls().empty());
  EXPECT_EQ(recorder_->calls().back(),
            (RecordingLeds::Call{LedType::Watchdog, LedState::BlinkingRed}));
}

}  // namespace
}  // namespace vireo
