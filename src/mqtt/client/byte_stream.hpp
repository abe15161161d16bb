#pragma once

// The bytes under an MQTT connection, behind a small interface: TLS over TCP
// in the product (tls_stream.hpp), a scripted peer in tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/result.hpp"
#include "mqtt/client/connection_error.hpp"

namespace vireo::mqtt {

class ByteStream {
 public:
  using Done = std::function<void(const error_code&, std::size_t)>;

  virtual ~ByteStream() = default;

  // Everything below MQTT (name lookup, TCP, TLS) up to where CONNECT can
  // be sent. Cancellation: close() ends it with an error.
  virtual Task<Result<void, ConnectionError>> open(std::string host, std::uint16_t port) = 0;
  // At most one of each in flight; `into` and `bytes` stay put until `done`
  // runs. write sends every byte. close() ends both with an error.
  virtual void read_some(std::span<std::uint8_t> into, Done done) = 0;
  virtual void write(std::span<const std::uint8_t> bytes, Done done) = 0;
  // Writes what the stream takes at once, with no write in flight: the
  // bytes taken (the rest goes with write()), or the error in `ec`. A
  // stream that cannot write without waiting takes nothing.
  virtual std::size_t write_now(std::span<const std::uint8_t> bytes, error_code& ec) {
    (void)bytes;
    ec.clear();
    return 0;
  }
  virtual void close() = 0;
};

using StreamFactory = std::function<std::unique_ptr<ByteStream>(Executor)>;

// The connection error for a failed read or write while doing `what`.
ConnectionError stream_error(const error_code& ec, std::string_view what);

}  // namespace vireo::mqtt
