#pragma once

// HTTP(S) GET on the io_context, over Asio and OpenSSL: redirects followed
// (up to 10, http and https only, never from https to http), the system
// trust store with host-name or IP address checks, the proxy that curl's
// variables name (lib/proxy.hpp), no time limit of its own, no header
// beyond Host and Accept. Each request opens a connection of its own and
// closes it after. Memory is bounded whatever the server sends: a head up
// to 300 KiB (lines up to 100 KiB), chunk-size lines up to 4 KiB, a
// trailer within the head's limit.

#include <memory>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/result.hpp"

namespace vireo::http {

// "404 Not Found"; "<unknown status code>" stands in for a missing phrase.
std::string status_text(long code);

struct Error {
  enum class Where {
    Request,  // no final answer head: URL, lookup, connection, TLS, redirects
    Body,     // the body broke off after the head arrived
    Stopped,  // the awaiting coroutine was cancelled
  };
  Where where;
  std::string text;
};

struct Connection;

// An answer whose head has arrived; its body is read piece by piece.
class Reader {
 public:
  explicit Reader(std::unique_ptr<Connection> c);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  long status() const;

  // The next piece of the body as it arrives; empty once the body is
  // complete. The piece stays valid until the next call. A body with
  // neither length nor chunks ends where the server closes the connection.
  // Cancellation: ends at once with Stopped; the connection is closed.
  Task<Result<std::string_view, Error>> read_some();

 private:
  std::unique_ptr<Connection> c_;
};

// Sends the request and follows redirects until a final answer head.
// Cancellation: ends at once with Stopped and closes the connection; a name
// lookup still running is left to finish alone and its answer dropped.
Task<Result<Reader, Error>> open(std::string url);

struct Response {
  long status = 0;
  std::string body;
};

// The whole answer, whatever its status. Cancellation: as open and read_some.
Task<Result<Response, Error>> get(std::string url);

}  // namespace vireo::http
