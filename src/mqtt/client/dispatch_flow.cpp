// Read and dispatch flow: what the connection recorded becomes session
// input and events, at most kReadyLimit ahead of the caller.

#include "base/log.hpp"
#include "mqtt/client/event_loop_impl.hpp"
#include "mqtt/client/reason.hpp"

namespace vireo::mqtt {

namespace {

constexpr std::string_view kTarget = "vireo::mqtt";

// Events decoded ahead of the caller; more wait in the connection.
constexpr std::size_t kReadyLimit = 16;

void warn_refused_subscriptions(const Packet& packet) {
  const auto* ack = std::get_if<SubAck>(&packet);
  if (!ack) return;
  for (auto code : ack->reason_codes) {
    if (code >= 0x80)
      LOG_WARN(kTarget, "The broker refused a subscription: {}", reason::text(code));
  }
}

}  // namespace

bool EventLoopImpl::dispatch(TimePoint now) {
  auto& arrived = connection_->io_events();
  while (!arrived.empty() && ready_.size() < kReadyLimit) {
    auto h = std::move(arrived.front());
    arrived.pop_front();
    if (auto* w = std::get_if<BrokerConnection::Written>(&h)) {
      emit(Event(Outgoing{w->kind, w->packet_id}));
    } else if (!deliver(std::get<Frame>(h), now)) {
      return false;
    }
  }
  connection_->start_reading();
  // A read or write failure counts once everything before it was taken.
  if (arrived.empty() && connection_->failure()) {
    fail(*connection_->failure(), connection_->disconnect_reason());
    return false;
  }
  return true;
}

bool EventLoopImpl::deliver(const Frame& frame, TimePoint now) {
  auto packet = decode(frame.first_byte, frame.body);
  if (!packet) {
    const std::uint8_t reason = packet.error().reason_code;
    fail(ConnectionError{ConnectionError::Kind::Protocol, packet.error().text, {}}, reason);
    return false;
  }
  auto report = session_.on_packet(*packet, now);
  if (auto refused = session_.take_refused()) {
    LOG_ERROR(refused->origin,
              "Dropping a publication of {} bytes to {}: the broker refused it as too large",
              refused->size, refused->topic.name());
  }
  if (!report) {
    const bool ours = report.error().kind == ConnectionError::Kind::Protocol;
    fail(std::move(report).error(),
         ours ? std::optional<std::uint8_t>(reason::kProtocolError) : std::nullopt);
    return false;
  }
  warn_refused_subscriptions(*packet);
  if (*report) emit(Event(Incoming{std::move(*packet)}));
  return true;
}

}  // namespace vireo::mqtt
