/*
 * Drives a Session with no socket and no clock of its own: decoded packets go in through
 * on_packet, time goes in as explicit TimePoints, and the packets it wants written come out of
 * take_outgoing. A connection starts with begin_connection and then on_connack; on_connection_lost
 * comes before the next begin_connection, and what is unacknowledged or subscribed carries over
 * between the two. The helper sent() empties the outgoing packets into comparable records, so each
 * comparison covers just what has come up since the previous take. Packet identifiers run on
 * through a test, so the expected numbers depend on all the publishes and subscribes before them.
 */
#include "mqtt/client/session.hpp"

#include "mqtt/client/codec.hpp"

#include <gtest/gtest.h>

namespace vireo::mqtt {
namespace {

using namespace std::chrono_literals;
using TimePoint = Session::TimePoint;

// Test times are offsets from this fixed instant, so the results don't depend on when or how fast
// the tests run.
const TimePoint t0 = TimePoint{} + 1000s;

// Ours, to send.
OutgoingPublish message(std::string topic, QoS qos, std::string payload = "p") {
  return OutgoingPublish{
      Topic::make(std::move(topic)).value(), qos, false, false, 0, std::move(payload)};
}

// The broker's, as decoded.
Publish incoming(std::string topic, QoS qos) {
  // The packet identifier is left at its default; a test that sends QoS 1 or 2 sets it by hand,
  // because the acknowledgement has to carry it back.
  Publish p;
  p.topic = std::move(topic);
  p.qos = qos;
  p.payload = "p";
  return p;
}

// Reason code 0 is success. With session_present false the broker has kept nothing, which is what
// makes the session request its subscriptions again.
ConnAck accepted(bool session_present = false, Properties props = {}) {
  return ConnAck{session_present, 0, std::move(props)};
}

// What the session wants on the wire, as (packet type, id, dup) triples.
struct Sent {
  std::string type;
  std::uint16_t id;
  // For PUBREC, PUBREL and PUBCOMP this holds "the reason code is not zero" instead of the
  // duplicate flag, so an expected {"PUBCOMP", 8, true, ""} means an answer carrying an error.
  bool dup;
  // The topic of a PUBLISH or the first filter of a SUBSCRIBE; empty for the other packets.
  std::string topic;
  friend bool operator==(const Sent&, const Sent&) = default;
};

// Lets GoogleTest print readable values when a comparison fails, for example PUBLISH(3,dup,b).
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << s.type << "(" << s.id << (s.dup ? ",dup" : "") << "," << s.topic << ")";
}

// Taking the packets also counts as writing them at the given time, and the keep-alive deadline
// moves with that. Tests about silence must therefore pass the right now; the others can leave it
// at t0.
std::vector<Sent> sent(Session& s, TimePoint now = t0) {
  std::vector<Sent> out;
  for (const auto& p : s.take_outgoing(now)) {
    if (const auto* x = std::get_if<Publish>(&p)) {
      out.push_back({"PUBLISH", x->packet_id, x->dup, x->topic});
    } else if (const auto* x = std::get_if<Subscribe>(&p)) {
      out.push_back({"SUBSCRIBE", x->packet_id, false, x->filters.at(0).filter});
    } else if (const auto* x = std::get_if<PubAck>(&p)) {
      out.push_back({"PUBACK", x->packet_id, false, ""});
    } else if (const auto* x = std::get_if<PubRec>(&p)) {
      out.push_back({"PUBREC", x->packet_id, x->reason_code != 0, ""});
    } else if (const auto* x = std::get_if<PubRel>(&p)) {
      out.push_back({"PUBREL", x->packet_id, x->reason_code != 0, ""});
    } else if (const auto* x = std::get_if<PubComp>(&p)) {
      out.push_back({"PUBCOMP", x->packet_id, x->reason_code != 0, ""});
    } else if (std::holds_alternative<PingReq>(p)) {
      out.push_back({"PINGREQ", 0, false, ""});
    } else {
      // A packet of an unexpected type still takes a place in the result, so it fails the
      // comparison instead of slipping by.
      out.push_back({"OTHER", 0, false, ""});
    }
  }
  return out;
}

// Gives a session past its handshake at t0, which is where the keep-alive starts counting. The
// check is an EXPECT because a fatal ASSERT can't be used in a function that returns a value.
Session connected_session(Properties connack_props = {}, std::chrono::seconds keep_alive = 10s) {
  Session s(SessionOptions{"dev", keep_alive, true, 10240});
  s.begin_connection();
  EXPECT_TRUE(s.on_connack(accepted(false, std::move(connack_props)), t0).ok());
  return s;
}

Properties receive_maximum(std::uint16_t n) {
  Properties p;
  p.receive_maximum = n;
  return p;
}

TEST(Session, ConnectCarriesOurLimitsAndNoAliases) {
  Session s(SessionOptions{"dev", 50s, true, 10240});
  const Connect c = s.begin_connection();
  EXPECT_EQ(c.client_id, "dev");
  EXPECT_EQ(c.keep_alive, 50);
  EXPECT_TRUE(c.clean_start);
  EXPECT_FALSE(c.username || c.password || c.will);
  EXPECT_EQ(c.properties->maximum_packet_size, 10240u);
  // In MQTT 5 an absent Topic Alias Maximum means zero, so the broker may not use aliases towards
  // us. The protocol violation test below relies on this.
  EXPECT_FALSE(c.properties->topic_alias_maximum.has_value());
}

TEST(Session, RefusalIsReportedWithItsReason) {
  Session s(SessionOptions{"dev", 50s, true, 10240});
  s.begin_connection();
  Properties why;
  why.reason_string = "go away";
  auto r = s.on_connack(ConnAck{false, 0x87, why}, t0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConnectionError::Kind::Refused);
  EXPECT_EQ(r.error().reason_code, 0x87);
  // The text joins the name of the code, its number and the broker's own reason string;
  // diagnostic() leaves the broker's words out.
  EXPECT_EQ(r.error().text, "connection refused: Not authorized (0x87) (go away)");
  EXPECT_EQ(r.error().diagnostic(), "Refused(NotAuthorized)");
  EXPECT_FALSE(s.connected());
}

TEST(Session, QoS1PublishesStayWithinTheBrokersReceiveMaximumInOrder) {
  Session s = connected_session(receive_maximum(2));
  ASSERT_TRUE(s.publish(message("a", QoS::AtLeastOnce)).ok());
  ASSERT_TRUE(s.publish(message("b", QoS::AtLeastOnce)).ok());
  // A window that is exactly full still counts as ready: a and b take both places and nothing
  // waits. It turns false once c has to queue.
  EXPECT_TRUE(s.ready_for_requests());
  ASSERT_TRUE(s.publish(message("c", QoS::AtLeastOnce)).ok());
  ASSERT_TRUE(s.publish(message("d", QoS::AtMostOnce)).ok());  // waits behind c
  EXPECT_FALSE(s.ready_for_requests());
  // d is QoS 0 and needs no place in the window, yet it is held back too, since overtaking c would
  // break the order of publishing.
  EXPECT_EQ(sent(s), (std::vector<Sent>{{"PUBLISH", 1, false, "a"}, {"PUBLISH", 2, false, "b"}}));
  EXPECT_EQ(s.in_flight(), 2u);

  // An acknowledgement for something never sent changes nothing.
  ASSERT_TRUE(s.on_packet(PubAck{9, 0, {}}, t0).ok());
  EXPECT_TRUE(sent(s).empty());

  // Answers may come out of order: 2 before 1 frees one place. c takes it with identifier 3,
  // because identifiers go on in turn instead of reusing 2 at once, and d follows with 0, as QoS 0
  // has no identifier.
  ASSERT_TRUE(s.on_packet(PubAck{2, 0, {}}, t0).ok());
  EXPECT_EQ(sent(s), (std::vector<Sent>{{"PUBLISH", 3, false, "c"}, {"PUBLISH", 0, false, "d"}}));
  EXPECT_TRUE(s.ready_for_requests());
  // Reason codes below 0x80 are successes, so 0x10 completes the publication just as 0 does.
  ASSERT_TRUE(s.on_packet(PubAck{1, 0x10, {}}, t0).ok());  // a success reason
  ASSERT_TRUE(s.on_packet(PubAck{3, 0, {}}, t0).ok());
  EXPECT_EQ(s.in_flight(), 0u);

  // Answered before it was written (a broker guessing ids): nothing is left
  // to write, and nothing dangles.
  ASSERT_TRUE(s.publish(message("e", QoS::AtLeastOnce)).ok());
  // Identifiers 1 to 3 went to a, b and c, so e already holds 4 although nothing has been taken
  // for writing yet.
  ASSERT_TRUE(s.on_packet(PubAck{4, 0, {}}, t0).ok());
  EXPECT_TRUE(sent(s).empty());
  EXPECT_EQ(s.in_flight(), 0u);
}

// A broker that announces no Receive Maximum (65535) would let memory grow
// with everything the link reads while it stalls: our own window holds, by
// count and by bytes, and one publication larger than it still goes alone.
TEST(Session, OurWindowBoundsWhatIsInFlightWhateverTheBrokerAllows) {
  struct Case {
    const char* name;
    std::size_t payload;
    // Must be larger than in_window, so that something is left waiting for the first answer to let
    // out.
    std::size_t published;
    std::size_t in_window;
  };
  // The first row is bounded by count, so it needs kMaxInFlight to be below 100. The second is
  // bounded by bytes: two payloads of 400 KiB fit and a third doesn't. In the last, a single
  // payload is twice the byte limit, and it must still go or the queue would stall for good.
  const Case cases[] = {
      {"many small", 10, 100, Session::kMaxInFlight},
      {"large", 400 * 1024, 4, 2},
      {"each larger than the window", 2 * Session::kMaxInFlightBytes, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = connected_session();
    EXPECT_EQ(s.receive_maximum(), 65535);
    for (std::size_t i = 0; i < c.published; ++i) {
      ASSERT_TRUE(s.publish(message("t/" + std::to_string(i), QoS::AtLeastOnce,
                                    std::string(c.payload, 'x')))
                      .ok());
    }
    auto first = sent(s);
    ASSERT_EQ(first.size(), c.in_window);
    EXPECT_EQ(s.in_flight(), c.in_window);
    EXPECT_FALSE(s.ready_for_requests());
    // Each answer makes room for the next one, in order.
    ASSERT_TRUE(s.on_packet(PubAck{first.front().id, 0, {}}, t0).ok());
    auto next = sent(s);
    ASSERT_EQ(next.size(), 1u);
    // Topics count from zero, so the number in the window is also the index of the first one held
    // back: with "large", t/0 and t/1 go first and t/2 is next.
    EXPECT_EQ(next[0].topic, "t/" + std::to_string(c.in_window));
  }
}

TEST(Session, UnacknowledgedPublishesGoAgainMarkedDuplicateBeforeNewerOnes) {
  Session s = connected_session(receive_maximum(2));
  s.subscribe(SubscribeFilter{"cmd/dev", QoS::AtMostOnce, false, false, 0});
  for (const char* t : {"a", "b", "c"})
    ASSERT_TRUE(s.publish(message(t, QoS::AtLeastOnce)).ok());
  // The SUBSCRIBE takes an identifier from the same sequence but no place in the window: both
  // publications still go out under a Receive Maximum of 2.
  EXPECT_EQ(sent(s), (std::vector<Sent>{{"SUBSCRIBE", 1, false, "cmd/dev"},
                                        {"PUBLISH", 2, false, "a"},
                                        {"PUBLISH", 3, false, "b"}}));
  ASSERT_TRUE(s.on_packet(PubAck{2, 0, {}}, t0).ok());  // a is done; c goes out
  EXPECT_EQ(sent(s), (std::vector<Sent>{{"PUBLISH", 4, false, "c"}}));
  s.on_connection_lost();
  // Taken while the connection was down: after the resends.
  ASSERT_TRUE(s.publish(message("d", QoS::AtLeastOnce)).ok());
  // While the connection is down a publication is accepted but not handed out.
  EXPECT_TRUE(sent(s).empty());

  s.begin_connection();
  // A smaller window on the new connection is honoured by the resends too.
  ASSERT_TRUE(s.on_connack(accepted(false, receive_maximum(1)), t0).ok());
  // The repeated SUBSCRIBE is a new request and gets the fresh identifier 5, while b keeps its 3
  // and is marked as a duplicate. c was in flight as well, but with a window of 1 it has to wait
  // for b's answer.
  EXPECT_EQ(sent(s),
            (std::vector<Sent>{{"SUBSCRIBE", 5, false, "cmd/dev"}, {"PUBLISH", 3, true, "b"}}));
  ASSERT_TRUE(s.on_packet(PubAck{3, 0, {}}, t0).ok());
  EXPECT_EQ(sent(s), (std::vector<Sent>{{"PUBLISH", 4, true, "c"}}));
  ASSERT_TRUE(s.on_packet(PubAck{4, 0, {}}, t0).ok());
  // d was never written on the old connection, so it goes out as a first delivery, without the
  // duplicate flag.
  auto last = sent(s);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].topic, "d");
  EXPECT_FALSE(last[0].dup);
}

TEST(Session, SubscriptionsAreRequestedAgainOnlyWhenTheBrokerKeptNoSession) {
  Session s = connected_session();
  s.subscribe(SubscribeFilter{"cmd/dev", QoS::AtMostOnce, false, false, 0});
  s.subscribe(SubscribeFilter{"cmd/dev", QoS::AtLeastOnce, false, false, 0});  // replaces it
  // Both requests go to the broker, but one entry per filter is remembered, the later one. No
  // SUBACK is fed in here, so the list doesn't depend on one.
  ASSERT_EQ(sent(s).size(), 2u);
  ASSERT_EQ(s.subscriptions().size(), 1u);

  s.on_connection_lost();
  s.begin_connection();
  // The broker still has the session and with it the subscription, so nothing needs sending.
  ASSERT_TRUE(s.on_connack(accepted(true), t0).ok());
  EXPECT_TRUE(sent(s).empty());

  s.on_connection_lost();
  s.begin_connection();
  ASSERT_TRUE(s.on_connack(accepted(false), t0).ok());
  const auto again = s.take_outgoing(t0);
  ASSERT_EQ(again.size(), 1u);
  const auto& sub = std::get<Subscribe>(again[0]);
  // The filter comes back once, with the QoS of the second request.
  EXPECT_EQ(sub.filters.at(0).qos, QoS::AtLeastOnce);
}

TEST(Session, IncomingPublishesAreAcknowledgedByTheirQoS) {
  Session s = connected_session();
  auto p0 = incoming("in", QoS::AtMostOnce);
  auto p1 = incoming("in", QoS::AtLeastOnce);
  p1.packet_id = 7;
  auto p2 = incoming("in", QoS::ExactlyOnce);
  p2.packet_id = 8;

  EXPECT_TRUE(s.on_packet(p0, t0).value());
  EXPECT_TRUE(s.on_packet(p1, t0).value());
  EXPECT_TRUE(s.on_packet(p2, t0).value());
  // The broker sends the QoS 2 message again before our PUBREC reached it.
  p2.dup = true;
  // False sets the repeat apart from a new message, so it isn't delivered twice. It is still
  // answered with another PUBREC, as the list below shows, because the broker can't go on without
  // one.
  EXPECT_FALSE(s.on_packet(p2, t0).value());
  EXPECT_TRUE(s.on_packet(PubRel{{8, 0, {}}}, t0).value());
  EXPECT_TRUE(s.on_packet(PubRel{{8, 0, {}}}, t0).value());  // already released
  // The QoS 0 message gets no answer at all. The second PUBREL finds identifier 8 already
  // forgotten; it is still answered, now with an error code, which shows as true in the dup place.
  EXPECT_EQ(sent(s), (std::vector<Sent>{{"PUBACK", 7, false, ""},
                                        {"PUBREC", 8, false, ""},
                                        {"PUBREC", 8, false, ""},
                                        {"PUBCOMP", 8, false, ""},
                                        {"PUBCOMP", 8, true, ""}}));  // Packet Identifier not found
}

TEST(Session, OutgoingQoS2RunsThroughPubRecAndPubComp) {
  Session s = connected_session(receive_maximum(1));
  ASSERT_TRUE(s.publish(message("x", QoS::ExactlyOnce)).ok());
  ASSERT_TRUE(s.publish(message("y", QoS::ExactlyOnce)).ok());
  EXPECT_EQ(sent(s), (std::vector<Sent>{{"PUBLISH", 1, false, "x"}}));
  ASSERT_TRUE(s.on_packet(PubRec{{1, 0, {}}}, t0).ok());
  EXPECT_EQ(sent(s), (std::vector<Sent>{{"PUBREL", 1, false, ""}}));
  // Still in flight until PUBCOMP: y waits.
  ASSERT_TRUE(s.on_packet(PubComp{{1, 0, {}}}, t0).ok());
  // The window of 1 opens only with PUBCOMP; y then takes the next identifier, 2, and not the
  // freed 1.
  EXPECT_EQ(sent(s), (std::vector<Sent>{{"PUBLISH", 2, false, "y"}}));
  // A refusing PUBREC ends the exchange at once.
  ASSERT_TRUE(s.on_packet(PubRec{{2, 0x97, {}}}, t0).ok());
  // Codes from 0x80 up are failures: no PUBREL follows, and the place in the window is free again.
  EXPECT_TRUE(sent(s).empty());
  EXPECT_EQ(s.in_flight(), 0u);
}

TEST(Session, KeepAlivePingsAfterSilenceAndFailsWithoutAnswer) {
  Session s = connected_session({}, 10s);
  EXPECT_EQ(s.next_deadline(), t0 + 10s);
  ASSERT_TRUE(s.on_tick(t0 + 9s).ok());
  EXPECT_TRUE(sent(s, t0 + 9s).empty());

  // Traffic both ways postpones the ping.
  ASSERT_TRUE(s.publish(message("a", QoS::AtMostOnce)).ok());
  ASSERT_EQ(sent(s, t0 + 5s).size(), 1u);
  ASSERT_TRUE(s.on_packet(incoming("in", QoS::AtMostOnce), t0 + 5s).ok());
  // The deadline runs from the older of the last write and the last read, so both had to happen at
  // 5s to move it from 10s to 15s.
  EXPECT_EQ(s.next_deadline(), t0 + 15s);
  ASSERT_TRUE(s.on_tick(t0 + 14s).ok());
  EXPECT_TRUE(sent(s, t0 + 14s).empty());

  ASSERT_TRUE(s.on_tick(t0 + 15s).ok());
  EXPECT_EQ(sent(s, t0 + 15s), (std::vector<Sent>{{"PINGREQ", 0, false, ""}}));
  ASSERT_TRUE(s.on_packet(PingResp{}, t0 + 16s).ok());
  // The PINGREQ was written at 15s and the answer read at 16s; the older of the two counts, which
  // gives 15 + 10 = 25.
  EXPECT_EQ(s.next_deadline(), t0 + 25s);

  ASSERT_TRUE(s.on_tick(t0 + 25s).ok());
  EXPECT_EQ(sent(s, t0 + 25s).size(), 1u);
  // With a ping unanswered the deadline changes meaning: it is now the moment to give up, one
  // interval after the ping.
  EXPECT_EQ(s.next_deadline(), t0 + 35s);
  ASSERT_TRUE(s.on_tick(t0 + 34s).ok());
  auto late = s.on_tick(t0 + 35s);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, ConnectionError::Kind::KeepAlive);
}

TEST(Session, ABrokerThatGoesSilentWhilePublishesFlowIsPingedAndGivenUp) {
  // Half-open connection: our writes succeed, nothing ever comes back.
  Session s = connected_session({}, 10s);
  for (int second = 1; second < 10; ++second) {
    ASSERT_TRUE(s.publish(message("p", QoS::AtLeastOnce)).ok());
    ASSERT_EQ(sent(s, t0 + std::chrono::seconds(second)).size(), 1u);
  }
  // Nine writes have moved the time of the last write to 9s, but nothing was read since t0, and
  // that alone decides the deadline.
  EXPECT_EQ(s.next_deadline(), t0 + 10s);
  ASSERT_TRUE(s.publish(message("p", QoS::AtLeastOnce)).ok());
  ASSERT_TRUE(s.on_tick(t0 + 10s).ok());
  EXPECT_EQ(sent(s, t0 + 10s),
            (std::vector<Sent>{{"PUBLISH", 10, false, "p"}, {"PINGREQ", 0, false, ""}}));
  EXPECT_EQ(s.next_deadline(), t0 + 20s);
  for (int second = 11; second < 20; ++second) {
    ASSERT_TRUE(s.publish(message("p", QoS::AtLeastOnce)).ok());
    // Exactly one packet each second: the ticks while the ping is open must not add a second
    // PINGREQ.
    ASSERT_EQ(sent(s, t0 + std::chrono::seconds(second)).size(), 1u);
    ASSERT_TRUE(s.on_tick(t0 + std::chrono::seconds(second)).ok());
  }
  auto verdict = s.on_tick(t0 + 20s);
  ASSERT_FALSE(verdict.ok());
  EXPECT_EQ(verdict.error().kind, ConnectionError::Kind::KeepAlive);

  // Everything unacknowledged goes out again on the next connection.
  s.on_connection_lost();
  // 9 publications before the ping, 1 along with it and 9 after it, none of them acknowledged.
  EXPECT_EQ(s.waiting(), 19u);
}

TEST(Session, TrafficFromTheBrokerDefersTheMissingPingVerdict) {
  // After a long pause in polling, packets read meanwhile show the link lives.
  Session s = connected_session({}, 10s);
  ASSERT_TRUE(s.on_tick(t0 + 10s).ok());
  ASSERT_EQ(sent(s, t0 + 10s).size(), 1u);
  ASSERT_TRUE(s.on_packet(incoming("in", QoS::AtMostOnce), t0 + 19s).ok());
  EXPECT_TRUE(s.on_tick(t0 + 28s).ok());
  // The message read at 19s moved the verdict to 29s. The ping itself remains unanswered, which is
  // why this tick fails instead of asking for a new ping.
  EXPECT_FALSE(s.on_tick(t0 + 29s).ok());
}

TEST(Session, TheServersKeepAliveWins) {
  Properties p;
  p.server_keep_alive = 4;
  Session s = connected_session(p, 50s);
  // The broker's 4 seconds replace the 50 we asked for, and the first deadline follows from them.
  EXPECT_EQ(s.keep_alive(), 4s);
  EXPECT_EQ(s.next_deadline(), t0 + 4s);

  Properties off;
  // Zero from the broker switches keep-alive off although we asked for 50 seconds: no deadline, no
  // ping and no verdict.
  off.server_keep_alive = 0;
  Session quiet = connected_session(off, 50s);
  EXPECT_FALSE(quiet.next_deadline().has_value());
  EXPECT_TRUE(quiet.on_tick(t0 + 1000s).ok());
  EXPECT_TRUE(sent(quiet).empty());
}

TEST(Session, BrokerLimitsShapeOutgoingPublishes) {
  Properties p;
  p.maximum_packet_size = 64;
  p.maximum_qos = 0;
  p.retain_available = false;
  Session s = connected_session(p);
  // 60 bytes of payload, 3 for the topic with its length, 1 for the empty properties and 2 of
  // fixed header make 66, over the limit of 64. It is refused at once and not queued: a single
  // packet comes out below.
  auto big = s.publish(message("t", QoS::AtMostOnce, std::string(60, 'x')));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().find("broker's limit of 64"), std::string::npos);

  auto m = message("t", QoS::AtLeastOnce);
  m.retain = true;
  ASSERT_TRUE(s.publish(m).ok());
  const auto out = s.take_outgoing(t0);
  ASSERT_EQ(out.size(), 1u);
  const auto& p0 = std::get<Publish>(out[0]);
  // QoS 1 and retain are lowered to what the broker supports instead of being refused, and a QoS 0
  // packet carries no identifier.
  EXPECT_EQ(p0.qos, QoS::AtMostOnce);
  EXPECT_EQ(p0.packet_id, 0);
  EXPECT_FALSE(p0.retain);
}

TEST(Session, APublicationRefusedAsTooLargeIsDroppedAndTheRestGoesAgain) {
  // The broker answers in order: whatever it acknowledged came before the
  // packet that made it disconnect.
  struct Case {
    const char* name;
    std::vector<QoS> qos;              // publications a, b, c, d
    std::vector<std::uint16_t> acked;  // before the DISCONNECT
    bool ping_answered;                // a PINGREQ after b, answered
    std::string refused;               // topic, or "" for none
    std::vector<std::string> again;
  };
  // The refused one is the oldest publication not yet shown to be processed. In the third row b is
  // QoS 0 and never gets an answer, so the acknowledgement of a leaves b the oldest. In the fourth
  // the PINGRESP vouches for a and b, which were sent before the ping, and c is the oldest.
  const std::vector<Case> cases = {
      {"first unacknowledged",
       {QoS::AtLeastOnce, QoS::AtLeastOnce, QoS::AtLeastOnce, QoS::AtLeastOnce},
       {1},
       false,
       "b",
       {"c", "d"}},
      {"nothing acknowledged",
       {QoS::AtLeastOnce, QoS::AtLeastOnce, QoS::AtLeastOnce, QoS::AtLeastOnce},
       {},
       false,
       "a",
       {"b", "c", "d"}},
      {"a QoS 0 answer after the last acknowledgement",
       {QoS::AtLeastOnce, QoS::AtMostOnce, QoS::AtLeastOnce, QoS::AtLeastOnce},
       {1},
       false,
       "b",
       {"c", "d"}},
      {"a ping answer confirms what came before it",
       {QoS::AtMostOnce, QoS::AtMostOnce, QoS::AtLeastOnce, QoS::AtLeastOnce},
       {},
       true,
       "c",
       {"d"}},
      {"QoS 2 counts once PUBREC came",
       {QoS::ExactlyOnce, QoS::AtLeastOnce, QoS::AtLeastOnce, QoS::AtLeastOnce},
       {1},
       false,
       "b",
       {"c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = connected_session({}, 10s);
    const char* topics[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
      // Payloads of 10, 20, 30 and 40 bytes and the two origins tell the publications apart, so
      // the size and origin checked below must belong to the refused one.
      ASSERT_TRUE(s.publish(message(topics[i], c.qos[i], std::string(10 * (i + 1), 'x')),
                            i == 0 ? "vireo::tcp" : "vireo::serial")
                      .ok());
      // Ticking right after b puts the PINGREQ between b and c; anywhere else its answer would
      // vouch for other publications.
      if (i == 1 && c.ping_answered) {
        ASSERT_TRUE(s.on_tick(t0 + 10s).ok());
      }
    }
    ASSERT_FALSE(sent(s).empty());
    for (auto id : c.acked) {
      // The rows acknowledge at most identifier 1, which is a, so a's QoS decides the kind of
      // answer: PUBREC for QoS 2, PUBACK for QoS 1.
      const Packet ack =
          c.qos[0] == QoS::ExactlyOnce ? Packet(PubRec{{id, 0, {}}}) : Packet(PubAck{id, 0, {}});
      ASSERT_TRUE(s.on_packet(ack, t0).ok());
    }
    if (c.ping_answered) {
      ASSERT_TRUE(s.on_packet(PingResp{}, t0).ok());
    }
    (void)sent(s);

    // 0x95 is Packet too large, the reason that makes the session single out a publication.
    auto d = s.on_packet(Disconnect{0x95, {}}, t0);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind, ConnectionError::Kind::Disconnected);
    auto refused = s.take_refused();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->topic, c.refused);
    const int index = c.refused[0] - 'a';
    EXPECT_EQ(refused->origin, index == 0 ? "vireo::tcp" : "vireo::serial");
    // The first argument is the length of the one-letter topic.
    EXPECT_EQ(refused->size, publish_packet_size(1, c.qos[index], 10 * (index + 1)));
    // Taking it clears it, so one refusal is reported once.
    EXPECT_FALSE(s.take_refused().has_value());

    s.on_connection_lost();
    s.begin_connection();
    ASSERT_TRUE(s.on_connack(accepted(), t0).ok());
    std::vector<std::string> again;
    // The topics of all packets are collected, not just of PUBLISH. In the QoS 2 row a PUBREL for
    // a would show up as an empty topic, so the row also checks that none is sent to a broker that
    // kept no session.
    for (const auto& x : sent(s))
      again.push_back(x.topic);
    EXPECT_EQ(again, c.again);
  }

  // Other reasons drop nothing.
  Session s = connected_session({}, 10s);
  ASSERT_TRUE(s.publish(message("a", QoS::AtLeastOnce)).ok());
  (void)sent(s);
  ASSERT_FALSE(s.on_packet(Disconnect{0x89, {}}, t0).ok());
  EXPECT_FALSE(s.take_refused().has_value());
  s.on_connection_lost();
  EXPECT_EQ(s.waiting(), 1u);
}

TEST(Session, ProtocolViolationsFromTheBrokerEndTheConnection) {
  Session s = connected_session();
  // An empty topic with an alias asks the receiver to look the topic up, which can't work here as
  // our CONNECT allowed no aliases.
  auto aliased = incoming("", QoS::AtMostOnce);
  aliased.properties.edit().topic_alias = 1;
  const struct {
    const char* name;
    Packet packet;
    ConnectionError::Kind kind;
  } cases[] = {
      {"topic alias never allowed", aliased, ConnectionError::Kind::Protocol},
      {"second CONNACK", accepted(), ConnectionError::Kind::Protocol},
      {"SUBSCRIBE from the broker", Subscribe{1, {}, {{"a", QoS::AtMostOnce, false, false, 0}}},
       ConnectionError::Kind::Protocol},
      {"AUTH without authentication", Auth{}, ConnectionError::Kind::Protocol},
      {"DISCONNECT", Disconnect{0x8B, {}}, ConnectionError::Kind::Disconnected},
  };
  // One session takes all the cases in a row, so an error from on_packet must not change how the
  // next packet is judged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.on_packet(c.packet, t0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
  }
  auto d = s.on_packet(Disconnect{0x8B, {}}, t0);
  EXPECT_EQ(d.error().reason_code, 0x8B);
  EXPECT_EQ(d.error().diagnostic(), "Disconnected(ServerShuttingDown)");
}

TEST(Session, PacketIdentifiersWrapAndSkipThoseInUse) {
  Session s = connected_session();
  ASSERT_TRUE(s.publish(message("held", QoS::AtLeastOnce)).ok());  // id 1 stays in flight
  // Identifier 1 stays taken, so these 65534 rounds use 2 to 65535, each released by its PUBACK
  // before the next.
  for (int i = 0; i < 65534; ++i) {
    ASSERT_TRUE(s.publish(message("t", QoS::AtLeastOnce)).ok());
    const auto out = s.take_outgoing(t0);
    const auto id = std::get<Publish>(out.back()).packet_id;
    ASSERT_TRUE(s.on_packet(PubAck{id, 0, {}}, t0).ok());
  }
  ASSERT_TRUE(s.publish(message("t", QoS::AtLeastOnce)).ok());
  const auto out = s.take_outgoing(t0);
  // After 65535 the count wraps to 1, which "held" still occupies, so 2 is the next free one.
  EXPECT_EQ(std::get<Publish>(out.back()).packet_id, 2);
}

}  // namespace
}  // namespace vireo::mqtt
