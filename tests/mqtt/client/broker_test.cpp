// The client against a real mosquitto broker over mutual TLS, checked with
// mosquitto_pub and mosquitto_sub as independent peers.

#include <gtest/gtest.h>

#include "mqtt/client/client.hpp"
#include "support/run.hpp"
#include "test_env.hpp"

namespace vireo::mqtt {
namespace {

using namespace std::chrono_literals;
using namespace test_env;
using PollResult = Result<Event, ConnectionError>;

// Runs one loop.poll() to its result. The optional is dereferenced unchecked, which relies on the
// wrapper's only co_return filling it.
PollResult poll(asio::io_context& io, EventLoop& loop) {
  auto wrapped = [](EventLoop& l) -> Task<std::optional<PollResult>> {
    co_return co_await l.poll();
  };
  return std::move(*test::run(io, wrapped(loop), 20s));
}

// Polls until pred accepts an event (bounded); errors fail the test.
template <class Pred>
bool poll_until(asio::io_context& io, EventLoop& loop, Pred pred, int max_polls = 30) {
  // Events that pred turns down are dropped, so a later call can't find them; a predicate has to
  // record whatever the test needs afterwards. Running out of polls returns false without a
  // failure of its own, which is why callers assert on the result.
  for (int i = 0; i < max_polls; ++i) {
    auto r = poll(io, loop);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().diagnostic();
      return false;
    }
    if (pred(r.value())) return true;
  }
  return false;
}

// Null for outgoing events and for packets of another type. The pointer refers into the event, so
// it must not be used after the event is gone; predicates copy what they keep.
template <class P>
const P* incoming(const Event& e) {
  const auto* in = std::get_if<Incoming>(&e);
  return in ? std::get_if<P>(&in->packet) : nullptr;
}

Options options_for(const Mosquitto& broker, const Pki& pki, std::string host = "127.0.0.1") {
  Options o;
  o.client_id = "dev-1";
  o.host = std::move(host);
  o.port = broker.port();
  o.keep_alive = 30s;
  o.tls = client_tls(pki);
  return o;
}

const SubscribeFilter kCommands{"cmd/dev-1", QoS::AtMostOnce, false, false, 0};

// Gives each test its own running broker. Member order matters: broker is built from pki and dir,
// so it comes after them, and is destroyed before the directory goes.
class RealBroker : public ::testing::Test {
 protected:
  void SetUp() override { broker.start(); }

  asio::io_context io;
  TempDir dir;
  const Pki& pki = shared_pki();
  Mosquitto broker{pki, dir.path()};
};

TEST_F(RealBroker, SubscribesReceivesAndPublishesWithAcknowledgements) {
  auto client = make_client(io.get_executor(), options_for(broker, pki, "localhost"));
  auto& handle = client.first;
  auto& loop = client.second;
  // Nothing has polled the loop yet, so the subscription is requested before there is a
  // connection; the polls below connect and then carry it out.
  ASSERT_TRUE(test::run(io, handle.subscribe(kCommands)).ok());

  auto connack = poll(io, loop);
  ASSERT_TRUE(connack.ok()) << connack.error().diagnostic();
  ASSERT_TRUE(incoming<ConnAck>(connack.value()));
  ASSERT_TRUE(poll_until(io, loop, [](const Event& e) { return incoming<SubAck>(e) != nullptr; }));

  // Sent only after the SubAck, when the broker is known to hold the subscription; a message
  // published earlier could miss the client.
  broker.publish(pki, "cmd/dev-1", "{\"method\":\"x\"}", 0);
  std::string got;
  ASSERT_TRUE(poll_until(io, loop, [&](const Event& e) {
    if (const auto* p = incoming<Publish>(e)) got = p->payload;
    return !got.empty();
  }));
  EXPECT_EQ(got, "{\"method\":\"x\"}");

  Collector data(broker, pki, "data/#", dir.path());
  // The collector has to be subscribed before the client publishes, or it could miss the first
  // message.
  ASSERT_TRUE(data.subscribed());
  ASSERT_TRUE(test::run(io, handle.publish("data/dev-1", QoS::AtMostOnce, false, "zero")).ok());
  ASSERT_TRUE(
      test::run(io, handle.publish("data/dev-1", QoS::AtLeastOnce, false, "one\ntwo")).ok());
  std::vector<std::uint16_t> published;
  std::uint16_t acked = 0;
  // Both publishes show up as outgoing events before the acknowledgement ends the wait. The
  // AtMostOnce one has packet id 0, the AtLeastOnce one a nonzero id that the PubAck must repeat,
  // so 0 can stand for "no acknowledgement yet" in acked.
  ASSERT_TRUE(poll_until(io, loop, [&](const Event& e) {
    if (const auto* out = std::get_if<Outgoing>(&e); out && out->kind == OutgoingKind::Publish) {
      published.push_back(out->packet_id);
    }
    if (const auto* ack = incoming<PubAck>(e)) acked = ack->packet_id;
    return acked != 0;
  }));
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], 0);
  EXPECT_NE(published[1], 0);
  EXPECT_EQ(acked, published[1]);
  const auto messages = data.wait_for(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (std::pair<std::string, std::string>{"data/dev-1", "zero"}));
  EXPECT_EQ(messages[1], (std::pair<std::string, std::string>{"data/dev-1", "one\ntwo"}));
}

TEST_F(RealBroker, PingsWhileIdle) {
  auto options = options_for(broker, pki);
  options.keep_alive = 1s;
  auto client = make_client(io.get_executor(), options);
  auto& loop = client.second;
  const auto start = std::chrono::steady_clock::now();
  bool pinged = false;
  // The response counts only once an outgoing PingReq has been seen. The clock starts before the
  // connection is made, so with a keep-alive of 1s the exchange can't properly end in under a
  // second; the upper bound leaves room for slow machines.
  ASSERT_TRUE(poll_until(io, loop, [&](const Event& e) {
    if (const auto* out = std::get_if<Outgoing>(&e)) pinged |= out->kind == OutgoingKind::PingReq;
    return pinged && incoming<PingResp>(e) != nullptr;
  }));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
}

TEST_F(RealBroker, RestartRestoresTheSubscriptionAndDeliversQueuedPublishes) {
  auto client = make_client(io.get_executor(), options_for(broker, pki));
  auto& handle = client.first;
  auto& loop = client.second;
  ASSERT_TRUE(test::run(io, handle.subscribe(kCommands)).ok());
  ASSERT_TRUE(poll_until(io, loop, [](const Event& e) { return incoming<SubAck>(e) != nullptr; }));

  broker.stop();
  // The SubAck was the last event consumed, so the next poll has to report the lost connection, as
  // an I/O error rather than a TLS one.
  auto lost = poll(io, loop);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind, ConnectionError::Kind::Io) << lost.error().text;
  // Requested while the broker is down: each call must succeed without a connection, and the
  // messages wait for the next one.
  for (const char* text : {"a", "b"}) {
    ASSERT_TRUE(test::run(io, handle.publish("data/dev-1", QoS::AtLeastOnce, false, text)).ok());
  }

  broker.start();
  // The loop isn't polled between the restart and this subscription, so the waiting messages can't
  // leave before the collector is listening.
  Collector data(broker, pki, "data/#", dir.path());
  ASSERT_TRUE(data.subscribed());
  int acks = 0;
  // The same loop reconnects when polled again. Two PubAcks mean that both messages reached the
  // broker, and the collector then checks that they kept their order.
  ASSERT_TRUE(poll_until(io, loop, [&](const Event& e) {
    if (incoming<PubAck>(e)) ++acks;
    return acks == 2;
  }));
  const auto messages = data.wait_for(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].second, "a");
  EXPECT_EQ(messages[1].second, "b");

  // The test doesn't subscribe again after the restart, so this message arrives only if the
  // subscription came back with the reconnect.
  broker.publish(pki, "cmd/dev-1", "after restart", 0);
  ASSERT_TRUE(poll_until(io, loop, [](const Event& e) {
    const auto* p = incoming<Publish>(e);
    return p && p->payload == "after restart";
  }));
}

TEST(RealBrokerTls, RefusesServersItCannotTrustAndCertificatesTheBrokerRejects) {
  asio::io_context io;
  TempDir dir;
  const Pki& good = shared_pki();
  // Each of these has a CA of its own and a server certificate valid for just the one listed name
  // or address, so a case can fail on trust or on the name separately.
  const Pki ip_only = make_pki(dir / "ip-only", {"127.0.0.1"});
  const Pki name_only = make_pki(dir / "name-only", {"localhost"});
  ::mkdir((dir / "b1").c_str(), 0700);
  ::mkdir((dir / "b2").c_str(), 0700);
  ::mkdir((dir / "b3").c_str(), 0700);
  Mosquitto trusted(good, dir / "b1");
  Mosquitto by_address(ip_only, dir / "b2");
  Mosquitto by_name(name_only, dir / "b3");
  trusted.start();
  by_address.start();
  by_name.start();

  // In the two name cases the client trusts the broker's own CA, leaving the host as the only
  // mismatch: by_address is reached as "localhost", by_name as 127.0.0.1. The last case trusts the
  // right CA too, but presents a client certificate that the broker's CA didn't issue, so the
  // refusal comes from the broker and only the general "TLS error" is expected.
  const struct {
    const char* name;
    Mosquitto& broker;
    std::string host;
    std::shared_ptr<asio::ssl::context> tls;
    std::string expected;
  } cases[] = {
      {"server from another CA", trusted, "127.0.0.1", client_tls(ip_only),
       "certificate verify failed"},
      {"name not in the certificate", by_address, "localhost", client_tls(ip_only),
       "certificate verify failed (hostname mismatch)"},
      {"address not in the certificate", by_name, "127.0.0.1", client_tls(name_only),
       "certificate verify failed (IP address mismatch)"},
      {"client certificate from another CA", trusted, "127.0.0.1",
       client_tls(good.ca, ip_only.client_cert, ip_only.client_key), "TLS error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.client_id = "dev-1";
    o.host = c.host;
    o.port = c.broker.port();
    o.tls = c.tls;
    auto client = make_client(io.get_executor(), o);
    // The first poll must already fail; no ConnAck may come before the error.
    auto r = poll(io, client.second);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ConnectionError::Kind::Tls) << r.error().text;
    EXPECT_NE(r.error().text.find(c.expected), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace vireo::mqtt
