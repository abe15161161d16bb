/*
 * Passes single MQTT events to handle_mqtt_event and checks what it logs, queues and returns. The
 * fixture holds both ends of a request channel: the handler publishes through the ClientHandle,
 * and the test reads the queued request from rx_ where an event loop would otherwise take it. No
 * broker or connection is involved.
 */
#include "mqtt/event_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/run.hpp"

namespace vireo {
namespace {

using mqtt::Event;
using mqtt::Incoming;
using mqtt::Outgoing;
using mqtt::OutgoingKind;

class EventHandler : public ::testing::Test {
 protected:
  EventHandler() {
    // Room for 10 requests lets a publish complete although nothing receives while the handler
    // runs.
    auto [tx, rx] = make_channel<mqtt::Request>(io_.get_executor(), 10);
    client_ = mqtt::ClientHandle(tx);
    rx_ = std::move(rx);
    Mqtt m;
    m.topics = MqttTopics{"gw/data", "gw/response", "gw/rpc"};
    mqtt_ = std::make_shared<const Mqtt>(m);
  }

  Status handle(Event event) {
    return test::run(io_, handle_mqtt_event(std::move(event), client_, mqtt_));
  }

  asio::io_context io_;
  test::LogCapture logs_;
  mqtt::ClientHandle client_;
  Receiver<mqtt::Request> rx_;
  std::shared_ptr<const Mqtt> mqtt_;
};

TEST_F(EventHandler, LogsAcknowledgementsOnly) {
  const struct {
    Event event;
    const char* logged;  // nullptr: nothing
  } cases[] = {
      {Outgoing{OutgoingKind::Publish, 17},
       "DEBUG vireo::mqtt] Publish successful for message ID 17"},
      {Outgoing{OutgoingKind::Publish, 0},
       "DEBUG vireo::mqtt] Publish successful for message ID 0"},
      {Incoming{mqtt::PubAck{5, 0, {}}}, "DEBUG vireo::mqtt] Received PUBACK for message ID 5"},
      {Outgoing{OutgoingKind::PubAck, 9}, nullptr},
      {Outgoing{OutgoingKind::PingReq, 0}, nullptr},
      {Incoming{mqtt::PingResp{}}, nullptr},
      {Incoming{mqtt::PubRec{{6, 0, {}}}}, nullptr},
      {Incoming{mqtt::SubAck{1, {}, {0}}}, nullptr},
  };
  for (const auto& c : cases) {
    logs_.clear();
    EXPECT_TRUE(handle(c.event).ok());
    const auto lines = logs_.lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
  // One check after the loop covers all the events above: none of them may queue a request.
  EXPECT_FALSE(rx_.try_receive().has_value());
}

TEST_F(EventHandler, IncomingPublishIsAnsweredOnTheDataTopic) {
  mqtt::Publish p;
  p.topic = "gw/rpc";
  p.payload = R"({"jsonrpc":"2.0","method":"nope","id":42})";
  ASSERT_TRUE(handle(Incoming{p}).ok());
  auto queued = rx_.try_receive();
  ASSERT_TRUE(queued.has_value());
  const auto& pub = std::get<mqtt::PublishRequest>(*queued);
  // The answer goes to the first configured topic, not to gw/response.
  EXPECT_EQ(pub.topic, "gw/data");
  EXPECT_EQ(pub.qos, mqtt::QoS::AtMostOnce);
  EXPECT_EQ(
      pub.payload,
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":null},"id":42})");
  EXPECT_TRUE(logs_.contains("Received message on topic b\"gw/rpc\": " + p.payload));
}

TEST_F(EventHandler, UnpublishableResponseIsAnError) {
  // With the receiver closed the handler cannot queue its answer.
  rx_.close();
  mqtt::Publish p;
  p.topic = "gw/rpc";
  // This request has no id, yet the expected error shows that an answer is attempted for it too.
  p.payload = R"({"jsonrpc":"2.0","method":"nope"})";
  Status st = handle(Incoming{p});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), AgentError::Kind::MqttError);
}

}  // namespace
}  // namespace vireo
