#pragma once

// HTTP(S) GET through libcurl with its defaults: redirects followed, the
// system trust store, no time limit of its own, no added header. The calls
// block; callers run them on the blocking pool.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "lib/async.hpp"
#include "lib/result.hpp"

namespace vireo::http {

// Once per process, before any thread starts; false when the HTTP client
// could not be set up.
bool global_init();

// "404 Not Found"; "<unknown status code>" stands in for a missing phrase.
std::string status_text(long code);

struct Response {
  long status = 0;
  std::string body;
};

// Whole-body GET. The error is libcurl's description of why the request
// could not be sent or its answer not received.
Result<Response, std::string> get(const std::string& url);

// The same on the blocking pool, awaited.
Task<Result<Response, std::string>> async_get(std::string url);

// Streaming GET.
struct StreamError {
  enum class Where {
    Request,  // no response head: could not send, connect, TLS, ...
    Body,     // the body broke off after the head arrived
    Stopped,  // the stop flag was raised
    Callback  // on_chunk returned false
  };
  Where where;
  std::string text;
};

struct StreamHandlers {
  // Called once with the final status (after redirects) before any body
  // byte; returning false ends the transfer without error.
  std::function<bool(long status)> on_status;
  // Called for each piece of the body; returning false aborts (Callback).
  std::function<bool(std::string_view chunk)> on_chunk;
  // Checked while the transfer runs; raising it aborts (Stopped).
  const std::atomic<bool>* stop = nullptr;
};

// Returns the final status.
Result<long, StreamError> get_stream(const std::string& url, const StreamHandlers& handlers);

}  // namespace vireo::http
