#include "ota/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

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

bool stop_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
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
    if (stop_requested(state)) co_return stopped("transfer stopped");
    auto piece = co_await reader->read_some();
    if (!piece) {
      const auto& e = piece.error();
      if (e.where == http::Error::Where::Stopped) co_return stopped(e.text);
      co_return AgentError::general("Download chunk failed: " + e.text);
    }
    if (piece->empty()) break;
    // The piece stays valid until the next read, and this waits for the write.
    auto write = [file, data = *piece]() -> Status {
      if (file->write_all(data)) return {};
      return AgentError::general("Failed to write chunk: " + os_error_text(errno));
    };
    Status written = co_await offload(blocking_pool(), std::move(write));
    if (!written) co_return written;
  }

  if (stop_requested(state)) co_return stopped("transfer stopped");
  auto close = [file]() -> Status {
    if (file->close()) return {};
    return AgentError::general("Failed to write chunk: " + os_error_text(errno));
  };
  Status closed = co_await offload(blocking_pool(), std::move(close));
  co_return closed;
}

}  // namespace vireo::ota
