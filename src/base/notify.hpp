#pragma once

#include <chrono>
#include <optional>

namespace vireo {

// Service-manager notifications; each is a no-op unless the agent was
// started with a notification socket (Type=notify).

// The task set runs.
void notify_ready();

// The watchdog interval the unit asked for, when it asked for one.
std::optional<std::chrono::microseconds> service_watchdog_interval();

// Feeds the service manager's watchdog.
void notify_watchdog();

// Feeds the service manager's watchdog on good events, but only when it
// asked for one, and then at most twice per interval: a notification per
// event would cost two system calls per bridged line and load the manager.
class ServiceWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ServiceWatchdog(std::optional<std::chrono::microseconds> interval);

  void feed(Clock::time_point now = Clock::now());

 private:
  std::optional<std::chrono::microseconds> half_interval_;
  std::optional<Clock::time_point> last_fed_;
};

}  // namespace vireo
