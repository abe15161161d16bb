/*
 * Moves publications from waiting_ through in_flight_ to their final answer and fills the outbox
 * on the way. push() appends, and pump() takes from the front as the window allows. QoS 0 messages
 * move into the outbox whole, while QoS 1 and 2 stay in in_flight_ and the outbox holds only a
 * handle to them. Broker answers end or advance an entry. After a lost connection,
 * on_connection_lost() must run before on_connected(), and the next pump() sends again.
 */
#include "mqtt/client/outbound_queue.hpp"

#include <algorithm>
#include <iterator>

#include "mqtt/client/reason.hpp"

namespace vireo::mqtt {

// Packet id 0 means none assigned yet. Resends do not pass through here, so they keep their id and
// duplicate flag. Only a view of origin is stored, so its characters must outlive the entry.
void OutboundQueue::push(OutgoingPublish message, std::size_t size, std::string_view origin) {
  message.dup = false;
  message.packet_id = 0;
  waiting_.emplace_back(std::move(message), size, origin);
}

// Stops at the first message that does not fit, so order is kept: a QoS 0 message behind a blocked
// QoS 1 message waits too.
void OutboundQueue::pump(const Window& window, PacketIds& ids, Unconfirmed& unconfirmed) {
  while (!waiting_.empty()) {
    Waiting& next = waiting_.front();
    OutgoingPublish& head = next.message;
    if (static_cast<std::uint8_t>(head.qos) > window.maximum_qos) {
      head.qos = static_cast<QoS>(window.maximum_qos);
      if (head.qos == QoS::AtMostOnce) {
        // A resend may already own an id, which QoS 0 does not use.
        if (head.packet_id != 0) ids.release(head.packet_id);
        head.packet_id = 0;
        head.dup = false;
      }
    }
    if (!window.retain_available) head.retain = false;
    if (head.qos == QoS::AtMostOnce) {
      // Recorded before the move below, which empties head.
      unconfirmed.sent({head.topic, next.size, next.origin, 0, std::nullopt});
      outbox_.emplace_back(std::move(head));
      waiting_.pop_front();
      continue;
    }
    // Our own window inside the broker's: what waits for an answer is kept
    // for resending, so it is what memory grows with while the broker stalls.
    if (in_flight_.size() >= std::min<std::size_t>(window.receive_maximum, kMaxInFlight)) return;
    // With 700,000 bytes in flight, a message of 400,000 would pass 1,048,576 and waits. With
    // nothing in flight, any size goes, or a very large one would block the queue forever.
    if (!in_flight_.empty() && in_flight_bytes_ + next.size > kMaxInFlightBytes) return;
    if (head.packet_id == 0) {
      auto id = ids.allocate();
      // No free id: the message stays at the head for a later pump().
      if (!id) return;
      head.packet_id = *id;
    }
    const Stage stage = head.qos == QoS::AtLeastOnce ? Stage::AwaitPubAck : Stage::AwaitPubRec;
    const std::uint64_t handle = next_handle_++;
    unconfirmed.sent({head.topic, next.size, next.origin, head.packet_id, handle});
    outbox_.emplace_back(Lent{handle});
    in_flight_bytes_ += next.size;
    in_flight_.emplace_back(std::move(head), stage, next.size, next.origin, handle);
    waiting_.pop_front();
  }
}

void OutboundQueue::on_connected(bool session_present, PacketIds& ids) {
  outbox_.clear();
  // on_connection_lost() has already taken back the other stages, so only exchanges awaiting
  // PUBCOMP are left.
  if (session_present) {
    // The broker still knows our QoS 2 exchanges: finish them.
    for (const auto& f : in_flight_) {
      if (f.stage == Stage::AwaitPubComp)
        outbox_.emplace_back(PubRel{{f.message.packet_id, 0, {}}});
    }
    return;
  }
  // Released QoS 2 messages were already taken over by the broker.
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (it->stage == Stage::AwaitPubComp) {
      ids.release(it->message.packet_id);
      in_flight_bytes_ -= it->size;
      it = in_flight_.erase(it);
    } else {
      ++it;
    }
  }
}

// With A awaiting PUBACK, B awaiting PUBCOMP, C awaiting PUBREC and D waiting, the line becomes A,
// C, D and B stays in flight. Ids remain allocated; pump() gives new handles.
void OutboundQueue::on_connection_lost() {
  outbox_.clear();
  // Unacknowledged publishes go first on the next connection, oldest first.
  std::deque<Waiting> again;
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (it->stage == Stage::AwaitPubComp) {
      ++it;
      continue;
    }
    it->message.dup = true;
    again.emplace_back(std::move(it->message), it->size, it->origin);
    in_flight_bytes_ -= it->size;
    it = in_flight_.erase(it);
  }
  waiting_.insert(waiting_.begin(), std::make_move_iterator(again.begin()),
                  std::make_move_iterator(again.end()));
}

// The stage must match as well as the id, so a PUBACK cannot end a QoS 2 exchange.
std::deque<OutboundQueue::InFlight>::iterator OutboundQueue::find(std::uint16_t id, Stage stage) {
  return std::find_if(in_flight_.begin(), in_flight_.end(), [&](const InFlight& f) {
    return f.message.packet_id == id && f.stage == stage;
  });
}

void OutboundQueue::finish(std::deque<InFlight>::iterator it, PacketIds& ids) {
  ids.release(it->message.packet_id);
  in_flight_bytes_ -= it->size;
  // Answers come in order: the oldest is the common case, and cheap.
  if (it == in_flight_.begin()) {
    in_flight_.pop_front();
  } else {
    in_flight_.erase(it);
  }
}

bool OutboundQueue::on_puback(std::uint16_t id, PacketIds& ids) {
  auto it = find(id, Stage::AwaitPubAck);
  if (it == in_flight_.end()) return false;
  finish(it, ids);
  return true;
}

OutboundQueue::RecOutcome OutboundQueue::on_pubrec(std::uint16_t id, std::uint8_t reason_code,
                                                   PacketIds& ids) {
  auto it = find(id, Stage::AwaitPubRec);
  if (it == in_flight_.end()) {
    // An unknown id is still answered, so the broker can end its side of the exchange.
    outbox_.emplace_back(PubRel{{id, reason::kPacketIdentifierNotFound, {}}});
    return RecOutcome::Unknown;
  }
  // Codes from 0x80 up are failures in MQTT 5: 0x87 ends the exchange without PUBREL, while 0x10
  // (no matching subscribers) continues it.
  if (reason_code >= 0x80) {
    finish(it, ids);
    return RecOutcome::Failed;
  }
  // From here on the message is not sent again, but it fills its place in the window until
  // PUBCOMP.
  it->stage = Stage::AwaitPubComp;
  outbox_.emplace_back(PubRel{{id, 0, {}}});
  return RecOutcome::Released;
}

bool OutboundQueue::on_pubcomp(std::uint16_t id, PacketIds& ids) {
  auto it = find(id, Stage::AwaitPubComp);
  if (it == in_flight_.end()) return false;
  finish(it, ids);
  return true;
}

// A handle left in the outbox needs no cleaning up: lent() no longer finds it and write() skips
// it.
bool OutboundQueue::drop(std::uint64_t handle, PacketIds& ids) {
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const InFlight& f) {
    return f.handle == handle && f.stage != Stage::AwaitPubComp;
  });
  if (it == in_flight_.end()) return false;
  finish(it, ids);
  return true;
}

// Handles ascend, so the search can stop early: with 3, 5 and 8 in flight, looking for 6 ends at 5
// with null. The pointer holds only while the entry stays in flight.
const OutgoingPublish* OutboundQueue::lent(Lent l) const {
  // Sent in order: what is lent is among the newest in flight.
  for (auto it = in_flight_.rbegin(); it != in_flight_.rend() && it->handle >= l.handle; ++it) {
    if (it->handle == l.handle) {
      return it->stage == Stage::AwaitPubComp ? nullptr : &it->message;
    }
  }
  return nullptr;
}

}  // namespace vireo::mqtt
