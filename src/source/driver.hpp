#pragma once

// Runs a data-source session on a real device: opens it, reads it, waits
// for the inject queue and the time limit, shows states on the LEDs and
// publishes. The links (serial, TCP) only open and cut bytes.

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "leds/led.hpp"
#include "mqtt/client/client.hpp"
#include "mqtt/client/clock.hpp"
#include "source/session.hpp"

namespace vireo::source {

// One kind of device.
class Link {
 public:
  virtual ~Link() = default;
  // A new connection, as a non-blocking descriptor the driver owns. The
  // driver drops the last one first. Cancellation: fails (the driver then
  // ends).
  virtual Task<Result<asio::posix::stream_descriptor, Ending>> open() = 0;
  virtual Framing& framing() = 0;
  virtual const Endings& endings() const = 0;
  // The most bytes one read takes.
  virtual std::size_t read_size() const = 0;
};

// Where payloads go: the data topic (checked once, where it is made),
// QoS 1, not retained.
struct Sink {
  mqtt::ClientHandle client;
  mqtt::Topic topic;
};

// Runs the link until a publish fails (MqttError with the client's text).
// The link must outlive the task.
// Cancellation: ends promptly wherever it waits, with the link's cancelled
// error; the connection closes.
// The time limit follows `clock` (virtual in tests); pauses follow the
// steady clock.
Task<Status> drive(Link& link, Sink sink, SharedLeds leds, Receiver<std::string> inject,
                   Timing timing, std::shared_ptr<mqtt::Clock> clock = mqtt::steady_clock());

// Waits this many seconds (a count too large for the clock waits for ever).
// False when cancelled.
Task<bool> pause(std::uint64_t seconds);

}  // namespace vireo::source
