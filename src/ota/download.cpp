/*
 * Streams the body of an HTTP GET into a file without holding it all in memory. The coroutine
 * alternates between reading one piece from the connection and handing it to the blocking pool, so
 * at most one write is pending and pieces land in order. Cancellation is polled between pieces and
 * once more before the close, and it ends in an error rather than a short file passing for a
 * complete one.
 */
#include "ota/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <memory>

#include "base/cancellation.hpp"
#include "base/fd.hpp"
#include "net/http/http.hpp"

namespace vireo::ota {

namespace {

class OutFile {
 public:
  // The mode counts only when the file is created, less the umask; an existing file keeps its mode
  // and loses its contents.
  bool open(const std::string& path) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd_.valid();
  }
  bool is_open() const { return fd_.valid(); }

  // 0 or the errno of the failed write.
  int write(std::string_view data) { return write_all(fd_.get(), data); }

  // close(2) reports late write errors (NFS, quotas); the fd is gone either way.
  bool close() { return fd_.close() == 0 || errno == EINTR; }

 private:
  UniqueFd fd_;
};

bool success_status(long status) {
  return status >= 200 && status <= 299;
}

AgentError stopped(const std::string& why) {
  return AgentError::general("Download stopped: " + why);
}

}  // namespace

Task<Status> async_download_file(std::string url, std::string path) {
  const auto state = co_await asio::this_coro::cancellation_state;
  auto reader = co_await http::open(std::move(url));
  if (!reader) {
    const auto& e = reader.error();
    if (e.where == http::Error::Where::Stopped) co_return stopped(e.text);
    co_return AgentError::general("Download failed: " + e.text);
  }
  const long status = reader->status();
  // Checked before the file is opened, so a 404 leaves whatever is already at path untouched.
  if (!success_status(status)) {
    co_return AgentError::general("Failed to download file: HTTP " + http::status_text(status));
  }

  // Shared with the pool's work, which runs to its end whatever happens here.
  auto file = std::make_shared<OutFile>();
  auto create = [file, path]() -> Status {
    if (file->open(path)) return {};
    return AgentError::general("Failed to create temp file: " + os_error_text(errno));
  };
  Status created = co_await offload(blocking_pool(), std::move(create));
  if (!created) co_return created;

  for (;;) {
    if (is_cancelled(state)) co_return stopped("transfer stopped");
    auto piece = co_await reader->read_some();
    if (!piece) {
      const auto& e = piece.error();
      if (e.where == http::Error::Where::Stopped) co_return stopped(e.text);
      co_return AgentError::general("Download chunk failed: " + e.text);
    }
    // An empty piece marks the end of the body. When it is the first one, the result is an empty
    // file, since the file was created before the loop.
    if (piece->empty()) break;
    // The piece stays valid until the next read, and this waits for the write.
    auto write = [file, data = *piece]() -> Status {
      const int err = file->write(data);
      if (err == 0) return {};
      return AgentError::general("Failed to write chunk: " + os_error_text(err));
    };
    Status written = co_await offload(blocking_pool(), std::move(write));
    if (!written) co_return written;
  }

  if (is_cancelled(state)) co_return stopped("transfer stopped");
  // Closed explicitly because the result of close is part of the download's result; a late error
  // gets the same text as a failed write.
  auto close = [file]() -> Status {
    if (file->close()) return {};
    return AgentError::general("Failed to write chunk: " + os_error_text(errno));
  };
  Status closed = co_await offload(blocking_pool(), std::move(close));
  co_return closed;
}

}  // namespace vireo::ota
