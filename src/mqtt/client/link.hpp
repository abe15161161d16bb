#pragma once

// One TLS connection to the broker: opening it (with the CONNECT/CONNACK
// exchange), a reader that frames incoming packets, and a single writer.
// Handlers only record what happened and wake the owner; the owner's poll
// turns that into session input and events.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lib/async.hpp"
#include "lib/result.hpp"
#include "mqtt/client/client.hpp"
#include "mqtt/client/codec.hpp"

namespace vireo::mqtt {

class Link : public std::enable_shared_from_this<Link> {
 public:
  struct Written {
    OutgoingKind kind;
    std::uint16_t packet_id;
  };
  using Happening = std::variant<Frame, Written>;

  Link(Executor ex, asio::ssl::context& tls, std::uint32_t max_incoming_packet_size);

  // Called (on the io thread) whenever something was recorded.
  void set_on_activity(std::function<void()> fn) { on_activity_ = std::move(fn); }

  // TCP, TLS (broker certificate checked against the host name or address)
  // and the CONNECT/CONNACK exchange, all within `limit`. Cancellation:
  // close() ends it with an error.
  Task<Result<ConnAck, ConnectionError>> open(std::string host, std::uint16_t port, Bytes connect,
                                              std::chrono::milliseconds limit);

  // Keeps one read in flight while fewer than `limit` happenings wait.
  void start_reading();
  // Queues bytes; one write is in flight at a time.
  void write(Bytes bytes, OutgoingKind kind, std::uint16_t packet_id);
  // Writes `last` (a DISCONNECT) after what is queued, then closes; gives
  // up after a second.
  void close_after(Bytes last);
  // Closes at once; outstanding operations end and are ignored.
  void close();

  std::deque<Happening>& happenings() { return happened_; }
  // The first read or write failure, once every happening before it was taken.
  const std::optional<ConnectionError>& failure() const { return failure_; }
  // The reason a DISCONNECT should carry when the failure was ours to report.
  std::optional<std::uint8_t> disconnect_reason() const { return disconnect_reason_; }

  static constexpr std::size_t kHappeningLimit = 32;

 private:
  void write_next();
  void fail(ConnectionError error, std::optional<std::uint8_t> disconnect_reason = std::nullopt);
  void notify() {
    if (on_activity_) on_activity_();
  }
  ConnectionError stream_error(const error_code& ec, std::string_view what) const;

  struct Pending {
    Bytes bytes;
    OutgoingKind kind;
    std::uint16_t packet_id;
  };

  asio::cancellation_signal lookup_cancel_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  asio::steady_timer timer_;  // the opening limit, later the closing grace
  Framer framer_;
  std::array<std::uint8_t, 4096> read_buf_{};
  std::deque<Happening> happened_;
  std::deque<Pending> writes_;
  std::optional<ConnectionError> failure_;
  std::optional<std::uint8_t> disconnect_reason_;
  std::function<void()> on_activity_;
  std::string host_;
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool timed_out_ = false;
};

}  // namespace vireo::mqtt
