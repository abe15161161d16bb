#include "base/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vireo {

namespace {

// The service manager's notification protocol: one datagram of text to the
// socket named by NOTIFY_SOCKET (a path, or '@' for the abstract namespace).
// Written here rather than linked from libsystemd, which brings seven more
// libraries into every agent for this one call.
void notify(std::string_view text) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (!where || (where[0] != '/' && where[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(where);
  if (len >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, where, len);
  if (where[0] == '@') addr.sun_path[0] = '\0';
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), addr_len);
  ::close(fd);
}

template <class T>
bool parse_number(const char* text, T& out) {
  if (!text || !*text) return false;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

void notify_ready() {
  notify("READY=1");
}

std::optional<std::chrono::microseconds> service_watchdog_interval() {
  std::uint64_t usec = 0;
  if (!parse_number(std::getenv("WATCHDOG_USEC"), usec) || usec == 0) return std::nullopt;
  // Set for another process (a parent that ran us): not ours to feed.
  if (const char* pid_text = std::getenv("WATCHDOG_PID")) {
    long pid = 0;
    if (!parse_number(pid_text, pid) || pid != static_cast<long>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(usec);
}

void notify_watchdog() {
  notify("WATCHDOG=1");
}

}  // namespace vireo

namespace vireo {

ServiceWatchdog::ServiceWatchdog(std::optional<std::chrono::microseconds> interval) {
  if (interval && interval->count() > 0) half_interval_ = *interval / 2;
}

void ServiceWatchdog::feed(Clock::time_point now) {
  if (!half_interval_) return;
  if (last_fed_ && now - *last_fed_ < *half_interval_) return;
  last_fed_ = now;
  notify_watchdog();
}

}  // namespace vireo
