#pragma once

// Turns the Mqtt configuration section into a connected-on-demand MQTT client
// with mutual TLS, and the two timing rules derived from the watchdog section.

#include <chrono>
#include <utility>

#include "base/async.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "mqtt/client/client.hpp"

namespace vireo {

// Whole seconds: the hardware timeout minus 10 when a watchdog section has
// one above 40, otherwise 50.
std::chrono::seconds keep_alive_for(const Mqtt& mqtt);

// Whole seconds: 50 without a watchdog section; with a hardware timeout h,
// 30 below 30, h - 10 from 30 to 50, and 50 above 50.
std::chrono::seconds max_reconnect_delay_for(const Mqtt& mqtt);

// Checks the section, reads the CA, certificate and key files (on the
// blocking pool), builds the client and queues the one subscription (QoS 0).
// Nothing is sent before the event loop is first polled.
// Cancellation: abandons the set-up; a file read under way still finishes.
Task<Result<std::pair<mqtt::ClientHandle, mqtt::EventLoop>>> create_mqtt_client(Mqtt mqtt);

}  // namespace vireo
