#pragma once

#include <memory>

#include "base/async.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "mqtt/client/client.hpp"

namespace vireo {

// Whether an event needs no more than its debug line (everything but an
// incoming PUBLISH); if so, writes that line.
bool settle_routine_event(const mqtt::Event& event);

// One event of the MQTT event loop: acknowledgements are logged, every
// incoming PUBLISH is handled as a JSON-RPC request and answered on the data
// topic. Fails only when a response cannot be written or published.
// Cancellation: a running procedure is cancelled; nothing is published.
Task<Status> handle_mqtt_event(mqtt::Event event, mqtt::ClientHandle client,
                               std::shared_ptr<const Mqtt> mqtt);

}  // namespace vireo
