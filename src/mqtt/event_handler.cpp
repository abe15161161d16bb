/*
 * Sorts events into those that need at most a debug line and incoming publications, which go to
 * the RPC handler. settle_routine_event() never waits, so it can also be called from inside a
 * poll; handle_mqtt_event() calls it first and goes on only when it returns false.
 */
#include "mqtt/event_handler.hpp"

#include "base/log.hpp"
#include "rpc/dispatcher.hpp"

namespace vireo {

bool settle_routine_event(const mqtt::Event& event) {
  if (const auto* out = std::get_if<mqtt::Outgoing>(&event)) {
    if (out->kind == mqtt::OutgoingKind::Publish) {
      LOG_DEBUG("vireo::mqtt", "Publish successful for message ID {}", out->packet_id);
    }
    return true;
  }
  const auto& packet = std::get<mqtt::Incoming>(event).packet;
  if (const auto* ack = std::get_if<mqtt::PubAck>(&packet)) {
    LOG_DEBUG("vireo::mqtt", "Received PUBACK for message ID {}", ack->packet_id);
    return true;
  }
  return !std::holds_alternative<mqtt::Publish>(packet);
}

Task<Status> handle_mqtt_event(mqtt::Event event, mqtt::ClientHandle client,
                               std::shared_ptr<const Mqtt> mqtt) {
  if (settle_routine_event(event)) co_return Status();
  // Both std::get calls rely on the false above, which leaves only an incoming PUBLISH.
  auto& publish = std::get<mqtt::Publish>(std::get<mqtt::Incoming>(event).packet);
  co_return co_await rpc::handle_rpc_message(std::move(publish.topic), std::move(publish.payload),
                                             std::move(client), std::move(mqtt));
}

}  // namespace vireo
