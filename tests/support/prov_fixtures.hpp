#pragma once

// What the provisioning tests share beside tests/support: file modes, a
// closed port, and running tasks whose results have no default.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/async.hpp"
#include "support/files.hpp"
#include "support/http_service.hpp"
#include "support/run.hpp"

namespace vireo::test {

namespace fs = std::filesystem;

inline mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// test::run for results that cannot be default-constructed.
template <class T>
T run_task(asio::io_context& io, Task<T> task) {
  auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*run(io, wrap(std::move(task))));
}

// A loopback port with nothing listening on it (bound, then released).
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vireo::test
