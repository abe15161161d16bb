/*
 * Runs the client's side of MQTT as a state machine fed with packets and times. begin_connection()
 * yields the CONNECT and on_connack() opens the session; after that publish(), subscribe(),
 * on_packet() and on_tick() put packets into queue_, from which take_outgoing() collects them.
 * Publishes and subscriptions share the identifiers in ids_. An error from on_packet() or
 * on_tick() leaves connected_ set, so the caller has to follow it with on_connection_lost() or
 * begin_connection().
 */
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
  // The epoch is a placeholder: next_deadline() and on_tick() ignore the timer while connected_ is
  // false, and on_connack() starts it again with the real time.
  keep_alive_.start(options_.keep_alive, TimePoint{});
}

Connect Session::begin_connection() {
  // A caller that reconnects without reporting the loss still gets the cleanup before the new
  // attempt.
  if (connected_) on_connection_lost();
  Connect c;
  c.client_id = options_.client_id;
  // The narrowing cannot wrap for long intervals because the constructor capped them: 70000 s goes
  // out as 65535.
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
  // An absent property stands for the protocol's default. All limits are assigned afresh, so none
  // lingers from an earlier connection.
  window_.receive_maximum = p.receive_maximum.value_or(65535);
  window_.maximum_qos = p.maximum_qos.value_or(2);
  window_.retain_available = p.retain_available.value_or(true);
  broker_max_packet_ = p.maximum_packet_size;
  // The broker's value wins: if we asked for 50 s and it answers 30, the timer runs at 30.
  // options_ keeps 50 for the next CONNECT.
  keep_alive_.start(
      p.server_keep_alive ? std::chrono::seconds(*p.server_keep_alive) : options_.keep_alive, now);
  unconfirmed_.clear();
  queue_.on_connected(ack.session_present, ids_);
  // Without a broker session, old incoming QoS 2 identifiers mean nothing. Kept, they would make a
  // new message with a reused identifier look like a resend.
  if (!ack.session_present) {
    incoming_qos2_.clear();
    for (const auto& f : subscriptions_)
      send_subscribe(f);
  }
  pump();
  return {};
}

// incoming_qos2_ stays, because a resumed session may repeat a delivery already reported;
// on_connack() clears it if the session is gone. refused_ stays too, so it can still be taken
// after the disconnect.
void Session::on_connection_lost() {
  connected_ = false;
  keep_alive_.answered();
  unconfirmed_.clear();
  // Their SUBACKs can no longer arrive, so without this the identifiers would stay busy.
  for (auto id : pending_subacks_)
    ids_.release(id);
  pending_subacks_.clear();
  queue_.on_connection_lost();
}

Result<void, std::string> Session::publish(OutgoingPublish message, std::string_view origin) {
  auto size = publish_size(message);
  if (!size) {
    return fmt::format("cannot publish to {}: {}", message.topic.name(), size.error().text);
  }
  // The limit comes from the last accepted CONNACK and also holds while offline; before the first
  // one there is none. A packet of exactly the limit passes.
  if (broker_max_packet_ && *size > *broker_max_packet_) {
    return fmt::format("cannot publish to {}: {} bytes exceed the broker's limit of {}",
                       message.topic.name(), *size, *broker_max_packet_);
  }
  queue_.push(std::move(message), *size, origin);
  pump();
  return {};
}

void Session::subscribe(SubscribeFilter filter) {
  // A repeated filter replaces its options in place, so a reconnection requests it once.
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
  auto id = ids_.allocate();
  if (!id) return;  // every identifier busy; the filter is remembered for the next connection
  pending_subacks_.insert(*id);
  queue_.push(Subscribe{*id, {}, {filter}});
}

void Session::pump() {
  if (connected_) queue_.pump(window_, ids_, unconfirmed_);
}

Result<bool, ConnectionError> Session::on_packet(const Packet& packet, TimePoint now) {
  keep_alive_.received(now);
  if (const auto* p = std::get_if<Publish>(&packet)) {
    if (p->properties->topic_alias) {
      return ConnectionError{ConnectionError::Kind::Protocol,
                             "the broker used a topic alias although none was allowed",
                             std::nullopt};
    }
    if (p->qos == QoS::AtLeastOnce) queue_.push(PubAck{p->packet_id, 0, {}});
    // PUBREC is sent for repeats too, since the first may have been lost. If identifier 7 arrives
    // twice before its PUBREL, the calls return true, then false; after the PUBREL, 7 counts as
    // new again.
    if (p->qos == QoS::ExactlyOnce) {
      queue_.push(PubRec{{p->packet_id, 0, {}}});
      // Deliver once: a resend before PUBREL is the same message.
      return incoming_qos2_.insert(p->packet_id).second;
    }
    return true;
  }
  if (const auto* p = std::get_if<PubAck>(&packet)) {
    unconfirmed_.answered(p->packet_id);
    if (queue_.on_puback(p->packet_id, ids_)) pump();
    return true;
  }
  if (const auto* p = std::get_if<PubRec>(&packet)) {
    unconfirmed_.answered(p->packet_id);
    if (queue_.on_pubrec(p->packet_id, p->reason_code, ids_) == OutboundQueue::RecOutcome::Failed)
      pump();
    return true;
  }
  if (const auto* p = std::get_if<PubRel>(&packet)) {
    const bool known = incoming_qos2_.erase(p->packet_id) > 0;
    queue_.push(
        PubComp{{p->packet_id, known ? std::uint8_t{0} : reason::kPacketIdentifierNotFound, {}}});
    return true;
  }
  if (const auto* p = std::get_if<PubComp>(&packet)) {
    if (queue_.on_pubcomp(p->packet_id, ids_)) pump();
    return true;
  }
  if (const auto* p = std::get_if<SubAck>(&packet)) {
    // Only a pending identifier is released; a stray SUBACK could otherwise free one that a
    // publish is using.
    if (pending_subacks_.erase(p->packet_id) > 0) ids_.release(p->packet_id);
    return true;
  }
  if (const auto* p = std::get_if<UnsubAck>(&packet)) {
    if (pending_subacks_.erase(p->packet_id) > 0) ids_.release(p->packet_id);
    return true;
  }
  if (std::holds_alternative<PingResp>(packet)) {
    unconfirmed_.ping_answered();
    keep_alive_.answered();
    return true;
  }
  if (const auto* p = std::get_if<Disconnect>(&packet)) {
    // This has to happen before on_connection_lost(), which clears the record of unconfirmed
    // packets.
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

std::optional<Session::TimePoint> Session::next_deadline() const {
  if (!connected_) return std::nullopt;
  return keep_alive_.deadline();
}

Result<void, ConnectionError> Session::on_tick(TimePoint now) {
  if (!connected_) return {};
  switch (keep_alive_.tick(now, !queue_.outbox_empty())) {
    case KeepAlive::Due::Nothing:
      break;
    case KeepAlive::Due::Ping:
      queue_.push(PingReq{});
      // Recorded among the publications in sending order, so that the PINGRESP also confirms those
      // sent before the ping.
      unconfirmed_.sent_ping();
      break;
    case KeepAlive::Due::NoAnswer:
      return ConnectionError{
          ConnectionError::Kind::KeepAlive,
          fmt::format("no answer to PINGREQ within {} s", keep_alive_.interval().count()),
          std::nullopt};
  }
  return {};
}

// Turns a "packet too large" disconnect into one dropped publication. An entry without in_flight
// needs no removal from the queue and is reported directly. A newer refusal replaces one not yet
// taken.
void Session::refuse_oldest_unconfirmed() {
  auto oldest = unconfirmed_.take_oldest_publication();
  if (!oldest) return;
  // One in flight may have been answered since (a QoS 2 exchange past
  // PUBREC): it was processed, so it was not the refused one.
  if (oldest->in_flight && !queue_.drop(*oldest->in_flight, ids_)) return;
  refused_ = Refused{std::move(oldest->topic), oldest->size, oldest->origin};
}

}  // namespace vireo::mqtt
