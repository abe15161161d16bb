// The session's parts on their own: packet identifiers, keep-alive, the
// record of what the broker has not yet shown it processed, and the
// outbound queue's outbox.

#include <gtest/gtest.h>

#include <variant>

#include "mqtt/client/codec.hpp"
#include "mqtt/client/keep_alive.hpp"
#include "mqtt/client/outbound_queue.hpp"
#include "mqtt/client/packet_ids.hpp"
#include "mqtt/client/unconfirmed.hpp"

namespace vireo::mqtt {
namespace {

using namespace std::chrono_literals;
using TimePoint = KeepAlive::TimePoint;

const TimePoint t0 = TimePoint{} + 1000s;

TEST(PacketIds, HandedOutInTurnSkippingThoseInUseUntilNoneIsLeft) {
  PacketIds ids;
  EXPECT_EQ(ids.allocate(), 1);
  EXPECT_EQ(ids.allocate(), 2);
  ids.release(1);
  // A released identifier comes back only after every other one.
  EXPECT_EQ(ids.allocate(), 3);
  for (int id = 4; id <= 65535; ++id)
    ASSERT_EQ(ids.allocate(), id);
  EXPECT_EQ(ids.allocate(), 1);  // wrapped, 2 skipped
  EXPECT_EQ(ids.allocate(), std::nullopt);
  ids.release(40000);
  ids.release(40000);  // no longer in use: nothing else goes
  EXPECT_TRUE(ids.in_use(39999));
  EXPECT_TRUE(ids.in_use(40001));
  EXPECT_FALSE(ids.in_use(40000));
  EXPECT_EQ(ids.allocate(), 40000);
  EXPECT_TRUE(ids.in_use(40000));
}

TEST(KeepAlive, APingIsDueAfterSilenceEitherWay) {
  const struct {
    const char* name;
    std::chrono::seconds interval;
    std::chrono::seconds sent, received, tick;  // after t0
    bool sending;
    KeepAlive::Due due;
  } cases[] = {
      {"both quiet for an interval", 10s, 0s, 0s, 10s, false, KeepAlive::Due::Ping},
      {"not yet an interval", 10s, 0s, 0s, 9s, false, KeepAlive::Due::Nothing},
      {"we sent, the broker said nothing", 10s, 9s, 0s, 10s, false, KeepAlive::Due::Ping},
      {"the broker spoke, we sent nothing", 10s, 0s, 9s, 10s, false, KeepAlive::Due::Ping},
      {"the broker spoke, we are about to send", 10s, 0s, 9s, 10s, true, KeepAlive::Due::Nothing},
      {"keep-alive off", 0s, 0s, 0s, 1000s, false, KeepAlive::Due::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAlive k;
    k.start(c.interval, t0);
    k.sent(t0 + c.sent);
    k.received(t0 + c.received);
    EXPECT_EQ(k.tick(t0 + c.tick, c.sending), c.due);
  }
}

TEST(KeepAlive, AnUnansweredPingEndsItUnlessAnythingArrives) {
  KeepAlive k;
  k.start(10s, t0);
  ASSERT_EQ(k.tick(t0 + 10s, false), KeepAlive::Due::Ping);
  EXPECT_EQ(k.deadline(), t0 + 20s);
  EXPECT_EQ(k.tick(t0 + 19s, false), KeepAlive::Due::Nothing);  // no second PINGREQ
  k.received(t0 + 15s);  // anything at all defers the verdict
  EXPECT_EQ(k.deadline(), t0 + 25s);
  EXPECT_EQ(k.tick(t0 + 24s, false), KeepAlive::Due::Nothing);
  EXPECT_EQ(k.tick(t0 + 25s, false), KeepAlive::Due::NoAnswer);
  k.answered();
  k.sent(t0 + 25s);
  EXPECT_EQ(k.deadline(), t0 + 25s);  // the oldest of sent and received
  KeepAlive off;
  off.start(0s, t0);
  EXPECT_EQ(off.deadline(), std::nullopt);
}

// What a "packet too large" is taken to be about, after a script of sends
// (a: QoS 0, digits: QoS 1 with that id, p: PINGREQ) and answers.
TEST(Unconfirmed, TheOldestNotShownProcessedIsTheRefusedOne) {
  const struct {
    const char* name;
    const char* sent;
    std::vector<int> answered;  // ids; 0 for PINGRESP
    const char* refused;        // topic, or "" for none
  } cases[] = {
      {"nothing answered", "a12", {}, "a"},
      {"an answer confirms all before it", "a12", {1}, "2"},
      {"answers out of order confirm through the later", "a123", {2, 1}, "3"},
      {"an unknown id confirms nothing", "12", {9}, "1"},
      {"a ping answer confirms what came before it", "ap1", {0}, "1"},
      {"an unanswered ping is no publication", "pa", {}, ""},
      {"all answered", "1p", {1, 0}, ""},
  };
  const Topic topic = Topic::make("t").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unconfirmed u;
    for (const char* s = c.sent; *s; ++s) {
      if (*s == 'p') {
        u.sent_ping();
      } else {
        const auto id = static_cast<std::uint16_t>(*s == 'a' ? 0 : *s - '0');
        u.sent({Topic::make(std::string(1, *s)).value(), 10, "o", id,
                id == 0 ? std::nullopt : std::optional<std::uint64_t>(id)});
      }
    }
    for (int id : c.answered) {
      if (id == 0) {
        u.ping_answered();
      } else {
        u.answered(static_cast<std::uint16_t>(id));
      }
    }
    auto oldest = u.take_oldest_publication();
    if (*c.refused == '\0') {
      EXPECT_FALSE(oldest.has_value());
    } else {
      ASSERT_TRUE(oldest.has_value());
      EXPECT_EQ(oldest->topic, c.refused);
    }
  }
}

TEST(Unconfirmed, ABrokerThatAnswersNothingDoesNotGrowItPastItsLimit) {
  Unconfirmed u;
  for (std::size_t i = 0; i <= Unconfirmed::kLimit; ++i) {
    u.sent({Topic::make("t" + std::to_string(i)).value(), 10, "o", 0, std::nullopt});
  }
  EXPECT_EQ(u.size(), Unconfirmed::kLimit);
  EXPECT_EQ(u.take_oldest_publication()->topic, "t1");
}

OutgoingPublish qos1(std::string topic) {
  return OutgoingPublish{
      Topic::make(std::move(topic)).value(), QoS::AtLeastOnce, false, false, 0, "p"};
}

std::vector<std::string> written(OutboundQueue& q) {
  std::vector<std::string> out;
  auto write = [&](const auto& packet) {
    if constexpr (std::is_same_v<std::decay_t<decltype(packet)>, OutgoingPublish>) {
      out.push_back(packet.topic.name() + "#" + std::to_string(packet.packet_id));
    } else {
      out.emplace_back(packet_name(packet));
    }
  };
  q.write(write);
  return out;
}

// The outbox names a publication in flight by a handle of its own: one
// answered before it was written is skipped, even when its identifier
// already went to the next publication.
TEST(OutboundQueue, TheOutboxNamesPublicationsByHandleNotByIdentifier) {
  PacketIds ids;
  // Leave one identifier free, so the next two publications share it.
  for (int i = 0; i < 65535; ++i)
    ASSERT_TRUE(ids.allocate().has_value());
  ids.release(7);
  OutboundQueue q;
  Unconfirmed unconfirmed;
  const OutboundQueue::Window window;
  q.push(qos1("a"), 20, "o");
  q.pump(window, ids, unconfirmed);
  q.push(PingReq{});
  ASSERT_TRUE(q.on_puback(7, ids));  // answered before it was written
  q.push(qos1("b"), 20, "o");
  q.pump(window, ids, unconfirmed);
  EXPECT_EQ(written(q), (std::vector<std::string>{"PINGREQ", "b#7"}));
  EXPECT_TRUE(q.outbox_empty());
  EXPECT_EQ(q.in_flight(), 1u);
}

}  // namespace
}  // namespace vireo::mqtt
