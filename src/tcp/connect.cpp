#include "tcp/connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/error.hpp"

namespace vireo::tcp {

namespace {

using asio::ip::tcp;

struct Lookup {
  error_code ec;
  tcp::resolver::results_type results;
};

// Runs detached: the system resolver cannot be interrupted, so a cancelled
// caller stops waiting for it instead.
Task<void> lookup(std::string host, std::string service, Sender<Lookup> reply) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service, use_nothrow);
  co_await reply.send(Lookup{ec, std::move(results)});
}

std::string error_text(const error_code& ec) {
  return os_error_text(std::error_code(ec));
}

}  // namespace

Task<Result<tcp::socket, std::string>> connect_to(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto [reply, answer] = make_channel<Lookup>(ex, 1);
  asio::co_spawn(ex, lookup(std::move(host), std::to_string(port), std::move(reply)),
                 asio::detached);
  auto found = co_await answer.receive();
  if (!found) co_return std::string("name lookup abandoned");
  if (found->ec) co_return error_text(found->ec);
  if (found->results.empty()) co_return std::string("could not resolve to any address");

  tcp::socket socket(ex);
  error_code last;
  for (const auto& entry : found->results) {
    socket.close(last);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), use_nothrow);
    if (!ec) co_return std::move(socket);
    last = ec;
    if (ec == asio::error::operation_aborted) break;
  }
  co_return error_text(last);
}

}  // namespace vireo::tcp
