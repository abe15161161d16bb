#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"

namespace vireo::serial {

// Opens a terminal device at this rate, 8N1, no flow control, raw: bytes
// arrive exactly as sent. The descriptor is non-blocking. Fails with IoError
// "Failed to open port: {why}".
Result<asio::posix::stream_descriptor> open_serial_port(const Executor& ex, const std::string& path,
                                                        std::uint32_t baud);

// Lets other processes open the device too (clears TIOCEXCL). False on failure.
bool clear_exclusive(asio::posix::stream_descriptor& port);

}  // namespace vireo::serial
