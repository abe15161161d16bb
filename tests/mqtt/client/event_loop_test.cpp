// The event loop against a scripted broker on virtual time: refusals,
// broken and oversized packets, silence, keep-alive, the resend and
// resubscribe mends, cancellation, the request queue rules, and every read
// or write of a connection's life failing in turn.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>

#include "mqtt/client/client.hpp"
#include "scripted_broker.hpp"
#include "support/run.hpp"

namespace vireo::mqtt {
namespace {

using namespace std::chrono_literals;
using test_env::ScriptedBroker;
using test_env::VirtualClock;
using PollResult = Result<Event, ConnectionError>;

// The pointer aims into the event itself, so it lives only as long as the event does. An Outgoing
// event and an incoming packet of another type both give nullptr.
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
// A temporary result would die at the end of the statement and leave the pointer dangling, so
// passing poll() directly does not compile. Keep the result in a local first, or use is() when the
// packet's type is enough.
template <class P>
const P* incoming(PollResult&& r) = delete;

// Inside, r is a named lvalue, so the const reference overload is chosen and even a temporary
// poll() may be passed: just the bool leaves. An error counts as false.
template <class P>
bool is(const PollResult& r) {
  return incoming<P>(r) != nullptr;
}

// Hands back a copy rather than a pointer, which lets callers pass poll() straight in. Errors and
// incoming packets both become nullopt.
std::optional<Outgoing> outgoing(const PollResult& r) {
  if (!r.ok()) return std::nullopt;
  const auto* out = std::get_if<Outgoing>(&r.value());
  return out ? std::optional<Outgoing>(*out) : std::nullopt;
}

// Tests compare the optional with a kind directly, so an error or an incoming packet fails the
// comparison instead of being dereferenced.
std::optional<OutgoingKind> sent(const PollResult& r) {
  auto out = outgoing(r);
  return out ? std::optional<OutgoingKind>(out->kind) : std::nullopt;
}

// The default id of 0 fits QoS 0, whose PUBLISH carries no packet id; a QoS 1 caller has to pass a
// nonzero one.
Publish publish_of(std::string topic, std::string payload, QoS qos = QoS::AtMostOnce,
                   std::uint16_t id = 0) {
  Publish p;
  p.topic = std::move(topic);
  p.payload = std::move(payload);
  p.qos = qos;
  p.packet_id = id;
  return p;
}

class EventLoopTest : public ::testing::Test {
 protected:
  // The stream factory and the clock tie the client to this fixture. The scripted stream ignores
  // host and port when it opens, so the name is never resolved and shows up just in error texts.
  Options options() {
    Options o;
    o.client_id = "dev-1";
    o.host = "broker.test";
    o.port = 8883;
    o.keep_alive = 30s;
    o.connect_timeout = 3s;
    o.streams = broker.streams();
    o.clock = clock;
    return o;
  }

  // May be called again within a test: emplace destroys the previous loop before the new one takes
  // its place. The broker keeps its record of earlier connections, so their count goes on growing
  // across starts.
  EventLoop& start(Options o) {
    auto made = make_client(io.get_executor(), std::move(o));
    handle = std::move(made.first);
    loop.emplace(std::move(made.second));
    return *loop;
  }
  EventLoop& start() { return start(options()); }

  // Virtual time jumps to the next alarm once nothing is ready to run, so a poll that waits 30 s
  // for a ping takes no real time.
  PollResult poll() { return test_env::poll_virtual(io, *clock, *loop); }

  // Polls until an error comes (bounded); returns it with the events before it.
  std::pair<std::vector<Event>, std::optional<ConnectionError>> poll_to_error(int max_polls = 20) {
    std::vector<Event> events;
    // The bound keeps a client that goes on producing events from looping forever; the caller then
    // sees no error and its assertion fails.
    for (int i = 0; i < max_polls; ++i) {
      auto r = poll();
      if (!r.ok()) return {events, r.error()};
      events.push_back(std::move(r).value());
    }
    return {events, std::nullopt};
  }

  // Lets everything that needs no time happen (queued requests, writes).
  void run_ready() {
    // An io_context that has run out of work is stopped, and poll() would return at once without
    // the restart. The virtual clock is not moved here, so no timeout or ping can fire.
    io.restart();
    io.poll();
  }

  void TearDown() override {
    // The loop goes first and the io_context runs after it, so that handlers still posted can
    // finish and release what they hold before the streams are counted.
    loop.reset();
    run_ready();
    // Every stream the client opened is gone once the loop is.
    EXPECT_EQ(broker.live_streams(), 0);
  }

  // Declared first and so destroyed last: the loop, the handle and the streams hold executors that
  // refer to it.
  asio::io_context io;
  // Has to be owned by a shared_ptr, since make_alarm calls shared_from_this.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  ScriptedBroker broker;
  ClientHandle handle;
  std::optional<EventLoop> loop;
};

TEST_F(EventLoopTest, RefusalsCarryTheirReasonAndTheNextPollReconnects) {
  // One reason for each connection, picked by the connection's index. The loop below polls once
  // per entry, and the check for four connections confirms that each poll made exactly one.
  const std::uint8_t reasons[] = {0x85, 0x86, 0x87, 0x88};
  broker.on_packet([&](ScriptedBroker& b, int connection, const Packet& p) {
    if (std::holds_alternative<Connect>(p)) b.send(ConnAck{false, reasons[connection], {}});
  });
  start();
  for (auto reason : reasons) {
    auto r = poll();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ConnectionError::Kind::Refused);
    EXPECT_EQ(r.error().reason_code, reason);
  }
  ASSERT_EQ(broker.connections(), 4);
  const auto& connect = std::get<Connect>(broker.received(0).at(0));
  EXPECT_EQ(connect.client_id, "dev-1");
  EXPECT_EQ(connect.keep_alive, 30);
  EXPECT_TRUE(connect.clean_start);
  // options() sets no packet size, so this is the client's own default, and the next test sends
  // packets around the same limit.
  EXPECT_EQ(connect.properties->maximum_packet_size, 10240u);
  EXPECT_FALSE(connect.username || connect.password || connect.will);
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
         // With topic "t" at QoS 0 the overhead is 7 bytes: 1 for the type, 2 for the remaining
         // length, 2 for the topic length, 1 for the topic and 1 for the empty properties. A
         // payload of 10234 thus makes 10241 bytes.
         Publish p = publish_of("t", std::string(10241 - 7, 'x'));
         return encode(p).value();
       }(),
       0x95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker.on_packet([&](ScriptedBroker& b, int, const Packet& p) {
      // The client's closing DISCONNECT comes through this callback too and must not set off the
      // whole answer again.
      if (!std::holds_alternative<Connect>(p)) return;
      b.send(ConnAck{});
      // A packet right at the limit still passes.
      b.send(publish_of("t", std::string(10240 - 7, 'x')));
      // All three answers are queued in one go, yet the two good packets must still come out as
      // events before the error.
      b.send_raw(c.bytes);
    });
    start();
    auto [events, error] = poll_to_error();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(incoming<ConnAck>(events[0]));
    const auto* at_limit = incoming<Publish>(events[1]);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->payload.size(), 10233u);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ConnectionError::Kind::Protocol) << error->text;
    run_ready();  // the DISCONNECT reaches the broker
    // Connections add up over the cases, so the current one is the last: index 0 in the first
    // case, 2 in the third.
    const auto& seen = broker.received(broker.connections() - 1);
    ASSERT_TRUE(!seen.empty() && std::holds_alternative<Disconnect>(seen.back()));
    EXPECT_EQ(std::get<Disconnect>(seen.back()).reason_code, c.reason);
  }
}

TEST_F(EventLoopTest, AnythingButCONNACKFirstIsAProtocolError) {
  broker.on_packet([](ScriptedBroker& b, int, const Packet& p) {
    if (std::holds_alternative<Connect>(p)) b.send(PingResp{});
  });
  start();
  auto r = poll();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConnectionError::Kind::Protocol);
  EXPECT_EQ(r.error().text, "expected CONNACK, the broker sent PINGRESP");
}

TEST_F(EventLoopTest, SilenceAfterCONNECTHitsTheConnectLimit) {
  // An empty script is needed, because the broker's default one answers CONNECT with CONNACK.
  broker.on_packet([](ScriptedBroker&, int, const Packet&) {});  // CONNECT, never answered
  auto o = options();
  o.connect_timeout = 300ms;
  start(o);
  const auto began = clock->now();
  auto r = poll();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConnectionError::Kind::Timeout);
  EXPECT_EQ(r.error().text, "connecting to broker.test:8883 took longer than 300 ms");
  // Exact equality holds because time moves only by jumps to a set alarm, here the connect limit.
  EXPECT_EQ(clock->now() - began, 300ms);
}

TEST_F(EventLoopTest, AnUnansweredPingIsAKeepAliveErrorOneIntervalLater) {
  broker.on_packet([](ScriptedBroker& b, int, const Packet& p) {
    Properties props;
    // The server's value replaces the 30 s the client asked for, so the ping is due after 1 s and
    // its failure after 2 s.
    props.server_keep_alive = 1;
    if (std::holds_alternative<Connect>(p)) b.send(ConnAck{false, 0, props});
  });
  start();
  const auto began = clock->now();
  ASSERT_TRUE(is<ConnAck>(poll()));
  EXPECT_EQ(sent(poll()), OutgoingKind::PingReq);
  EXPECT_EQ(clock->now() - began, 1s);  // an interval with nothing received
  auto r = poll();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConnectionError::Kind::KeepAlive);
  EXPECT_EQ(clock->now() - began, 2s);
  ASSERT_EQ(broker.received(0).size(), 2u);
  EXPECT_TRUE(std::holds_alternative<PingReq>(broker.received(0)[1]));
}

TEST_F(EventLoopTest, AnsweredPingsKeepTheConnection) {
  broker.on_packet([](ScriptedBroker& b, int, const Packet& p) {
    Properties props;
    props.server_keep_alive = 1;
    if (std::holds_alternative<Connect>(p)) b.send(ConnAck{false, 0, props});
    if (std::holds_alternative<PingReq>(p)) b.send(PingResp{});
  });
  start();
  ASSERT_TRUE(is<ConnAck>(poll()));
  // Several rounds are needed: if a PINGRESP did not count, the second round would end in a
  // keep-alive error instead of another ping.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent(poll()), OutgoingKind::PingReq);
    EXPECT_TRUE(is<PingResp>(poll()));
  }
  EXPECT_EQ(broker.connections(), 1);
}

TEST_F(EventLoopTest, AfterADropTheSubscriptionIsRenewedAndUnackedPublishesResent) {
  broker.on_packet([](ScriptedBroker& b, int connection, const Packet& p) {
    if (std::holds_alternative<Connect>(p)) b.send(ConnAck{});
    if (auto* s = std::get_if<Subscribe>(&p)) b.send(SubAck{s->packet_id, {}, {0}});
    if (auto* pub = std::get_if<Publish>(&p)) {
      // The first connection ends with the QoS 1 publish unacknowledged.
      if (connection == 0) return b.drop();
      b.send(PubAck{pub->packet_id, 0, {}});
    }
  });
  start();
  ASSERT_TRUE(
      test::run(io, handle.subscribe({"cmd/dev-1", QoS::AtMostOnce, false, false, 0})).ok());
  // Both requests are merely queued here, as nothing has polled yet; they go out during
  // poll_to_error, once the first connection is up.
  ASSERT_TRUE(test::run(io, handle.publish("data/dev-1", QoS::AtLeastOnce, false, "one")).ok());

  auto [events, error] = poll_to_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ConnectionError::Kind::Io) << error->text;
  EXPECT_EQ(error->text, "the broker closed the connection while reading");
  // Queued while the connection is down: goes after the resend.
  ASSERT_TRUE(test::run(io, handle.publish("data/dev-1", QoS::AtLeastOnce, false, "two")).ok());

  int acks = 0;
  // Other events, such as the CONNACK and the SUBACK, come between the acknowledgements, so the
  // loop counts PUBACKs and skips the rest.
  for (int i = 0; i < 20 && acks < 2; ++i) {
    auto r = poll();
    ASSERT_TRUE(r.ok()) << r.error().text;
    if (incoming<PubAck>(r)) ++acks;
  }
  EXPECT_EQ(acks, 2);
  ASSERT_EQ(broker.connections(), 2);
  const auto& first = broker.received(0);
  const auto& second = broker.received(1);
  ASSERT_EQ(first.size(), 3u);   // CONNECT, SUBSCRIBE, PUBLISH
  ASSERT_EQ(second.size(), 4u);  // CONNECT, SUBSCRIBE, the resend, the newer one
  EXPECT_EQ(std::get<Subscribe>(second[1]).filters.at(0).filter, "cmd/dev-1");
  const auto& resent = std::get<Publish>(second[2]);
  EXPECT_EQ(resent.payload, "one");
  EXPECT_TRUE(resent.dup);
  // The same packet id marks it as the same delivery, which lets a broker recognise the repeat.
  EXPECT_EQ(resent.packet_id, std::get<Publish>(first[2]).packet_id);
  const auto& newer = std::get<Publish>(second[3]);
  EXPECT_EQ(newer.payload, "two");
  EXPECT_FALSE(newer.dup);
}

TEST_F(EventLoopTest, CancellingAPollKeepsTheConnectionAndItsEvents) {
  broker.on_packet([](ScriptedBroker&, int, const Packet&) {});  // answers later
  start();
  // A poll waiting for CONNACK, then cancelled.
  auto cancelled_poll = [&] {
    std::optional<PollResult> result;
    asio::cancellation_signal cancel;
    // The coroutine refers to this lambda's captures and to the local result, so it has to finish
    // before cancelled_poll returns; the second run_ready below gives it the chance.
    auto task = [&]() -> Task<void> { result.emplace(co_await loop->poll()); };
    asio::co_spawn(io, task(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // Takes the poll as far as its wait. Since virtual time stands still, the connect limit cannot
    // end it before the cancellation does.
    run_ready();
    EXPECT_FALSE(result);
    cancel.emit(asio::cancellation_type::terminal);
    run_ready();
    // Still empty if the cancellation did not end the poll, which is why callers test the optional
    // before looking inside.
    return result;
  };
  auto first = cancelled_poll();
  ASSERT_TRUE(first && !first->ok());
  EXPECT_EQ(first->error().kind, ConnectionError::Kind::Cancelled);

  // Goes to the newest connection, which exists because the cancelled poll opened it. A client
  // that had dropped it would miss this CONNACK.
  broker.send(ConnAck{});
  EXPECT_TRUE(is<ConnAck>(poll()));
  auto again = cancelled_poll();
  ASSERT_TRUE(again && !again->ok());
  EXPECT_EQ(again->error().kind, ConnectionError::Kind::Cancelled);
  broker.send(publish_of("cmd/dev-1", "late"));
  const auto late_result = poll();
  const auto* late = incoming<Publish>(late_result);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->payload, "late");
  // A single connection shows that neither cancellation made the client reconnect.
  EXPECT_EQ(broker.connections(), 1);
}

TEST_F(EventLoopTest, RequestsLeaveTheQueueOnlyWhilePolled) {
  start();
  ASSERT_TRUE(is<ConnAck>(poll()));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(test::run(io, handle.publish("data/dev-1", QoS::AtMostOnce, false, "x")).ok());
  }
  // Gives the client a chance to write on its own; the count below shows that it did not.
  run_ready();
  EXPECT_EQ(broker.received(0).size(), 1u);  // CONNECT only
  for (int i = 0; i < 3; ++i) {
    auto out = outgoing(poll());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, OutgoingKind::Publish);
    EXPECT_EQ(out->packet_id, 0);
  }
  // CONNECT plus one PUBLISH for each of the three polls.
  EXPECT_EQ(broker.received(0).size(), 4u);
}

// Publications queued together go out in one write, and events the
// settler takes never come out of poll, while the order of the rest holds.
TEST_F(EventLoopTest, ABatchGoesOutInOneWriteAndSettledEventsStayInside) {
  broker.on_packet([](ScriptedBroker& b, int, const Packet& p) {
    if (std::holds_alternative<Connect>(p)) b.send(ConnAck{});
    if (auto* pub = std::get_if<Publish>(&p)) b.send(PubAck{pub->packet_id, 0, {}});
  });
  start();
  ASSERT_TRUE(is<ConnAck>(poll()));
  std::vector<std::string> settled;
  // Returning true takes the event, so poll goes on without handing it out; returning false passes
  // it to the caller. It is set after the CONNACK, which the caller has already received.
  loop->set_settler([&settled](const Event& e) {
    if (auto* out = std::get_if<Outgoing>(&e); out && out->kind == OutgoingKind::Publish) {
      settled.push_back(fmt::format("sent {}", out->packet_id));
      return true;
    }
    if (auto* ack = incoming<PubAck>(e)) {
      settled.push_back(fmt::format("acked {}", ack->packet_id));
      return true;
    }
    return false;
  });
  const auto topic = Topic::make("data/dev-1").value();
  const std::vector<std::string> payloads = {"a", "b", "c", "d", "e"};
  auto queue_all = [&]() -> Task<bool> {
    auto queued = co_await handle.publish_batch(topic, QoS::AtLeastOnce, false, payloads);
    // The returned list holds the errors of refused payloads, so an empty one means that the whole
    // batch was queued.
    co_return queued.ok() && queued.value().empty();
  };
  ASSERT_TRUE(test::run(io, queue_all()));
  // CONNECT has already been written, so the test compares the difference and not the total.
  const int writes_before = broker.writes(0);

  // Nothing but the keep-alive ping is left for the caller.
  EXPECT_EQ(sent(poll()), OutgoingKind::PingReq);
  EXPECT_EQ(broker.writes(0) - writes_before, 2);  // the five publishes, then the ping
  std::vector<std::string> got;
  for (const auto& p : broker.received(0)) {
    if (auto* pub = std::get_if<Publish>(&p)) got.push_back(pub->payload);
  }
  EXPECT_EQ(got, payloads);
  // The five "sent" entries precede the first "acked" one because the batch leaves in a single
  // write, before an answer is read. A fresh client numbers its packets from 1.
  EXPECT_EQ(settled,
            (std::vector<std::string>{"sent 1", "sent 2", "sent 3", "sent 4", "sent 5", "acked 1",
                                      "acked 2", "acked 3", "acked 4", "acked 5"}));
}

// A connection's whole life: CONNECT, SUBSCRIBE, a QoS 1 publish each way, a
// ping. Failing its n-th read or write, for every n, must end the
// connection with the error of that step and the next poll must connect
// again; nothing may hang or stay behind.
TEST_F(EventLoopTest, EveryFailedReadOrWriteEndsInItsErrorAndTheClientRecovers) {
  broker.on_packet([](ScriptedBroker& b, int, const Packet& p) {
    Properties props;
    // Short enough to bring a ping into each life, though virtual time makes its length free.
    props.server_keep_alive = 5;
    if (std::holds_alternative<Connect>(p)) b.send(ConnAck{false, 0, props});
    if (auto* s = std::get_if<Subscribe>(&p)) {
      b.send(SubAck{s->packet_id, {}, {1}});
      // This QoS 1 publish makes the client write a PUBACK, which adds the incoming direction to
      // the steps that can fail.
      b.send(publish_of("cmd/dev-1", "in", QoS::AtLeastOnce, 7));
    }
    if (auto* pub = std::get_if<Publish>(&p)) b.send(PubAck{pub->packet_id, 0, {}});
    if (std::holds_alternative<PingReq>(p)) b.send(PingResp{});
  });
  struct Life {
    bool connected = false;
    std::optional<ConnectionError> error;
  };
  // Runs one life with a fresh client, up to its first error or its ping.
  auto live = [&]() {
    Life life;
    start();
    // Queued before the first poll, so both requests wait for the connection and each life goes
    // through the same exchange.
    auto subscribed = handle.subscribe({"cmd/dev-1", QoS::AtLeastOnce, false, false, 0});
    EXPECT_TRUE(test::run(io, std::move(subscribed)).ok());
    auto published = handle.publish("data/dev-1", QoS::AtLeastOnce, false, "out");
    EXPECT_TRUE(test::run(io, std::move(published)).ok());
    for (int i = 0; i < 30 && !life.error; ++i) {
      auto r = poll();
      if (!r.ok()) life.error = r.error();
      // Remembered because the error text depends on it: a failure before CONNACK is worded as
      // part of connecting.
      if (incoming<ConnAck>(r)) life.connected = true;
      // A failed step after the ping shows at the next poll.
      if (incoming<PingResp>(r) && broker.failed_step().empty()) break;
    }
    return life;
  };
  // Fails nothing but sets the step counter to zero, so the clean run measures how many reads and
  // writes one life takes.
  broker.fail_step(0);
  const Life clean = live();
  ASSERT_TRUE(clean.connected && !clean.error) << clean.error->text;
  const int steps = broker.steps();
  // Guards the sweep below: with a handful of steps it would pass while testing next to nothing.
  ASSERT_GE(steps, 8);

  // Starts at 1 because steps are counted from 1 and 0 means no failure.
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n));
    // The old client has to be gone before fail_step resets the counter, or its leftover reads and
    // writes would be counted as steps of the new life.
    loop.reset();
    run_ready();
    ASSERT_EQ(broker.live_streams(), 0);
    // The counter equals n just once, so the reconnect at the end of this round runs without a
    // further failure and needs no reset.
    broker.fail_step(n);
    const Life life = live();
    // Shows that step n was really reached; otherwise the round would have tested nothing.
    ASSERT_EQ(broker.failed_step().empty(), false);
    ASSERT_TRUE(life.error);
    EXPECT_EQ(life.error->kind, ConnectionError::Kind::Io);
    const bool read = broker.failed_step() == "read";
    // Four texts, by direction and by whether CONNACK had arrived. The stream fails a read with a
    // connection reset, and the client reports that in the same words as a plain end of stream.
    const std::string expected =
        life.connected ? (read ? "the broker closed the connection while reading"
                               : "writing failed: Broken pipe")
                       : (read ? "the broker closed the connection while waiting for CONNACK"
                               : "sending CONNECT failed: Broken pipe");
    EXPECT_EQ(life.error->text, expected);
    // The next poll starts over and connects.
    EXPECT_TRUE(is<ConnAck>(poll()));
  }
}

}  // namespace
}  // namespace vireo::mqtt
