#include "mqtt/event_handler.hpp"

#include "lib/log.hpp"
#include "rpc/dispatcher.hpp"

namespace vireo {

Task<Status> handle_mqtt_event(mqtt::Event event, mqtt::ClientHandle client,
                               std::shared_ptr<const Mqtt> mqtt) {
  if (const auto* out = std::get_if<mqtt::Outgoing>(&event)) {
    if (out->kind == mqtt::OutgoingKind::Publish) {
      LOG_DEBUG("vireo::mqtt", "Publish successful for message ID {}", out->packet_id);
    }
    co_return Status();
  }
  auto& packet = std::get<mqtt::Incoming>(event).packet;
  if (const auto* ack = std::get_if<mqtt::PubAck>(&packet)) {
    LOG_DEBUG("vireo::mqtt", "Received PUBACK for message ID {}", ack->packet_id);
    co_return Status();
  }
  if (auto* publish = std::get_if<mqtt::Publish>(&packet)) {
    co_return co_await rpc::handle_rpc_message(
        std::move(publish->topic), std::move(publish->payload), std::move(client), std::move(mqtt));
  }
  co_return Status();
}

}  // namespace vireo
