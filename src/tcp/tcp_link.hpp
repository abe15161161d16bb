#pragma once

#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "leds/led.hpp"
#include "mqtt/client/client.hpp"

namespace vireo {

// Publishes every chunk one read from the TCP peer returns (non-printable
// bytes as dots), and every text injected on tcp_inject, on the data topic
// (QoS 1). Connection trouble only leads to a pause and a new connection;
// the task ends only when a publish fails, with MqttError.
// Cancellation: ends promptly wherever it waits; the connection closes.
Task<Status> run_tcp_link(Tcp tcp, mqtt::ClientHandle client, std::string data_topic,
                          SharedLeds leds, Receiver<std::string> tcp_inject);

}  // namespace vireo
