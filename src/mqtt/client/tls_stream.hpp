#pragma once

// TLS over TCP to the broker: name lookup (abandoned on close), TCP connect,
// and a handshake that checks the broker's certificate against the host
// name or address.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <array>

#include "mqtt/client/byte_stream.hpp"
#include "net/tls_socket.hpp"

namespace vireo::mqtt {

class TlsStream final : public ByteStream {
 public:
  TlsStream(Executor ex, asio::ssl::context& tls);

  Task<Result<void, ConnectionError>> open(std::string host, std::uint16_t port) override;
  void read_some(std::span<std::uint8_t> into, Done done) override;
  // A broker that rejected our certificate (TLS 1.3 tells only after the
  // handshake) fails the first write; its alert, read then, says more.
  void write(std::span<const std::uint8_t> bytes, Done done) override;
  std::size_t write_now(std::span<const std::uint8_t> bytes, error_code& ec) override;
  void close() override;

 private:
  TlsSocket stream_;
  asio::cancellation_signal lookup_cancel_;
  std::array<std::uint8_t, 256> alert_buf_{};
  bool written_ = false;
  bool closed_ = false;
};

StreamFactory tls_streams(std::shared_ptr<asio::ssl::context> tls);

}  // namespace vireo::mqtt
