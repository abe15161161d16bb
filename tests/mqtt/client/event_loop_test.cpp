// The event loop against a scripted TLS broker: refusals, broken and
// oversized packets, silence, keep-alive failure, the resend and
// resubscribe mends, cancellation and the request queue rules.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "fake_broker.hpp"
#include "mqtt/client/client.hpp"
#include "support/private_network.hpp"
#include "support/run.hpp"
#include "test_env.hpp"

namespace vireo::mqtt {
namespace {

using namespace std::chrono_literals;
using test_env::FakeBroker;
using test_env::Peer;
using PollResult = Result<Event, ConnectionError>;

Options options_for(std::uint16_t port, std::string host = "127.0.0.1") {
  Options o;
  o.client_id = "dev-1";
  o.host = std::move(host);
  o.port = port;
  o.keep_alive = 30s;
  o.connect_timeout = 3s;
  o.tls = test_env::client_tls(test_env::shared_pki());
  return o;
}

// test::run needs a default-constructible result, which Result is not.
template <class T>
T run_value(asio::io_context& io, Task<T> task, std::chrono::seconds limit = 15s) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*test::run(io, wrapped(std::move(task)), limit));
}

PollResult poll(asio::io_context& io, EventLoop& loop) {
  return run_value(io, loop.poll());
}

template <class P>
const P* incoming(const Event& e) {
  const auto* in = std::get_if<Incoming>(&e);
  return in ? std::get_if<P>(&in->packet) : nullptr;
}

// Only for results that outlive the pointer.
template <class P>
const P* incoming(const PollResult& r) {
  return r.ok() ? incoming<P>(r.value()) : nullptr;
}
template <class P>
const P* incoming(PollResult&& r) = delete;

std::optional<Outgoing> outgoing(const PollResult& r) {
  if (!r.ok()) return std::nullopt;
  const auto* out = std::get_if<Outgoing>(&r.value());
  return out ? std::optional<Outgoing>(*out) : std::nullopt;
}

// Polls until an error comes (bounded); returns it with the events before it.
std::pair<std::vector<Event>, std::optional<ConnectionError>> poll_to_error(asio::io_context& io,
                                                                            EventLoop& loop,
                                                                            int max_polls = 20) {
  std::vector<Event> events;
  for (int i = 0; i < max_polls; ++i) {
    auto r = poll(io, loop);
    if (!r.ok()) return {events, r.error()};
    events.push_back(std::move(r).value());
  }
  return {events, std::nullopt};
}

Publish publish_of(std::string topic, std::string payload, QoS qos = QoS::AtMostOnce,
                   std::uint16_t id = 0) {
  Publish p;
  p.topic = std::move(topic);
  p.payload = std::move(payload);
  p.qos = qos;
  p.packet_id = id;
  return p;
}

// Built outside co_await: g++ 12 mishandles braced lists inside it.
Packet suback_for(const Subscribe& s) {
  return SubAck{s.packet_id, {}, {0}};
}

class EventLoopTest : public ::testing::Test {
 protected:
  asio::io_context io;
  FakeBroker broker{io, test_env::shared_pki()};
};

TEST_F(EventLoopTest, RefusalsCarryTheirReasonAndTheNextPollReconnects) {
  const std::uint8_t reasons[] = {0x85, 0x86, 0x87, 0x88};
  std::vector<Connect> connects;
  auto script = [&]() -> Task<void> {
    for (auto reason : reasons) {
      auto peer = co_await broker.accept_connect(ConnAck{false, reason, {}});
      if (peer && peer->connect) connects.push_back(*peer->connect);
    }
  };
  broker.run(script());
  auto client = make_client(io.get_executor(), options_for(broker.port()));
  auto& loop = client.second;
  for (auto reason : reasons) {
    auto r = poll(io, loop);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ConnectionError::Kind::Refused);
    EXPECT_EQ(r.error().reason_code, reason);
  }
  EXPECT_EQ(broker.accepted(), 4);
  ASSERT_EQ(connects.size(), 4u);
  EXPECT_EQ(connects[0].client_id, "dev-1");
  EXPECT_EQ(connects[0].keep_alive, 30);
  EXPECT_TRUE(connects[0].clean_start);
  EXPECT_EQ(connects[0].properties.maximum_packet_size, 10240u);
  EXPECT_FALSE(connects[0].username || connects[0].password || connects[0].will);
  EXPECT_FALSE(broker.script_failed());
}

TEST_F(EventLoopTest, BadPacketsFromTheBrokerEndTheConnectionWithADisconnect) {
  const struct {
    const char* name;
    Bytes bytes;
    std::uint8_t reason;  // what our DISCONNECT says
  } cases[] = {
      {"five-byte remaining length", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0x81},
      {"SUBSCRIBE sent to a client",
       encode(Subscribe{1, {}, {{"a", QoS::AtMostOnce, false, false, 0}}}).value(), 0x82},
      {"PUBLISH of 10241 bytes",
       [] {
         Publish p = publish_of("t", std::string(10241 - 7, 'x'));
         return encode(p).value();
       }(),
       0x95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Packet> goodbye;
    auto script = [&]() -> Task<void> {
      auto peer = co_await broker.accept_connect();
      // A packet right at the limit still passes.
      co_await peer->send(Packet(publish_of("t", std::string(10240 - 7, 'x'))));
      co_await peer->send_raw(c.bytes);
      goodbye = co_await peer->read();
    };
    broker.run(script());
    auto client = make_client(io.get_executor(), options_for(broker.port()));
    auto& loop = client.second;
    auto [events, error] = poll_to_error(io, loop);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(incoming<ConnAck>(events[0]));
    const auto* at_limit = incoming<Publish>(events[1]);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->payload.size(), 10233u);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ConnectionError::Kind::Protocol) << error->text;
    test::run(io, sleep_for(50ms));  // the DISCONNECT reaches the broker
    ASSERT_TRUE(goodbye && std::holds_alternative<Disconnect>(*goodbye));
    EXPECT_EQ(std::get<Disconnect>(*goodbye).reason_code, c.reason);
  }
}

TEST_F(EventLoopTest, AnythingButCONNACKFirstIsAProtocolError) {
  auto script = [&]() -> Task<void> {
    auto peer = co_await broker.accept();
    co_await peer->read();
    co_await peer->send(Packet(PingResp{}));
  };
  broker.run(script());
  auto client = make_client(io.get_executor(), options_for(broker.port()));
  auto& loop = client.second;
  auto r = poll(io, loop);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConnectionError::Kind::Protocol);
  EXPECT_EQ(r.error().text, "expected CONNACK, the broker sent PINGRESP");
}

TEST_F(EventLoopTest, SilenceAfterCONNECTHitsTheConnectLimit) {
  std::shared_ptr<Peer> held;
  auto script = [&]() -> Task<void> {
    held = co_await broker.accept();
    co_await held->read();  // CONNECT, never answered
  };
  broker.run(script());
  auto options = options_for(broker.port());
  options.connect_timeout = 300ms;
  auto client = make_client(io.get_executor(), options);
  auto& loop = client.second;
  const auto start = std::chrono::steady_clock::now();
  auto r = poll(io, loop);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConnectionError::Kind::Timeout) << r.error().text;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST_F(EventLoopTest, AnUnansweredPingIsAKeepAliveError) {
  std::vector<Packet> seen;
  auto script = [&]() -> Task<void> {
    Properties props;
    props.server_keep_alive = 1;
    auto peer = co_await broker.accept_connect(ConnAck{false, 0, props});
    while (auto p = co_await peer->read())
      seen.push_back(*p);  // never answers
  };
  broker.run(script());
  auto client = make_client(io.get_executor(), options_for(broker.port()));
  auto& loop = client.second;
  const auto start = std::chrono::steady_clock::now();
  auto [events, error] = poll_to_error(io, loop);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(incoming<ConnAck>(events[0]));
  EXPECT_EQ(outgoing(PollResult(events[1]))->kind, OutgoingKind::PingReq);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ConnectionError::Kind::KeepAlive);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);  // one interval to the ping, one more for its answer
  EXPECT_LT(took, 5s);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<PingReq>(seen[0]));
}

TEST_F(EventLoopTest, AfterADropTheSubscriptionIsRenewedAndUnackedPublishesResent) {
  std::vector<Packet> first, second;
  auto script = [&]() -> Task<void> {
    {
      auto peer = co_await broker.accept_connect();
      while (first.size() < 2) {
        auto p = co_await peer->read();
        if (!p) co_return;
        first.push_back(*p);
        if (auto* s = std::get_if<Subscribe>(&*p)) co_await peer->send(suback_for(*s));
      }
      peer->close();  // the QoS 1 publish stays unacknowledged
    }
    auto peer = co_await broker.accept_connect();
    while (second.size() < 3) {
      auto p = co_await peer->read();
      if (!p) co_return;
      second.push_back(*p);
      if (auto* s = std::get_if<Subscribe>(&*p)) co_await peer->send(suback_for(*s));
      if (auto* pub = std::get_if<Publish>(&*p)) co_await peer->send(PubAck{pub->packet_id, 0, {}});
    }
  };
  broker.run(script());
  auto client = make_client(io.get_executor(), options_for(broker.port()));
  auto& handle = client.first;
  auto& loop = client.second;
  ASSERT_TRUE(
      test::run(io, handle.subscribe({"cmd/dev-1", QoS::AtMostOnce, false, false, 0})).ok());
  ASSERT_TRUE(test::run(io, handle.publish("data/dev-1", QoS::AtLeastOnce, false, "one")).ok());

  auto [events, error] = poll_to_error(io, loop);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ConnectionError::Kind::Io) << error->text;
  // Queued while the connection is down: goes after the resend.
  ASSERT_TRUE(test::run(io, handle.publish("data/dev-1", QoS::AtLeastOnce, false, "two")).ok());

  int acks = 0;
  for (int i = 0; i < 20 && acks < 2; ++i) {
    auto r = poll(io, loop);
    ASSERT_TRUE(r.ok()) << r.error().text;
    if (incoming<PubAck>(r)) ++acks;
  }
  EXPECT_EQ(acks, 2);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(std::get<Subscribe>(second[0]).filters.at(0).filter, "cmd/dev-1");
  const auto& resent = std::get<Publish>(second[1]);
  EXPECT_EQ(resent.payload, "one");
  EXPECT_TRUE(resent.dup);
  EXPECT_EQ(resent.packet_id, std::get<Publish>(first[1]).packet_id);
  const auto& newer = std::get<Publish>(second[2]);
  EXPECT_EQ(newer.payload, "two");
  EXPECT_FALSE(newer.dup);
}

// poll() raced against a timer, as a task racing it with other work would.
Task<std::optional<PollResult>> poll_or_timeout(EventLoop& loop, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // co_spawn needs a default-constructible result: carry it in an optional.
  auto polled = [&loop]() -> Task<std::optional<PollResult>> { co_return co_await loop.poll(); };
  auto [order, e1, r1, e2, slept] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, polled(), asio::deferred),
          asio::co_spawn(ex, sleep_for(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return r1;
}

TEST_F(EventLoopTest, CancellingAPollKeepsTheConnectionAndItsEvents) {
  std::shared_ptr<Peer> held;
  auto script = [&]() -> Task<void> {
    auto peer = co_await broker.accept();
    held = peer;
    co_await peer->read();
    co_await sleep_for(300ms);  // CONNACK comes after the first poll gave up
    co_await peer->send(ConnAck{});
    co_await sleep_for(300ms);
    co_await peer->send(publish_of("cmd/dev-1", "late"));
  };
  broker.run(script());
  auto client = make_client(io.get_executor(), options_for(broker.port()));
  auto& loop = client.second;

  auto cancelled = test::run(io, poll_or_timeout(loop, 100ms));
  ASSERT_TRUE(cancelled && !cancelled->ok());
  EXPECT_EQ(cancelled->error().kind, ConnectionError::Kind::Cancelled);

  auto connack = poll(io, loop);
  EXPECT_TRUE(incoming<ConnAck>(connack));
  auto cancelled_again = test::run(io, poll_or_timeout(loop, 100ms));
  ASSERT_TRUE(cancelled_again && !cancelled_again->ok());
  EXPECT_EQ(cancelled_again->error().kind, ConnectionError::Kind::Cancelled);
  const auto late_result = poll(io, loop);
  const auto* late = incoming<Publish>(late_result);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->payload, "late");
  EXPECT_EQ(broker.accepted(), 1);
}

TEST_F(EventLoopTest, RequestsLeaveTheQueueOnlyWhilePolled) {
  std::vector<Packet> seen;
  auto script = [&]() -> Task<void> {
    auto peer = co_await broker.accept_connect();
    while (auto p = co_await peer->read())
      seen.push_back(*p);
  };
  broker.run(script());
  auto client = make_client(io.get_executor(), options_for(broker.port()));
  auto& handle = client.first;
  auto& loop = client.second;
  const auto connack = poll(io, loop);
  ASSERT_TRUE(incoming<ConnAck>(connack));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(test::run(io, handle.publish("data/dev-1", QoS::AtMostOnce, false, "x")).ok());
  }
  test::run(io, sleep_for(200ms));
  EXPECT_TRUE(seen.empty());
  for (int i = 0; i < 3; ++i) {
    auto out = outgoing(poll(io, loop));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, OutgoingKind::Publish);
    EXPECT_EQ(out->packet_id, 0);
  }
  test::run(io, sleep_for(50ms));
  EXPECT_EQ(seen.size(), 3u);
}

TEST(EventLoopResolution, AResolverThatNeverAnswersIsBoundByTheConnectLimit) {
  auto body = []() -> std::string {
    // A name server that takes every question and answers none.
    const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (dns < 0 || ::bind(dns, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return "no name server socket";
    }
    std::string out;
    try {
      asio::io_context io;
      auto options = options_for(8883, "broker.test");
      options.connect_timeout = 300ms;
      auto client = make_client(io.get_executor(), options);
      // The resolver would take a minute: each attempt must end at its own
      // limit, the later ones too, while the first lookup still hangs.
      for (int attempt = 1; attempt <= 3 && out.empty(); ++attempt) {
        auto r = run_value(io, client.second.poll(), 10s);
        if (r.ok() || r.error().kind != ConnectionError::Kind::Timeout ||
            r.error().text != "connecting to broker.test:8883 took longer than 300 ms") {
          out = "attempt " + std::to_string(attempt) + ": " +
                (r.ok() ? std::string("an event") : r.error().diagnostic());
        }
      }
    } catch (const std::exception& e) {
      out = e.what();
    }
    ::close(dns);
    return out;
  };
  EXPECT_EQ(test::in_private_network(
                {{"/etc/hosts", "127.0.0.1 localhost\n"},
                 {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n"}},
                body),
            "");
}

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
  loop.set_draining(true);
  EXPECT_TRUE(test::run(io, handle.publish("t", QoS::AtLeastOnce, false, "y")).ok());
  loop.set_draining(false);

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

}  // namespace
}  // namespace vireo::mqtt
