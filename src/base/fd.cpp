/*
 * Wraps the raw descriptor calls: loops that carry on after short or interrupted transfers and
 * report failures as errno values, and an owner that gives up its descriptor before closing it.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vireo {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  // release() empties the owner first, so the destructor cannot close the same number again after
  // another thread has been given it.
  return ::close(release());
}

int write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A file that takes nothing would have us spin.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int read_all(int fd, const std::function<void(std::string_view)>& take) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // The view points into buf, which the next read overwrites, so take must copy what it keeps.
    take(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

Result<std::string, int> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  std::string out;
  const int err = read_all(fd.get(), [&out](std::string_view piece) { out.append(piece); });
  if (err != 0) return err;
  return out;
}

}  // namespace vireo
