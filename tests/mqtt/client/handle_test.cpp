// The client handle's rules: topics checked at once, the broker's announced
// size limit, a bounded queue that waits for room, draining, closing.

#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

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
  // The eleventh waits for room: it loses a race with a short sleep.
  auto eleventh = [&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, queued, e2, slept] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, handle.publish("t", QoS::AtLeastOnce, false, "x"), asio::deferred),
            asio::co_spawn(ex, sleep_for(100ms), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return order[0] == 0;
  };
  EXPECT_FALSE(test::run(io, eleventh()));

  // While draining, nothing waits.
  loop.set_requests_unbounded(true);
  EXPECT_TRUE(test::run(io, handle.publish("t", QoS::AtLeastOnce, false, "y")).ok());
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

}  // namespace
}  // namespace vireo::mqtt
