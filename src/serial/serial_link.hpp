#pragma once

#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "leds/led.hpp"
#include "mqtt/client/client.hpp"

namespace vireo {

// Publishes every line the serial device sends, and every text injected on
// serial_inject, on the data topic (QoS 1). Device trouble only leads to a
// pause and a new attempt; the task ends only when a publish fails, with
// MqttError. Cancellation: ends promptly wherever it waits; the port closes.
Task<Status> run_serial_link(Serial serial, mqtt::ClientHandle client, std::string data_topic,
                             SharedLeds leds, Receiver<std::string> serial_inject);

}  // namespace vireo
