#pragma once

// Our publications on their way out: waiting for room in the window, in
// flight (QoS 1 and 2, sent and not yet acknowledged, kept for resending),
// and the outbox of packets to write next, in order.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <variant>
#include <vector>

#include "mqtt/client/packet_ids.hpp"
#include "mqtt/client/packets.hpp"
#include "mqtt/client/unconfirmed.hpp"

namespace vireo::mqtt {

class OutboundQueue {
 public:
  // QoS 1 and 2 publications in flight, at most (fewer when the broker's
  // Receive Maximum says so), and their encoded bytes; a publication larger
  // than that still goes alone.
  static constexpr std::size_t kMaxInFlight = 64;
  static constexpr std::size_t kMaxInFlightBytes = std::size_t{1} << 20;

  // What the broker's CONNACK allows.
  struct Window {
    std::uint16_t receive_maximum = 65535;
    std::uint8_t maximum_qos = 2;
    bool retain_available = true;
  };

  // A publication of `size` bytes on the wire, checked against the broker's
  // limit by the caller.
  void push(OutgoingPublish message, std::size_t size, std::string_view origin);
  // A packet to write after those already in the outbox.
  void push(Packet packet) { outbox_.emplace_back(std::move(packet)); }

  // Moves waiting publications to the outbox while the window has room,
  // each with an identifier from `ids` and recorded in `unconfirmed`.
  void pump(const Window& window, PacketIds& ids, Unconfirmed& unconfirmed);

  // A connection was accepted: with the broker's session, QoS 2 exchanges
  // it released are finished (PUBREL again); without, they are done.
  void on_connected(bool session_present, PacketIds& ids);
  // Sent but unacknowledged publications move back to the head of the
  // waiting line, marked duplicate, keeping their identifiers.
  void on_connection_lost();

  // The broker's answers for our publications; false for an identifier not
  // in the stage it answers.
  bool on_puback(std::uint16_t id, PacketIds& ids);
  enum class RecOutcome { Unknown, Failed, Released };
  // Released: PUBREL was queued.
  RecOutcome on_pubrec(std::uint16_t id, std::uint8_t reason_code, PacketIds& ids);
  bool on_pubcomp(std::uint16_t id, PacketIds& ids);
  // Drops the publication in flight with this handle unless its exchange is
  // past PUBREC; false when it is not there.
  bool drop(std::uint64_t handle, PacketIds& ids);

  bool outbox_empty() const { return outbox_.empty(); }
  // Hands the outbox to `write`, in order: a Packet, or a publication lent
  // from where it is kept (the reference lasts for the call).
  template <class Write>
  void write(Write&& write);

  std::size_t in_flight() const { return in_flight_.size(); }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  enum class Stage { AwaitPubAck, AwaitPubRec, AwaitPubComp };
  // Built in place (emplace_back): moving a publication is its topic
  // handle, a string and flags, and it is moved on every step of the way.
  struct Waiting {
    Waiting(OutgoingPublish&& m, std::size_t s, std::string_view o)
        : message(std::move(m)), size(s), origin(o) {}
    OutgoingPublish message;
    std::size_t size;
    std::string_view origin;
  };
  struct InFlight {
    InFlight(OutgoingPublish&& m, Stage st, std::size_t s, std::string_view o, std::uint64_t h)
        : message(std::move(m)), stage(st), size(s), origin(o), handle(h) {}
    OutgoingPublish message;
    Stage stage;
    std::size_t size;
    std::string_view origin;
    std::uint64_t handle;  // never reused, unlike the packet id
  };
  // The publication in flight with this handle, written from where it is kept.
  struct Lent {
    std::uint64_t handle;
  };
  using Item = std::variant<Packet, OutgoingPublish, Lent>;

  // Null when it is no longer to be sent (a broker that answered a packet
  // before it was written).
  const OutgoingPublish* lent(Lent l) const;
  std::deque<InFlight>::iterator find(std::uint16_t id, Stage stage);
  void finish(std::deque<InFlight>::iterator it, PacketIds& ids);

  std::deque<Waiting> waiting_;     // not yet sent; resends (with ids) first
  std::deque<InFlight> in_flight_;  // handles ascending
  std::size_t in_flight_bytes_ = 0;
  std::uint64_t next_handle_ = 0;
  std::vector<Item> outbox_;
  std::vector<Item> writing_;  // kept for its capacity
};

template <class Write>
void OutboundQueue::write(Write&& write) {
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
