#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vireo::mqtt {

// Why a poll of the event loop ended without an event.
struct ConnectionError {
  enum class Kind {
    Io,            // resolve, connect, read or write failed; peer closed
    Tls,           // handshake or certificate verification failed
    Timeout,       // connecting (TCP, TLS and CONNACK together) took too long
    Refused,       // CONNACK with a failure reason code
    Protocol,      // malformed or unexpected packet, packet too large
    KeepAlive,     // no PINGRESP in time
    Disconnected,  // the broker sent DISCONNECT
    Cancelled,     // the poll itself was cancelled; the connection is kept
  };
  Kind kind;
  std::string text;
  std::optional<std::uint8_t> reason_code;  // CONNACK or DISCONNECT reason

  // "Refused(NotAuthorized)", "Tls(\"...\")": the form for logs.
  std::string diagnostic() const;
};

}  // namespace vireo::mqtt
