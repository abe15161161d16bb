/*
 * Turns a host and port into a connected socket, or into the text of what went wrong, by one
 * lookup followed by one connection attempt after another.
 */
#include "tcp/connect.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/error.hpp"
#include "net/lookup.hpp"

namespace vireo::tcp {

namespace {

using asio::ip::tcp;

std::string error_text(const error_code& ec) {
  return os_error_text(std::error_code(ec));
}

}  // namespace

Task<Result<tcp::socket, std::string>> connect_to(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto [lookup_ec, found] = co_await async_lookup(ex, std::move(host), std::to_string(port),
                                                  tcp::resolver::numeric_service, use_nothrow);
  if (lookup_ec == asio::error::operation_aborted) co_return std::string("name lookup abandoned");
  if (lookup_ec) co_return error_text(lookup_ec);
  // Past this check the loop runs at least once, so last holds a real connect error when it is
  // reported.
  if (found.empty()) co_return std::string("could not resolve to any address");

  tcp::socket socket(ex);
  error_code last;
  for (const auto& entry : found) {
    // A failed attempt leaves the socket open; closing it lets async_connect reopen it for the
    // next address's protocol, IPv4 or IPv6.
    socket.close(last);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), use_nothrow);
    if (!ec) co_return std::move(socket);
    last = ec;
    // Without this, a cancelled connect would move on to the next address.
    if (ec == asio::error::operation_aborted) break;
  }
  co_return error_text(last);
}

}  // namespace vireo::tcp
