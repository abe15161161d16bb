// The client handle's rules: topics checked at once, the broker's announced
// size limit, a bounded queue that waits for room, draining, closing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>
#include <string>
#include <vector>

#include "mqtt/client/client.hpp"
#include "support/run.hpp"

namespace vireo::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(ClientHandle, QueueRulesWithoutABroker) {
  asio::io_context io;
  auto client = make_client(io.get_executor(), Options{}, 10);
  auto& handle = client.first;
  auto& loop = client.second;

  for (const char* bad : {"a/+/b", "a/#", "", "bad\xC3"}) {
    auto r = test::run(io, handle.publish(bad, QoS::AtMostOnce, false, "x"));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, ClientError::Kind::InvalidTopic);
    EXPECT_NE(r.error().text.find("Invalid topic"), std::string::npos);
  }

  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(test::run(io, handle.publish("t", QoS::AtLeastOnce, false, "x")).ok());
  }
  // The eleventh waits for room: with everything runnable run, it is still
  // waiting.
  std::optional<ClientResult> eleventh;
  auto publish = [&]() -> Task<void> {
    eleventh = co_await handle.publish("t", QoS::AtLeastOnce, false, "x");
  };
  asio::co_spawn(io, publish(), asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(eleventh.has_value()) << "a publish into a full queue did not wait";
  std::vector<std::string> batch{"b"};
  EXPECT_FALSE(handle.publish_batch_now(Topic::make("t").value(), QoS::AtLeastOnce, false, batch))
      << "a full queue took a batch without waiting";
  EXPECT_EQ(batch, std::vector<std::string>{"b"}) << "a refused batch must be left as it was";

  // While draining, nothing waits, and the waiting publish goes in too.
  loop.set_requests_unbounded(true);
  EXPECT_TRUE(test::run(io, handle.publish("t", QoS::AtLeastOnce, false, "y")).ok());
  io.restart();
  io.poll();
  ASSERT_TRUE(eleventh.has_value());
  EXPECT_TRUE(eleventh->ok());
  loop.set_requests_unbounded(false);

  // Without its event loop the queue is closed.
  { EventLoop gone = std::move(loop); }
  auto closed = test::run(io, handle.publish("t", QoS::AtMostOnce, false, "z"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(),
            (ClientError{ClientError::Kind::Closed, "Failed to send mqtt requests to eventloop"}));
}

TEST(ClientHandle, RefusesAtOnceWhatExceedsTheBrokersAnnouncedLimit) {
  asio::io_context io;
  auto [tx, rx] = make_channel<Request>(io.get_executor(), 10);
  auto limits = std::make_shared<BrokerLimits>();
  ClientHandle handle(tx, limits);
  // Unknown limit: anything goes to the queue.
  ASSERT_TRUE(
      test::run(io, handle.publish("t", QoS::AtLeastOnce, false, std::string(100, 'x'))).ok());

  // "t" with a packet id and no properties: 1 + 1 + (2 + 1 + 2 + 1 + 57) = 65.
  limits->maximum_packet_size = 65;
  ASSERT_TRUE(
      test::run(io, handle.publish("t", QoS::AtLeastOnce, false, std::string(57, 'x'))).ok());
  auto over = test::run(io, handle.with_origin("vireo::serial")
                                .publish("t", QoS::AtLeastOnce, false, std::string(58, 'x')));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(),
            (ClientError{ClientError::Kind::TooLarge,
                         "cannot publish to t: 66 bytes exceed the broker's limit of 65"}));

  ASSERT_TRUE(
      test::run(io, handle.with_origin("vireo::tcp").publish("t", QoS::AtMostOnce, false, "y"))
          .ok());
  std::vector<std::string_view> origins;
  while (auto r = rx.try_receive())
    origins.push_back(std::get<PublishRequest>(*r).origin);
  EXPECT_EQ(origins, (std::vector<std::string_view>{"vireo::mqtt", "vireo::mqtt", "vireo::tcp"}));
}

// A batch queued without waiting carries the caller's Topic; one given as a
// string is checked first, and one the broker could not take never reaches
// the queue.
TEST(ClientHandle, TryPublishBatchQueuesOnlyCheckedTopics) {
  asio::io_context io;
  auto [tx, rx] = make_channel<Request>(io.get_executor(), 10);
  ClientHandle handle(tx, std::make_shared<BrokerLimits>());
  const Topic topic = Topic::make("data/dev-1").value();
  std::vector<std::string> payloads{"a", "b"};
  ASSERT_EQ(handle.try_publish_batch(topic, QoS::AtLeastOnce, payloads), TryPublish::Queued);
  std::vector<std::string> more{"c"};
  ASSERT_EQ(handle.try_publish_batch(std::string("data/dev-1"), QoS::AtLeastOnce, more),
            TryPublish::Queued);
  test::LogCapture log;
  std::vector<std::string> bad{"d"};
  handle.try_publish_batch(std::string("data/+"), QoS::AtLeastOnce, bad);
  EXPECT_TRUE(bad.empty());
  EXPECT_TRUE(log.contains("Dropping a publication: Invalid topic"));

  std::vector<std::string> got;
  while (auto r = rx.try_receive()) {
    const auto& batch = std::get<PublishBatchRequest>(*r);
    EXPECT_EQ(batch.topic, "data/dev-1");
    got.insert(got.end(), batch.payloads.begin(), batch.payloads.end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

// A batch published without waiting goes where publish_batch would send it:
// to the sink while it takes the topic, else into the queue without the
// payloads the broker cannot take; a queue without its event loop is closed.
TEST(ClientHandle, PublishBatchNowGoesWherePublishBatchWould) {
  class Sink final : public PublishSink {
   public:
    bool takes(const std::string& topic) const override { return topic == "spooled"; }
    Result<std::vector<ClientError>, ClientError> take(std::vector<std::string> p) override {
      taken.insert(taken.end(), p.begin(), p.end());
      return std::vector<ClientError>{};
    }
    std::vector<std::string> taken;
  };
  asio::io_context io;
  auto [tx, rx] = make_channel<Request>(io.get_executor(), 10);
  auto limits = std::make_shared<BrokerLimits>();
  limits->maximum_packet_size = 64;
  auto sink = std::make_shared<Sink>();
  const ClientHandle handle = ClientHandle(tx, limits).with_sink(sink);

  std::vector<std::string> lines{"a", "b"};
  auto to_sink =
      handle.publish_batch_now(Topic::make("spooled").value(), QoS::AtLeastOnce, false, lines);
  ASSERT_TRUE(to_sink && to_sink->ok());
  EXPECT_EQ(sink->taken, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rx.channel().size(), 0u);

  std::vector<std::string> mixed{"c", std::string(100, 'x'), "d"};
  auto queued =
      handle.publish_batch_now(Topic::make("direct").value(), QoS::AtLeastOnce, false, mixed);
  ASSERT_TRUE(queued && queued->ok());
  ASSERT_EQ(queued->value().size(), 1u);
  EXPECT_EQ(queued->value()[0].kind, ClientError::Kind::TooLarge);
  auto request = rx.try_receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<PublishBatchRequest>(*request).payloads, (std::vector<std::string>{"c", "d"}));

  rx.close();
  std::vector<std::string> late{"e"};
  auto closed =
      handle.publish_batch_now(Topic::make("direct").value(), QoS::AtLeastOnce, false, late);
  ASSERT_TRUE(closed);
  ASSERT_FALSE(closed->ok());
  EXPECT_EQ(closed->error().kind, ClientError::Kind::Closed);
}

}  // namespace
}  // namespace vireo::mqtt
