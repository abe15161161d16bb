// Write flow: requests leave the queue only while the session can take them
// (Receive Maximum), and what the session has to send goes onto the wire.

#include <boost/asio/bind_cancellation_slot.hpp>

#include "base/log.hpp"
#include "mqtt/client/event_loop_impl.hpp"

namespace vireo::mqtt {

namespace {

constexpr std::string_view kTarget = "vireo::mqtt";

// The notification for a packet once it is written.
struct Describe {
  // The generic overload below takes whatever has none of its own here, so a new packet type that
  // the session sends needs an overload, or it is announced as a DISCONNECT.
  Outgoing operator()(const OutgoingPublish& x) const {
    return {OutgoingKind::Publish, x.packet_id};
  }
  Outgoing operator()(const PubAck& x) const { return {OutgoingKind::PubAck, x.packet_id}; }
  Outgoing operator()(const PubRec& x) const { return {OutgoingKind::PubRec, x.packet_id}; }
  Outgoing operator()(const PubRel& x) const { return {OutgoingKind::PubRel, x.packet_id}; }
  Outgoing operator()(const PubComp& x) const { return {OutgoingKind::PubComp, x.packet_id}; }
  Outgoing operator()(const Subscribe& x) const { return {OutgoingKind::Subscribe, x.packet_id}; }
  Outgoing operator()(const Unsubscribe& x) const {
    return {OutgoingKind::Unsubscribe, x.packet_id};
  }
  Outgoing operator()(const PingReq&) const { return {OutgoingKind::PingReq, 0}; }
  Outgoing operator()(const Connect&) const { return {OutgoingKind::Connect, 0}; }
  // The session sends nothing else but DISCONNECT.
  Outgoing operator()(const auto&) const { return {OutgoingKind::Disconnect, 0}; }
};

Outgoing describe(const Packet& packet) {
  return std::visit(Describe{}, packet);
}
// This overload and that of name_of() let the one generic lambda in flush() take a bare
// publication as well as the Packet variant.
Outgoing describe(const OutgoingPublish& packet) {
  return Describe{}(packet);
}
std::string_view name_of(const Packet& packet) {
  return packet_name(packet);
}
std::string_view name_of(const OutgoingPublish&) {
  return "PUBLISH";
}

}  // namespace

// A publication the session refuses is logged under its origin and dropped. The caller learns
// nothing of it, so the rest of a batch still goes through.
void EventLoopImpl::queue_publish(Topic topic, QoS qos, bool retain, std::string payload,
                                  std::string_view origin) {
  OutgoingPublish message{std::move(topic), qos, retain, false, 0, std::move(payload)};
  if (auto queued = session_.publish(std::move(message), origin); !queued) {
    LOG_ERROR(origin, "Dropping a publication: {}", queued.error());
  }
}

void EventLoopImpl::take_requests() {
  if (!requests_) return;
  // Readiness is asked once per request, not per message: a batch of 5 payloads passes on one
  // check and all 5 go to the session. What is not taken stays in the queue.
  while (session_.ready_for_requests()) {
    auto request = requests_.try_receive();
    if (!request) return;
    if (auto* p = std::get_if<PublishRequest>(&*request)) {
      queue_publish(std::move(p->topic), p->qos, p->retain, std::move(p->payload), p->origin);
    } else if (auto* batch = std::get_if<PublishBatchRequest>(&*request)) {
      for (auto& payload : batch->payloads)
        queue_publish(batch->topic, batch->qos, batch->retain, std::move(payload), batch->origin);
    } else {
      // Only a SubscribeRequest may be left here: std::get throws for anything else, so a new
      // request type needs a branch of its own above.
      session_.subscribe(std::get<SubscribeRequest>(*request).filter);
    }
  }
}

void EventLoopImpl::flush(TimePoint now) {
  session_.write_outgoing(now, [&](const auto& packet) {
    const Outgoing what = describe(packet);
    auto written = connection_->write(packet, what.kind, what.packet_id);
    // A packet that cannot be written is only logged; the callback returns normally and reports
    // nothing back to the session.
    if (!written) {
      LOG_ERROR(kTarget, "Cannot send {}: {}", name_of(packet), written.error().text);
    }
  });
  // Called once after all packets are written, not once per packet, and also when nothing was
  // written.
  connection_->send();
}

void EventLoopImpl::arm_request_wait() {
  if (request_wait_armed_ || !requests_ || requests_.ended()) return;
  request_wait_armed_ = true;
  // Weak, so that a pending wait does not keep the loop alive.
  std::weak_ptr<EventLoopImpl> weak = shared_from_this();
  auto on_ready = [weak](error_code) {
    if (auto self = weak.lock()) {
      // Cleared whatever the error code says, so a cancelled wait can be armed again too. The
      // handler takes no request itself, it only rings.
      self->request_wait_armed_ = false;
      self->doorbell_.ring_now();
    }
  };
  requests_.channel().async_wait_ready(
      asio::bind_cancellation_slot(request_wait_cancel_.slot(), std::move(on_ready)));
}

}  // namespace vireo::mqtt
