#include "mqtt/client/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "mqtt/client/codec.hpp"
#include "mqtt/client/reason.hpp"

namespace vireo::mqtt {

namespace {

ConnectionError protocol_error(std::string text) {
  return {ConnectionError::Kind::Protocol, std::move(text), std::nullopt};
}

std::string with_reason_string(std::string text, const PropertyBox& props) {
  if (props->reason_string) text += fmt::format(" ({})", *props->reason_string);
  return text;
}

}  // namespace

Session::Session(SessionOptions options) : options_(std::move(options)) {
  // CONNECT carries the interval in 16 bits; ping by what the broker was told.
  options_.keep_alive = std::min(options_.keep_alive, std::chrono::seconds(65535));
  keep_alive_ = options_.keep_alive;
}

Connect Session::begin_connection() {
  if (connected_) on_connection_lost();
  Connect c;
  c.client_id = options_.client_id;
  c.keep_alive = static_cast<std::uint16_t>(options_.keep_alive.count());
  c.clean_start = options_.clean_start;
  // Topic Alias Maximum stays at its default of 0: the broker may not use aliases.
  c.properties.edit().maximum_packet_size = options_.max_incoming_packet_size;
  return c;
}

Result<void, ConnectionError> Session::on_connack(const ConnAck& ack, TimePoint now) {
  if (ack.reason_code >= 0x80) {
    return ConnectionError{
        ConnectionError::Kind::Refused,
        with_reason_string(fmt::format("connection refused: {} (0x{:02X})",
                                       reason::text(ack.reason_code), ack.reason_code),
                           ack.properties),
        ack.reason_code};
  }
  const Properties& p = *ack.properties;
  connected_ = true;
  receive_maximum_ = p.receive_maximum.value_or(65535);
  broker_max_packet_ = p.maximum_packet_size;
  maximum_qos_ = p.maximum_qos.value_or(2);
  retain_available_ = p.retain_available.value_or(true);
  keep_alive_ =
      p.server_keep_alive ? std::chrono::seconds(*p.server_keep_alive) : options_.keep_alive;
  last_sent_ = now;
  last_received_ = now;
  ping_sent_.reset();
  outbox_.clear();
  unconfirmed_.clear();

  if (ack.session_present) {
    // The broker still knows our QoS 2 exchanges: finish them.
    for (const auto& f : inflight_) {
      if (f.stage == Stage::AwaitPubComp) outbox_.push_back(PubRel{{f.message.packet_id, 0, {}}});
    }
  } else {
    incoming_qos2_.clear();
    // Released QoS 2 messages were already taken over by the broker.
    for (auto it = inflight_.begin(); it != inflight_.end();) {
      if (it->stage == Stage::AwaitPubComp) {
        release_id(it->message.packet_id);
        inflight_bytes_ -= it->size;
        it = inflight_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& f : subscriptions_)
      send_subscribe(f);
  }
  pump();
  return {};
}

void Session::on_connection_lost() {
  connected_ = false;
  ping_sent_.reset();
  outbox_.clear();
  unconfirmed_.clear();
  for (auto id : pending_subacks_)
    release_id(id);
  pending_subacks_.clear();
  // Unacknowledged publishes go first on the next connection, oldest first.
  std::deque<Queued> again;
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    if (it->stage == Stage::AwaitPubComp) {
      ++it;
      continue;
    }
    it->message.dup = true;
    again.emplace_back(std::move(it->message), it->size, it->origin);
    inflight_bytes_ -= it->size;
    it = inflight_.erase(it);
  }
  waiting_.insert(waiting_.begin(), std::make_move_iterator(again.begin()),
                  std::make_move_iterator(again.end()));
}

Result<void, std::string> Session::publish(OutgoingPublish message, std::string_view origin) {
  message.dup = false;
  auto size = publish_size(message);
  if (!size) {
    return fmt::format("cannot publish to {}: {}", message.topic.name(), size.error().text);
  }
  if (broker_max_packet_ && *size > *broker_max_packet_) {
    return fmt::format("cannot publish to {}: {} bytes exceed the broker's limit of {}",
                       message.topic.name(), *size, *broker_max_packet_);
  }
  message.packet_id = 0;
  waiting_.emplace_back(std::move(message), *size, origin);
  pump();
  return {};
}

void Session::subscribe(SubscribeFilter filter) {
  auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                         [&](const SubscribeFilter& f) { return f.filter == filter.filter; });
  if (it != subscriptions_.end()) {
    *it = filter;
  } else {
    subscriptions_.push_back(filter);
  }
  if (connected_) send_subscribe(filter);
}

void Session::send_subscribe(const SubscribeFilter& filter) {
  auto id = allocate_id();
  if (!id) return;  // every identifier busy; the filter is remembered for the next connection
  pending_subacks_.insert(*id);
  outbox_.push_back(Subscribe{*id, {}, {filter}});
}

void Session::pump() {
  while (connected_ && !waiting_.empty()) {
    Queued& queued = waiting_.front();
    OutgoingPublish& head = queued.message;
    if (static_cast<std::uint8_t>(head.qos) > maximum_qos_) {
      head.qos = static_cast<QoS>(maximum_qos_);
      if (head.qos == QoS::AtMostOnce) {
        if (head.packet_id != 0) release_id(head.packet_id);
        head.packet_id = 0;
        head.dup = false;
      }
    }
    if (!retain_available_) head.retain = false;
    if (head.qos == QoS::AtMostOnce) {
      remember(Unconfirmed{false, 0, queued.size, queued.origin, head.topic});
      outbox_.push_back(std::move(head));
      waiting_.pop_front();
      continue;
    }
    // Our own window inside the broker's: what waits for an answer is kept
    // for resending, so it is what memory grows with while the broker stalls.
    if (inflight_.size() >= std::min<std::size_t>(receive_maximum_, kMaxInFlight)) return;
    if (!inflight_.empty() && inflight_bytes_ + queued.size > kMaxInFlightBytes) return;
    if (head.packet_id == 0) {
      auto id = allocate_id();
      if (!id) return;
      head.packet_id = *id;
    }
    const Stage stage = head.qos == QoS::AtLeastOnce ? Stage::AwaitPubAck : Stage::AwaitPubRec;
    remember(Unconfirmed{false, head.packet_id, queued.size, queued.origin, std::nullopt});
    outbox_.push_back(Lent{next_serial_});
    inflight_bytes_ += queued.size;
    inflight_.emplace_back(std::move(head), stage, queued.size, queued.origin, next_serial_++);
    waiting_.pop_front();
  }
}

std::optional<std::uint16_t> Session::allocate_id() {
  for (std::uint32_t n = 0; n < 65535; ++n) {
    last_id_ = static_cast<std::uint16_t>(last_id_ == 65535 ? 1 : last_id_ + 1);
    if (!ids_in_use_[last_id_]) {
      ids_in_use_[last_id_] = true;
      return last_id_;
    }
  }
  return std::nullopt;
}

void Session::release_id(std::uint16_t id) {
  ids_in_use_[id] = false;
}

void Session::finish_inflight(std::deque<InFlight>::iterator it) {
  release_id(it->message.packet_id);
  inflight_bytes_ -= it->size;
  // Answers come in order: the oldest is the common case, and cheap.
  if (it == inflight_.begin()) {
    inflight_.pop_front();
  } else {
    inflight_.erase(it);
  }
  pump();
}

std::deque<Session::InFlight>::iterator Session::find_inflight(std::uint16_t id, Stage stage) {
  return std::find_if(inflight_.begin(), inflight_.end(), [&](const InFlight& f) {
    return f.message.packet_id == id && f.stage == stage;
  });
}

Result<bool, ConnectionError> Session::on_packet(const Packet& packet, TimePoint now) {
  last_received_ = now;
  if (const auto* p = std::get_if<Publish>(&packet)) {
    if (p->properties->topic_alias) {
      return ConnectionError{ConnectionError::Kind::Protocol,
                             "the broker used a topic alias although none was allowed",
                             std::nullopt};
    }
    if (p->qos == QoS::AtLeastOnce) outbox_.push_back(PubAck{p->packet_id, 0, {}});
    if (p->qos == QoS::ExactlyOnce) {
      outbox_.push_back(PubRec{{p->packet_id, 0, {}}});
      // Deliver once: a resend before PUBREL is the same message.
      return incoming_qos2_.insert(p->packet_id).second;
    }
    return true;
  }
  if (const auto* p = std::get_if<PubAck>(&packet)) {
    confirm_through(false, p->packet_id);
    auto it = find_inflight(p->packet_id, Stage::AwaitPubAck);
    if (it != inflight_.end()) finish_inflight(it);
    return true;
  }
  if (const auto* p = std::get_if<PubRec>(&packet)) {
    confirm_through(false, p->packet_id);
    auto it = find_inflight(p->packet_id, Stage::AwaitPubRec);
    if (it == inflight_.end()) {
      outbox_.push_back(PubRel{{p->packet_id, reason::kPacketIdentifierNotFound, {}}});
    } else if (p->reason_code >= 0x80) {
      finish_inflight(it);
    } else {
      it->stage = Stage::AwaitPubComp;
      outbox_.push_back(PubRel{{p->packet_id, 0, {}}});
    }
    return true;
  }
  if (const auto* p = std::get_if<PubRel>(&packet)) {
    const bool known = incoming_qos2_.erase(p->packet_id) > 0;
    outbox_.push_back(
        PubComp{{p->packet_id, known ? std::uint8_t{0} : reason::kPacketIdentifierNotFound, {}}});
    return true;
  }
  if (const auto* p = std::get_if<PubComp>(&packet)) {
    auto it = find_inflight(p->packet_id, Stage::AwaitPubComp);
    if (it != inflight_.end()) finish_inflight(it);
    return true;
  }
  if (const auto* p = std::get_if<SubAck>(&packet)) {
    if (pending_subacks_.erase(p->packet_id) > 0) release_id(p->packet_id);
    return true;
  }
  if (const auto* p = std::get_if<UnsubAck>(&packet)) {
    if (pending_subacks_.erase(p->packet_id) > 0) release_id(p->packet_id);
    return true;
  }
  if (std::holds_alternative<PingResp>(packet)) {
    confirm_through(true, 0);
    ping_sent_.reset();
    return true;
  }
  if (const auto* p = std::get_if<Disconnect>(&packet)) {
    if (p->reason_code == reason::kPacketTooLarge) refuse_oldest_unconfirmed();
    return ConnectionError{
        ConnectionError::Kind::Disconnected,
        with_reason_string(fmt::format("the broker disconnected: {} (0x{:02X})",
                                       reason::text(p->reason_code), p->reason_code),
                           p->properties),
        p->reason_code};
  }
  return protocol_error(fmt::format("unexpected {} from the broker", packet_name(packet)));
}

std::vector<Packet> Session::take_outgoing(TimePoint now) {
  std::vector<Packet> out;
  auto add = [&](const auto& packet) {
    if constexpr (std::is_same_v<std::decay_t<decltype(packet)>, OutgoingPublish>) {
      out.emplace_back(as_publish(packet));
    } else {
      out.emplace_back(packet);
    }
  };
  write_outgoing(now, add);
  return out;
}

const OutgoingPublish* Session::lent(Lent l) const {
  // Sent in order: what is lent is among the newest in flight.
  for (auto it = inflight_.rbegin(); it != inflight_.rend(); ++it) {
    if (it->serial == l.serial) {
      return it->stage == Stage::AwaitPubComp ? nullptr : &it->message;
    }
    if (it->serial < l.serial) break;
  }
  return nullptr;
}

std::optional<Session::TimePoint> Session::next_deadline() const {
  if (!connected_ || keep_alive_.count() == 0) return std::nullopt;
  if (ping_sent_) return std::max(*ping_sent_, last_received_) + keep_alive_;
  return std::min(last_sent_, last_received_) + keep_alive_;
}

Result<void, ConnectionError> Session::on_tick(TimePoint now) {
  if (!connected_ || keep_alive_.count() == 0) return {};
  if (ping_sent_) {
    if (now >= std::max(*ping_sent_, last_received_) + keep_alive_) {
      return ConnectionError{ConnectionError::Kind::KeepAlive,
                             fmt::format("no answer to PINGREQ within {} s", keep_alive_.count()),
                             std::nullopt};
    }
    return {};
  }
  // A broker that takes our packets but says nothing may be gone (a
  // half-open connection): ask it, however busy the sending side is.
  const bool quiet_broker = now >= last_received_ + keep_alive_;
  const bool quiet_client = now >= last_sent_ + keep_alive_ && outbox_.empty();
  if (quiet_broker || quiet_client) {
    outbox_.push_back(PingReq{});
    remember(Unconfirmed{true, 0, 0, {}, std::nullopt});
    ping_sent_ = now;
  }
  return {};
}

void Session::remember(Unconfirmed sent) {
  // Only a broker that answers nothing lets this grow; past the limit the
  // oldest entries were almost surely processed.
  constexpr std::size_t kLimit = 4096;
  if (unconfirmed_.size() >= kLimit) unconfirmed_.pop_front();
  unconfirmed_.push_back(std::move(sent));
}

void Session::confirm_through(bool ping, std::uint16_t packet_id) {
  auto it = std::find_if(unconfirmed_.begin(), unconfirmed_.end(), [&](const Unconfirmed& u) {
    return u.ping == ping && (ping || u.packet_id == packet_id);
  });
  if (it == unconfirmed_.end()) return;
  // Usually the oldest: popping is cheaper than erasing a range.
  for (auto n = it - unconfirmed_.begin() + 1; n > 0; --n)
    unconfirmed_.pop_front();
}

void Session::refuse_oldest_unconfirmed() {
  if (unconfirmed_.empty() || unconfirmed_.front().ping) return;
  Unconfirmed oldest = std::move(unconfirmed_.front());
  unconfirmed_.pop_front();
  if (oldest.packet_id == 0) {
    refused_ = Refused{std::move(*oldest.topic), oldest.size, oldest.origin};
    return;
  }
  auto it = std::find_if(inflight_.begin(), inflight_.end(), [&](const InFlight& f) {
    return f.message.packet_id == oldest.packet_id && f.stage != Stage::AwaitPubComp;
  });
  if (it == inflight_.end()) return;
  refused_ = Refused{std::move(it->message.topic), oldest.size, oldest.origin};
  release_id(oldest.packet_id);
  inflight_bytes_ -= it->size;
  inflight_.erase(it);
}

}  // namespace vireo::mqtt
