#pragma once

// The MQTT connection task: drives the event loop, hands events to the
// handler, paces reconnection, publishes injected requests and feeds the
// hardware watchdog.

#include <chrono>
#include <memory>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "leds/led.hpp"
#include "mqtt/client/client.hpp"

namespace vireo {

// The pause after a connection error: starts at 5 s, doubles after each
// error up to a maximum, and starts over after any event.
class ReconnectDelay {
 public:
  static constexpr std::chrono::seconds kInitial{5};

  explicit ReconnectDelay(std::chrono::seconds maximum) : maximum_(maximum) {}

  // The pause to take now; the next one is twice as long, within the maximum.
  std::chrono::seconds after_error();
  void reset() { current_ = kInitial; }

 private:
  std::chrono::seconds maximum_;
  std::chrono::seconds current_ = kInitial;
};

// A refusal in the broker's CONNACK that still counts as a good event for
// the watchdog (bad user name or password, not authorized).
bool is_recoverable_refusal(const mqtt::ConnectionError& error);

// Returns only with an error (missing topics, an injected text that could
// not be published); ends the process with 101 when the watchdog's event
// timeout runs out. Cancellation (the rule of base/cancellation.hpp):
// the running poll, sleep or handler is cancelled and the task ends.
Task<Status> run_mqtt_connection(mqtt::EventLoop event_loop, mqtt::ClientHandle client,
                                 std::shared_ptr<const Mqtt> mqtt, SharedLeds leds,
                                 Receiver<std::string> rpc_inject);

}  // namespace vireo
