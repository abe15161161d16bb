#pragma once

// One MQTT connection to the broker over a byte stream: opening it (with the
// CONNECT/CONNACK exchange), a reader that frames incoming packets, and a
// single writer. Handlers only record what happened and wake the owner; the
// owner's poll turns that into session input and events.

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"
#include "mqtt/client/byte_stream.hpp"
#include "mqtt/client/client.hpp"
#include "mqtt/client/clock.hpp"
#include "mqtt/client/codec.hpp"

namespace vireo::mqtt {

class BrokerConnection : public std::enable_shared_from_this<BrokerConnection> {
 public:
  struct Written {
    OutgoingKind kind;
    std::uint16_t packet_id;
  };
  using IoEvent = std::variant<Frame, Written>;

  // `grace` bounds close_after().
  BrokerConnection(std::unique_ptr<ByteStream> stream, std::uint32_t max_incoming_packet_size,
                   std::unique_ptr<Alarm> grace);

  // Called (on the io thread) whenever something was recorded.
  void set_on_activity(std::function<void()> fn) { on_activity_ = std::move(fn); }

  // Opens the stream, sends `connect` and reads the broker's answer. The
  // owner bounds it in time. Cancellation: close() ends it with an error.
  Task<Result<ConnAck, ConnectionError>> open(std::string host, std::uint16_t port, Bytes connect);

  // Keeps one read in flight while fewer than kIoEventLimit of them wait.
  void start_reading();
  // Queues a packet for the next send(). Fails, queueing nothing, for a
  // packet the codec refuses.
  CodecResult<void> write(const Packet& packet, OutgoingKind kind, std::uint16_t packet_id);
  CodecResult<void> write(const OutgoingPublish& packet, OutgoingKind kind,
                          std::uint16_t packet_id);
  // Writes what is queued unless a write is in flight; one write carries
  // every packet queued since the last (one TLS record for many). What the
  // stream takes at once is reported in io_events() on return, without a
  // wake-up; the rest is written in the background.
  void send();
  // Writes `last` (a DISCONNECT) after a write in flight, then closes; gives
  // up at `give_up`. What was queued but not in flight is dropped.
  void close_after(Bytes last, TimePoint give_up);
  // Closes at once; outstanding operations end and are ignored.
  void close();

  std::deque<IoEvent>& io_events() { return io_events_; }
  // The first read or write failure, once every event before it was taken.
  const std::optional<ConnectionError>& failure() const { return failure_; }
  // The reason a DISCONNECT should carry when the failure was ours to report.
  std::optional<std::uint8_t> disconnect_reason() const { return disconnect_reason_; }

  static constexpr std::size_t kIoEventLimit = 32;

 private:
  enum class State { Open, Closing, Closed };

  Task<std::tuple<error_code, std::size_t>> read_once();
  Task<std::tuple<error_code, std::size_t>> write_once(std::span<const std::uint8_t> bytes);
  void on_read(const error_code& ec, std::size_t n);
  void on_written(const error_code& ec);
  template <class P>
  CodecResult<void> queue(const P& packet, OutgoingKind kind, std::uint16_t packet_id);
  void fail(ConnectionError error, std::optional<std::uint8_t> disconnect_reason = std::nullopt);
  void notify() {
    if (!on_activity_) return;
    // Called from a local: the wake-up may run the event loop at once, and
    // that may close this connection and drop the callback meanwhile.
    auto wake = std::move(on_activity_);
    wake();
    if (!on_activity_ && state_ == State::Open) on_activity_ = std::move(wake);
  }

  std::unique_ptr<ByteStream> stream_;
  std::unique_ptr<Alarm> grace_;
  Framer framer_;
  std::array<std::uint8_t, 4096> read_buf_{};
  std::deque<IoEvent> io_events_;
  // Encoded packets waiting for the next write, and the write in flight
  // (its buffer stays put until it completes); each with what it carries.
  Bytes queued_;
  std::vector<Written> queued_packets_;
  Bytes sending_;
  std::vector<Written> sending_packets_;
  std::optional<ConnectionError> failure_;
  std::optional<std::uint8_t> disconnect_reason_;
  std::function<void()> on_activity_;
  State state_ = State::Open;
  bool reading_ = false;
  bool writing_ = false;
};

}  // namespace vireo::mqtt
