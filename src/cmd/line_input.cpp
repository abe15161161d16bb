#include "cmd/line_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vireo::cmd {

namespace {

constexpr std::size_t kChunk = 8192;

// Our own open file description where possible: the io_context switches the
// descriptor to non-blocking mode, which must not leak to a shared terminal
// or pipe (the shell would see it after we end).
int own_descriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISFIFO(st.st_mode) || ::isatty(fd) == 1) {
    const std::string path = fmt::format("/proc/self/fd/{}", fd);
    // O_NONBLOCK: opening a pipe whose writer is gone must not wait for one.
    const int own = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (own >= 0) return own;
  }
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

struct Chunk {
  std::string data;
  int error = 0;
};

}  // namespace

LineInput::LineInput(const Executor& ex, int fd) {
  const int own = own_descriptor(fd);
  if (own < 0) {
    ended_ = true;
    return;
  }
  asio::posix::stream_descriptor stream(ex);
  error_code ec;
  stream.assign(own, ec);
  if (!ec) {
    stream_.emplace(std::move(stream));
  } else {
    // epoll refuses regular files and /dev/null.
    const int flags = ::fcntl(own, F_GETFL);
    if (flags >= 0) ::fcntl(own, F_SETFL, flags & ~O_NONBLOCK);
    file_fd_ = own;
  }
}

LineInput::~LineInput() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

Task<std::optional<std::string>> LineInput::next_line() {
  for (;;) {
    const std::size_t lf = buf_.find('\n', scan_);
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      scan_ = 0;
      if (!utf8::is_valid(line)) co_return std::nullopt;
      co_return line;
    }
    scan_ = buf_.size();
    if (!ended_) {
      const bool more = co_await read_more();
      ended_ = !more;
    }
    if (ended_) {
      if (buf_.empty()) co_return std::nullopt;
      std::string line = std::exchange(buf_, std::string());
      scan_ = 0;
      if (!utf8::is_valid(line)) co_return std::nullopt;
      co_return line;
    }
  }
}

Task<bool> LineInput::read_more() {
  if (stream_) {
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(chunk_), use_nothrow);
    if (ec == asio::error::operation_aborted) {
      // Cancelled: half a line typed so far is no command.
      buf_.clear();
      co_return false;
    }
    buf_.append(chunk_.data(), n);
    co_return !ec && n > 0;
  }
  if (file_fd_ < 0) co_return false;
  auto read_chunk = [fd = file_fd_]() {
    Chunk c;
    c.data.resize(kChunk);
    ssize_t n = -1;
    do {
      n = ::read(fd, c.data.data(), c.data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      c.error = errno;
      n = 0;
    }
    c.data.resize(static_cast<std::size_t>(n));
    return c;
  };
  Chunk c = co_await offload(blocking_pool(), std::move(read_chunk));
  buf_.append(c.data);
  co_return c.error == 0 && !c.data.empty();
}

}  // namespace vireo::cmd
