#include "ota/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "lib/http.hpp"

namespace vireo::ota {

namespace {

class OutFile {
 public:
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd_ >= 0;
  }
  bool is_open() const { return fd_ >= 0; }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // close(2) reports late write errors (NFS, quotas); the fd is gone either way.
  bool close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int fd_ = -1;
};

bool success_status(long status) {
  return status >= 200 && status <= 299;
}

// Runs fn(stop) on the pool; cancelling the awaiting operation raises stop.
template <class Fn>
auto offload_stoppable(asio::thread_pool& pool, Fn fn) {
  using R = std::invoke_result_t<Fn&, const std::atomic<bool>&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&pool](auto handler, Fn f) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([stop](asio::cancellation_type) { stop->store(true); });
        }
        asio::any_io_executor ex =
            asio::prefer(asio::get_associated_executor(handler, pool.get_executor()),
                         asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), f = std::move(f), ex = std::move(ex), stop,
                          slot, ticket = vireo::detail::OffloadTicket()]() mutable {
          R r = f(*stop);
          // Back on the caller's executor, where the slot is emitted from.
          auto finish = [handler = std::move(handler), slot](R result) mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(result));
          };
          vireo::detail::complete_from_pool(std::move(finish), std::move(r), ex, ticket);
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace

Status download_file(const std::string& url, const std::string& path,
                     const std::atomic<bool>& stop) {
  OutFile file;
  std::string failure;  // set by a handler that refused to go on

  http::StreamHandlers handlers;
  handlers.on_status = [&](long status) {
    if (!success_status(status)) return false;
    if (!file.open(path)) {
      failure = "Failed to create temp file: " + os_error_text(errno);
      return false;
    }
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (file.write_all(chunk)) return true;
    failure = "Failed to write chunk: " + os_error_text(errno);
    return false;
  };
  handlers.stop = &stop;

  auto status = http::get_stream(url, handlers);
  if (!status) {
    const auto& e = status.error();
    switch (e.where) {
      case http::StreamError::Where::Request:
        return AgentError::general("Download failed: " + e.text);
      case http::StreamError::Where::Body:
        return AgentError::general("Download chunk failed: " + e.text);
      case http::StreamError::Where::Stopped:
        return AgentError::general("Download stopped: " + e.text);
      case http::StreamError::Where::Callback:
        return AgentError::general(failure.empty() ? e.text : failure);
    }
  }
  if (!success_status(*status)) {
    return AgentError::general("Failed to download file: HTTP " + http::status_text(*status));
  }
  if (!failure.empty()) return AgentError::general(failure);
  if (!file.is_open() && !file.open(path)) {
    return AgentError::general("Failed to create temp file: " + os_error_text(errno));
  }
  if (!file.close()) return AgentError::general("Failed to write chunk: " + os_error_text(errno));
  return Status();
}

Task<Status> async_download_file(std::string url, std::string path) {
  auto work = [url = std::move(url), path = std::move(path)](const std::atomic<bool>& stop) {
    return download_file(url, path, stop);
  };
  co_return co_await offload_stoppable(blocking_pool(), std::move(work));
}

}  // namespace vireo::ota
