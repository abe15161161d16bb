#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "base/async.hpp"

namespace vireo {

enum class LedType { Provisioning = 0, DataSource = 1, Network = 2, Watchdog = 3 };
enum class LedState { Off = 0, SolidGreen = 1, SolidRed = 2, BlinkingGreen = 3, BlinkingRed = 4 };

std::string_view led_name(LedType led);
std::string_view state_name(LedState state);

// A driver. set_led never fails towards its caller: drivers log their own
// failures. Calls never overlap (the controller serialises them).
class LedManager {
 public:
  virtual ~LedManager() = default;
  virtual void set_led(LedType led, LedState state) = 0;
};

// Logs only.
class DebugLedManager final : public LedManager {
 public:
  void set_led(LedType led, LedState state) override;
};

// The one way tasks change an LED: remembers what each LED shows and skips
// a state already shown.
class LedController {
 public:
  LedController(Executor ex, std::shared_ptr<LedManager> manager);

  // Cancellation: a wait for the lock is withdrawn; nothing is shown.
  Task<void> update_led(LedType led, LedState state);
  // True when `led` shows `state` and no update is under way or waiting, so
  // update_led(led, state) would change nothing: a check, no wait.
  bool shows(LedType led, LedState state) const;
  // Writes all four LEDs off, whatever they showed.
  Task<void> turn_off_all();

 private:
  std::shared_ptr<LedManager> manager_;
  AsyncMutex mutex_;
  std::map<LedType, LedState> states_;
};

using SharedLeds = std::shared_ptr<LedController>;

// Sysfs on the Brisk platform, the vendor script on Talon, else log-only.
std::shared_ptr<LedManager> select_led_manager();

}  // namespace vireo
