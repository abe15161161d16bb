/*
 * Plays the service manager's side of the notification protocol: it binds a datagram socket, names
 * it in NOTIFY_SOCKET and reads back what the code under test sends. The fixture uses a socket in
 * the file system, and the last test one in the abstract namespace. Watchdog times are passed in
 * as values, so nothing here sleeps.
 */
#include "base/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vireo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A notification socket as the service manager offers one, set in the
// environment for the duration of a test.
class NotifySocket : public testing::Test {
 protected:
  void SetUp() override {
    path_ = (fs::temp_directory_path() / ("vireo-notify-" + std::to_string(::getpid()))).string();
    // bind() fails if the path already exists, so a leftover from an earlier process with the same
    // id has to go first.
    fs::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating NUL, which the zeroed address supplies.
    ASSERT_LT(path_.size(), sizeof(addr.sun_path));
    path_.copy(addr.sun_path, path_.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    // TearDown also runs after a failed SetUp, when there may be no descriptor to close.
    if (fd_ >= 0) ::close(fd_);
    fs::remove(path_);
  }

  // Each recv() returns one whole datagram, so the entries match the notifications sent. The
  // socket is non-blocking: an empty queue ends the loop instead of hanging the test.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buf[256];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return out;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }

  std::string path_;
  int fd_ = -1;
};

TEST_F(NotifySocket, FeedsOnlyWhenAskedAndAtMostTwicePerInterval) {
  const auto t0 = ServiceWatchdog::Clock::time_point{} + 1000s;

  ServiceWatchdog unasked(std::nullopt);
  for (int i = 0; i < 100; ++i)
    unasked.feed(t0 + i * 10ms);
  EXPECT_TRUE(received().empty());

  ServiceWatchdog asked(1s);
  // With a 1 s interval, pings are at least 500 ms apart: those at 0, 500 and 1000 ms go out. 499
  // ms is just too early, and 1400 ms is only 400 ms after the last one.
  for (auto at : {0ms, 1ms, 100ms, 499ms, 500ms, 900ms, 999ms, 1000ms, 1400ms}) {
    asked.feed(t0 + at);
  }
  EXPECT_EQ(received(), (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1"}));
}

TEST_F(NotifySocket, TheIntervalComesFromTheManagersEnvironment) {
  EXPECT_FALSE(service_watchdog_interval().has_value());
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_EQ(service_watchdog_interval(), std::chrono::microseconds(30s));
  // Meant for another process.
  ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
  EXPECT_FALSE(service_watchdog_interval().has_value());
}

TEST(NotifyAbstractSocket, ReachesASocketInTheAbstractNamespace) {
  const std::string name = "vireo-notify-abstract-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  name.copy(addr.sun_path + 1, name.size());
  // An abstract name has no terminator; the address length decides where it ends. Passing the full
  // structure size would make the trailing zeros part of the name, and the sender would not find
  // it.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len), 0);
  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  notify_ready();
  ::unsetenv("NOTIFY_SOCKET");
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "READY=1");
}

}  // namespace
}  // namespace vireo
