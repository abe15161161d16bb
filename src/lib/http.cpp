#include "lib/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include <cstring>
#include <memory>
#include <mutex>

namespace vireo::http {

namespace {

std::string_view reason_phrase(long code) {
  constexpr std::string_view kUnknown = "<unknown status code>";
  switch (code) {
    // Codes of the registry that Beast lacks.
    case 103:
      return "Early Hints";
    case 418:
      return "I'm a teapot";
    case 425:
      return "Too Early";
    // Beast names these vendor codes, which no standard defines.
    case 444:
    case 499:
    case 599:
      return kUnknown;
    default:
      break;
  }
  if (code < 100 || code > 999) return kUnknown;
  namespace bh = boost::beast::http;
  const auto phrase = bh::obsolete_reason(static_cast<bh::status>(code));
  if (phrase == "<unknown-status>") return kUnknown;
  return {phrase.data(), phrase.size()};
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// While a stop flag is watched, waits for the network are cut into slices of
// this length so a raised flag is seen promptly even when nothing arrives.
constexpr int kStopSliceMs = 50;

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const StreamHandlers* handlers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool location_seen = false;  // in the current header block
  bool status_reported = false;
  bool status_refused = false;
  bool chunk_refused = false;
  long status = 0;

  // False when on_status ends the transfer.
  bool report_status() {
    if (status_reported) return !status_refused;
    status_reported = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (handlers->on_status && !handlers->on_status(status)) status_refused = true;
    return !status_refused;
  }

  bool stop_raised() const { return handlers->stop && handlers->stop->load(); }
};

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() &&
         strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (t.status_reported) return n;  // trailers
  if (starts_with_nocase(line, "HTTP/")) {
    t.location_seen = false;
  } else if (starts_with_nocase(line, "location:")) {
    t.location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers and redirects that will be followed are not final; a
    // 3xx with a Location is reported at its body or at the end instead.
    const bool interim = code >= 100 && code < 200;
    const bool redirect = code >= 300 && code < 400 && t.location_seen;
    if (!interim && !redirect && !t.report_status()) return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.report_status()) return 0;
  if (t.handlers->on_chunk && !t.handlers->on_chunk(std::string_view(data, n))) {
    t.chunk_refused = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop_raised() ? 1 : 0;
}

// Drives the transfer through a multi handle: libcurl's own loop calls the
// progress function only about once a second while the peer is silent.
CURLcode perform(CURL* h, Transfer& t) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return curl_easy_perform(h);
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    if (t.stop_raised()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const int wait_ms = t.handlers->stop ? kStopSliceMs : 1000;
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  return rc;
}

}  // namespace

bool global_init() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

std::string status_text(long code) {
  return fmt::format("{} {}", code, reason_phrase(code));
}

Result<long, StreamError> get_stream(const std::string& url, const StreamHandlers& handlers) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle)
    return StreamError{StreamError::Where::Request, curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
  Transfer t;
  t.handle = handle.get();
  t.handlers = &handlers;

  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  // Worker threads must never see SIGALRM or SIGPIPE from libcurl.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = perform(h, t);
  if (rc == CURLE_OK) {
    // An empty body never reached on_body.
    t.report_status();
    return t.status;
  }
  if (t.status_refused) return t.status;
  std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(rc);
  if (t.chunk_refused) return StreamError{StreamError::Where::Callback, std::move(text)};
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.stop_raised()) {
    return StreamError{StreamError::Where::Stopped, "transfer stopped"};
  }
  const auto where = t.status_reported ? StreamError::Where::Body : StreamError::Where::Request;
  return StreamError{where, std::move(text)};
}

Result<Response, std::string> get(const std::string& url) {
  Response response;
  StreamHandlers handlers;
  handlers.on_chunk = [&response](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  auto status = get_stream(url, handlers);
  if (!status) return std::move(status).error().text;
  response.status = *status;
  return response;
}

Task<Result<Response, std::string>> async_get(std::string url) {
  auto work = [url = std::move(url)] { return get(url); };
  co_return co_await offload(blocking_pool(), std::move(work));
}

}  // namespace vireo::http
