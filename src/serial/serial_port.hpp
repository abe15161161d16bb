#pragma once

#include <boost/asio/serial_port.hpp>

#include <cstdint>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"

namespace vireo::serial {

// Opens a terminal device at this rate, 8N1, no flow control, raw: bytes
// arrive exactly as sent. Fails with IoError "Failed to open port: {why}".
Result<asio::serial_port> open_serial_port(const Executor& ex, const std::string& path,
                                           std::uint32_t baud);

// Lets other processes open the device too (clears TIOCEXCL). False on failure.
bool clear_exclusive(asio::serial_port& port);

// Bytes the device has already delivered, without waiting.
std::size_t bytes_available(asio::serial_port& port);

}  // namespace vireo::serial
