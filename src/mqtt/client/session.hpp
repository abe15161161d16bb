#pragma once

// The client's protocol state across connections, without I/O: it is fed
// packets and clock readings and says what to send and what to report.
// Its parts: packet identifiers, the outbound queue, keep-alive, and the
// record of what the broker has not yet shown it processed (to name the
// publication it refuses as too large).

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "mqtt/client/connection_error.hpp"
#include "mqtt/client/keep_alive.hpp"
#include "mqtt/client/outbound_queue.hpp"
#include "mqtt/client/packet_ids.hpp"
#include "mqtt/client/packets.hpp"
#include "mqtt/client/unconfirmed.hpp"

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

  static constexpr std::size_t kMaxInFlight = OutboundQueue::kMaxInFlight;
  static constexpr std::size_t kMaxInFlightBytes = OutboundQueue::kMaxInFlightBytes;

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
  bool ready_for_requests() const { return connected_ && queue_.waiting() == 0; }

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

  std::chrono::seconds keep_alive() const { return keep_alive_.interval(); }
  std::size_t in_flight() const { return queue_.in_flight(); }
  std::size_t waiting() const { return queue_.waiting(); }
  const std::vector<SubscribeFilter>& subscriptions() const { return subscriptions_; }
  std::uint16_t receive_maximum() const { return window_.receive_maximum; }
  std::optional<std::uint32_t> broker_maximum_packet_size() const { return broker_max_packet_; }

 private:
  void pump();
  void refuse_oldest_unconfirmed();
  void send_subscribe(const SubscribeFilter& filter);

  SessionOptions options_;
  bool connected_ = false;

  // Broker limits from CONNACK.
  OutboundQueue::Window window_;
  std::optional<std::uint32_t> broker_max_packet_;

  PacketIds ids_;
  OutboundQueue queue_;
  KeepAlive keep_alive_;
  Unconfirmed unconfirmed_;
  std::optional<Refused> refused_;
  std::set<std::uint16_t> pending_subacks_;
  std::set<std::uint16_t> incoming_qos2_;  // PUBREC sent, PUBREL not yet seen
  std::vector<SubscribeFilter> subscriptions_;
};

template <class Write>
void Session::write_outgoing(TimePoint now, Write&& write) {
  if (queue_.outbox_empty()) return;
  keep_alive_.sent(now);
  queue_.write(write);
}

}  // namespace vireo::mqtt
