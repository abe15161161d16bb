/*
 * Keeps a watchdog device fed with a short text for as long as good events arrive in time. Both
 * ways of opening go through open_device, but the coroutine does so on the blocking pool and ends
 * the process on failure, while try_open blocks the caller and returns the error. The event timer
 * starts at construction and reset() restarts it; check_and_feed() compares it with the event
 * timeout and either writes the feed text or reports expiry. Expiry is final for feeding: a later
 * reset() restarts the timer, but nothing turns the writes back on.
 */
#include "system/hardware_watchdog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <string_view>

#include "base/error.hpp"
#include "base/exit.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"

namespace vireo {

namespace {

constexpr std::string_view kTarget = "vireo::system";

class SteadyClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// A file descriptor, or minus the error number.
int open_device(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs the process executes, and O_NOCTTY keeps a
  // terminal path from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  return fd < 0 ? -errno : fd;
}

// Ends the process itself: the open does not return on failure, so the
// connection task has no failure to hand on.
[[noreturn]] void stop_agent(const std::string& device, int err) {
  const std::string text = os_error_text(err);
  LOG_ERROR(kTarget, "Failed to open the watchdog device at {}: {}", device, text);
  const std::string line = fmt::format("Failed to open the watchdog device: {}\n", text);
  (void)write_all(STDERR_FILENO, line);
  exit_now(1);
}

// Pads part to digits places before trimming zeros, since its leading zeros carry value: 1050 ns
// arrives as whole 1, part 50, digits 3, becomes "050", then "05", and gives "1.05µs".
std::string fraction(std::uint64_t whole, std::uint64_t part, int digits, std::string_view unit) {
  std::string text = fmt::format("{}", whole);
  if (part != 0) {
    std::string frac = fmt::format("{:0{}}", part, digits);
    while (!frac.empty() && frac.back() == '0')
      frac.pop_back();
    text += '.';
    text += frac;
  }
  text += unit;
  return text;
}

}  // namespace

std::shared_ptr<const MonotonicClock> steady_monotonic_clock() {
  // Built on the first call and shared by every later caller.
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

std::string watchdog_feed_text(std::uint64_t hardware_timeout_s) {
  if (hardware_timeout_s < 60) return "1";
  // Rounds by the remainder, so 89 s gives 1 and 90 s gives 2. Adding 30 before dividing could
  // wrap for huge values.
  const std::uint64_t minutes = hardware_timeout_s / 60 + (hardware_timeout_s % 60 >= 30 ? 1 : 0);
  return fmt::format("{}", minutes);
}

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast directly to unsigned, it would become an enormous
  // one.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  if (ns >= 1'000'000'000) return fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

// An empty clock means the steady one. last_event_ is read through clock_, so clock_ must stay
// declared before it in the class.
HardwareWatchdog::HardwareWatchdog(int fd, const WatchdogConfig& config,
                                   std::shared_ptr<const MonotonicClock> clock)
    : device_(fd),
      clock_(clock ? std::move(clock) : steady_monotonic_clock()),
      event_timeout_s_(config.event_timeout_s),
      feed_text_(watchdog_feed_text(config.hardware_timeout_s)),
      last_event_(clock_->now()) {}

Result<HardwareWatchdog> HardwareWatchdog::try_open(const WatchdogConfig& config,
                                                    std::shared_ptr<const MonotonicClock> clock) {
  const int fd = open_device(config.device);
  if (fd < 0) return AgentError::from_errno(-fd);
  return HardwareWatchdog(fd, config, std::move(clock));
}

// config is taken by value because its path is needed again after the suspension, for the error
// text.
Task<HardwareWatchdog> HardwareWatchdog::open(WatchdogConfig config,
                                              std::shared_ptr<const MonotonicClock> clock) {
  auto open_fn = [path = config.device] { return open_device(path); };
  const int fd = co_await offload(blocking_pool(), std::move(open_fn));
  if (fd < 0) stop_agent(config.device, -fd);
  co_return HardwareWatchdog(fd, config, std::move(clock));
}

bool HardwareWatchdog::check_and_feed() {
  const std::chrono::nanoseconds elapsed = clock_->now() - last_event_;
  LOG_DEBUG(kTarget, "Last event elapsed: {}", format_duration(elapsed));
  LOG_DEBUG(kTarget, "Event timeout: {}s", event_timeout_s_);

  // Beyond this many seconds a nanosecond count overflows, so such a
  // timeout cannot run out.
  constexpr std::uint64_t kUnbounded =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  // The bound is tested first because the comparison converts the timeout to nanoseconds, which
  // would overflow above it. The limit itself is still in time: with a timeout of 30, exactly 30 s
  // passes and one nanosecond more expires.
  const bool expired = event_timeout_s_ < kUnbounded &&
                       elapsed > std::chrono::seconds(static_cast<std::int64_t>(event_timeout_s_));
  if (expired) {
    LOG_ERROR(kTarget, "Watchdog timeout exceeded. Stop feeding and try a graceful reboot.");
    feeding_ = false;
    return true;
  }
  if (feeding_) {
    // A failed write leaves feeding_ set, so the next call tries again.
    const int err = write_all(device_.get(), feed_text_);
    if (err == 0) {
      LOG_DEBUG(kTarget, "Hardware watchdog fed successfully");
    } else {
      LOG_ERROR(kTarget, "Failed to feed the watchdog: {}", os_error_text(err));
    }
  }
  return false;
}

void HardwareWatchdog::reset() {
  last_event_ = clock_->now();
  LOG_DEBUG(kTarget, "Watchdog reset called");
}

}  // namespace vireo
