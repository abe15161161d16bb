/*
 * Talks to the service manager through sd_notify and paces its watchdog messages to at most one
 * per half interval.
 */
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

namespace vireo {

ServiceWatchdog::ServiceWatchdog(std::optional<std::chrono::microseconds> interval) {
  if (interval && interval->count() > 0) half_interval_ = *interval / 2;
}

void ServiceWatchdog::feed(Clock::time_point now) {
  if (!half_interval_) return;
  // The first call feeds at once. With a 30 s interval, a call 10 s later sends nothing and one at
  // 15 s does.
  if (last_fed_ && now - *last_fed_ < *half_interval_) return;
  last_fed_ = now;
  notify_watchdog();
}

}  // namespace vireo
