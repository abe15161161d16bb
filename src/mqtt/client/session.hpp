#pragma once

// The client's protocol state across connections, without I/O: it is fed
// packets and clock readings and says what to send and what to report.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "mqtt/client/connection_error.hpp"
#include "mqtt/client/packets.hpp"

namespace vireo::mqtt {

struct SessionOptions {
  std::string client_id;
  std::chrono::seconds keep_alive{50};
  bool clean_start = true;
  std::uint32_t max_incoming_packet_size = 10240;
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  explicit Session(SessionOptions options);

  // QoS 1 and 2 publications sent and not yet answered, at most (fewer when
  // the broker's Receive Maximum says so), and their encoded bytes; a
  // publication larger than that still goes alone.
  static constexpr std::size_t kMaxInFlight = 64;
  static constexpr std::size_t kMaxInFlightBytes = std::size_t{1} << 20;

  // Starts a connection attempt; returns the CONNECT to send.
  Connect begin_connection();

  // The broker's CONNACK. A refusal is an error; on acceptance the
  // subscriptions are requested again when the broker kept no session, and
  // unacknowledged publishes go out again (marked duplicate) before newer ones.
  Result<void, ConnectionError> on_connack(const ConnAck& ack, TimePoint now);

  // The connection is gone. Publishes that were sent but not acknowledged
  // move back to the head of the queue; nothing else survives.
  void on_connection_lost();

  bool connected() const { return connected_; }

  // Queues a publish (topic, QoS, retain and payload are used). Fails for a
  // packet the broker said it would not take. `origin` names the log target
  // that hears of it if the broker refuses it later; it must outlive the
  // session.
  Result<void, std::string> publish(OutgoingPublish message,
                                    std::string_view origin = "vireo::mqtt");

  // A publication the broker refused as too large (DISCONNECT 0x95 while it
  // was the oldest packet not yet known to be processed). It is not sent
  // again, so it cannot keep the connection down.
  struct Refused {
    Topic topic;
    std::size_t size;
    std::string_view origin;
  };
  // The publication dropped by the last 0x95, once.
  std::optional<Refused> take_refused() { return std::exchange(refused_, std::nullopt); }

  // Requests a subscription now and after every reconnection without session.
  void subscribe(SubscribeFilter filter);

  // False while a publish waits for room in the window (the broker's Receive
  // Maximum or ours) or while not connected: the caller should leave further
  // requests queued.
  bool ready_for_requests() const { return connected_ && waiting_.empty(); }

  // A packet from the broker after its CONNACK. True when it should be
  // reported (a repeated QoS 2 delivery is not). Errors end the connection.
  Result<bool, ConnectionError> on_packet(const Packet& packet, TimePoint now);

  // Hands the packets to write now, in order, to `write`: a Packet, or a
  // publication lent by the session (an OutgoingPublish, not copied; the
  // reference lasts for the call).
  template <class Write>
  void write_outgoing(TimePoint now, Write&& write);
  // The same, as values (publications as the decoder would give them).
  std::vector<Packet> take_outgoing(TimePoint now);

  // When on_tick must next run (nullopt: no keep-alive).
  std::optional<TimePoint> next_deadline() const;

  // Sends PINGREQ after a keep-alive interval without sending anything, or
  // without receiving anything however much was sent; fails when a PINGREQ
  // went unanswered (and nothing at all came) for one more interval.
  Result<void, ConnectionError> on_tick(TimePoint now);

  std::chrono::seconds keep_alive() const { return keep_alive_; }
  std::size_t in_flight() const { return inflight_.size(); }
  std::size_t waiting() const { return waiting_.size(); }
  const std::vector<SubscribeFilter>& subscriptions() const { return subscriptions_; }
  std::uint16_t receive_maximum() const { return receive_maximum_; }
  std::optional<std::uint32_t> broker_maximum_packet_size() const { return broker_max_packet_; }

 private:
  enum class Stage { AwaitPubAck, AwaitPubRec, AwaitPubComp };
  // Built in place (emplace_back): moving a publication is two strings and
  // its properties, and it is moved on every step of the way.
  struct Queued {
    Queued(OutgoingPublish&& m, std::size_t s, std::string_view o)
        : message(std::move(m)), size(s), origin(o) {}
    OutgoingPublish message;
    std::size_t size;
    std::string_view origin;
  };
  struct InFlight {
    InFlight(OutgoingPublish&& m, Stage st, std::size_t s, std::string_view o, std::uint64_t n)
        : message(std::move(m)), stage(st), size(s), origin(o), serial(n) {}
    OutgoingPublish message;
    Stage stage;
    std::size_t size;
    std::string_view origin;
    // Never reused, unlike the packet id.
    std::uint64_t serial;
  };
  // A PUBLISH or PINGREQ handed out on this connection that no later answer
  // has shown the broker to have processed yet (it answers in order).
  struct Unconfirmed {
    bool ping = false;
    std::uint16_t packet_id = 0;  // 0 for QoS 0
    std::size_t size = 0;
    std::string_view origin;
    std::optional<Topic> topic;  // QoS 0 only: nothing else keeps it
  };

  // The publication in flight with this serial, written from where it is kept.
  struct Lent {
    std::uint64_t serial;
  };
  using OutboxItem = std::variant<Packet, OutgoingPublish, Lent>;
  // Null when it is no longer in flight (a broker that answered a packet
  // before it was sent).
  const OutgoingPublish* lent(Lent l) const;

  void remember(Unconfirmed sent);
  void confirm_through(bool ping, std::uint16_t packet_id);
  void refuse_oldest_unconfirmed();

  void pump();
  std::optional<std::uint16_t> allocate_id();
  void release_id(std::uint16_t id);
  std::deque<InFlight>::iterator find_inflight(std::uint16_t id, Stage stage);
  // Done with it: its id is free and the next publication may go.
  void finish_inflight(std::deque<InFlight>::iterator it);
  void send_subscribe(const SubscribeFilter& filter);

  SessionOptions options_;
  bool connected_ = false;

  // Broker limits from CONNACK.
  std::uint16_t receive_maximum_ = 65535;
  std::optional<std::uint32_t> broker_max_packet_;
  std::uint8_t maximum_qos_ = 2;
  bool retain_available_ = true;
  std::chrono::seconds keep_alive_;

  std::deque<Queued> waiting_;     // not yet sent; resends (with ids) first
  std::deque<InFlight> inflight_;  // sent, not yet acknowledged; serials ascending
  std::uint64_t next_serial_ = 0;
  std::size_t inflight_bytes_ = 0;
  std::deque<Unconfirmed> unconfirmed_;
  std::optional<Refused> refused_;
  std::vector<bool> ids_in_use_ = std::vector<bool>(65536, false);
  std::uint16_t last_id_ = 0;
  std::set<std::uint16_t> pending_subacks_;
  std::set<std::uint16_t> incoming_qos2_;  // PUBREC sent, PUBREL not yet seen
  std::vector<SubscribeFilter> subscriptions_;
  std::vector<OutboxItem> outbox_;
  std::vector<OutboxItem> writing_;  // kept for its capacity

  TimePoint last_sent_{};
  TimePoint last_received_{};
  std::optional<TimePoint> ping_sent_;
};

template <class Write>
void Session::write_outgoing(TimePoint now, Write&& write) {
  if (outbox_.empty()) return;
  last_sent_ = now;
  writing_.swap(outbox_);
  for (const auto& item : writing_) {
    if (const auto* packet = std::get_if<Packet>(&item)) {
      write(*packet);
    } else if (const auto* qos0 = std::get_if<OutgoingPublish>(&item)) {
      write(*qos0);
    } else if (const OutgoingPublish* publish = lent(std::get<Lent>(item))) {
      write(*publish);
    }
  }
  writing_.clear();
}

}  // namespace vireo::mqtt
