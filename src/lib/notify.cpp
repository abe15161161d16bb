#include "lib/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace vireo {

void notify_ready() {
  sd_notify(0, "READY=1");
}

std::optional<std::chrono::microseconds> service_watchdog_interval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) return std::chrono::microseconds(usec);
  return std::nullopt;
}

void notify_watchdog() {
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace vireo
