#pragma once

// The hardware watchdog device, fed only while good MQTT events keep coming.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async.hpp"
#include "base/fd.hpp"
#include "base/result.hpp"
#include "config/config.hpp"

namespace vireo {

// Where the watchdog reads the time; tests substitute a manual clock.
class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
};

std::shared_ptr<const MonotonicClock> steady_monotonic_clock();

// The hardware period in whole minutes, rounded half up, at least 1.
std::string watchdog_feed_text(std::uint64_t hardware_timeout_s);

// "12.5s", "300ms", "1.25µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

class HardwareWatchdog {
 public:
  // Opens the device write-only (never created, never truncated). On
  // failure the agent stops: the error is logged, "Failed to open the
  // watchdog device" goes to standard error and the process exits with 1.
  // Cancellation: none; the open always runs to its end.
  static Task<HardwareWatchdog> open(WatchdogConfig config,
                                     std::shared_ptr<const MonotonicClock> clock = {});

  // The same without stopping the agent: the system's error text.
  static Result<HardwareWatchdog> try_open(const WatchdogConfig& config,
                                           std::shared_ptr<const MonotonicClock> clock = {});

  HardwareWatchdog(HardwareWatchdog&&) noexcept = default;
  HardwareWatchdog& operator=(HardwareWatchdog&&) noexcept = default;
  ~HardwareWatchdog() = default;

  // True once no good event came for longer than the event timeout; until
  // then the device is written (a failed write is logged, not fatal). A
  // plain write on the caller's thread: a watchdog device takes a few bytes
  // at once, and a hop to the blocking pool and back would cost more than
  // the write on every pass.
  bool check_and_feed();

  // A good event: restarts the event timer.
  void reset();

  bool feeding() const { return feeding_; }
  const std::string& feed_text() const { return feed_text_; }

 private:
  HardwareWatchdog(int fd, const WatchdogConfig& config,
                   std::shared_ptr<const MonotonicClock> clock);

  UniqueFd device_;
  std::shared_ptr<const MonotonicClock> clock_;
  std::uint64_t event_timeout_s_;
  std::string feed_text_;
  MonotonicClock::time_point last_event_;
  bool feeding_ = true;
};

}  // namespace vireo
