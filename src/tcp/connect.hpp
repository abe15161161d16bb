#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"

namespace vireo::tcp {

// Resolves host anew and tries every address in order; the first connection
// that succeeds wins. Fails with the text of the last attempt's error, or
// "could not resolve to any address" when the lookup found none.
// Cancellation: ends at once with a failure; a lookup still running inside
// the system resolver is left to finish on its own and its answer dropped.
Task<Result<asio::ip::tcp::socket, std::string>> connect_to(std::string host, std::uint16_t port);

}  // namespace vireo::tcp
