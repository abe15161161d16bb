/*
 * Names LED roles and states for the log and puts one lock in front of a driver. update_led and
 * turn_off_all take the lock, call the driver and then record the state in states_, which later
 * calls compare against.
 */
#include "leds/led.hpp"

#include "base/log.hpp"

namespace vireo {

std::string_view led_name(LedType led) {
  switch (led) {
    case LedType::Provisioning:
      return "Provisioning";
    case LedType::DataSource:
      return "DataSource";
    case LedType::Network:
      return "Network";
    case LedType::Watchdog:
      return "Watchdog";
  }
  return "Unknown";
}

std::string_view state_name(LedState state) {
  switch (state) {
    case LedState::Off:
      return "Off";
    case LedState::SolidGreen:
      return "SolidGreen";
    case LedState::SolidRed:
      return "SolidRed";
    case LedState::BlinkingGreen:
      return "BlinkingGreen";
    case LedState::BlinkingRed:
      return "BlinkingRed";
  }
  return "Unknown";
}

void DebugLedManager::set_led(LedType led, LedState state) {
  LOG_DEBUG("vireo::leds", "[DEBUG] {} LED set to {}", led_name(led), state_name(state));
}

LedController::LedController(Executor ex, std::shared_ptr<LedManager> manager)
    : manager_(std::move(manager)), mutex_(std::move(ex)) {}

Task<void> LedController::update_led(LedType led, LedState state) {
  auto [ec] = co_await mutex_.async_lock(use_nothrow);
  // An error means the wait ended without the lock, so neither the driver nor the mutex may be
  // touched.
  if (ec) co_return;
  AsyncLockGuard guard(mutex_);
  // An LED with no entry yet is written even for Off, since what it shows is unknown until the
  // first write.
  if (auto it = states_.find(led); it != states_.end() && it->second == state) co_return;
  manager_->set_led(led, state);
  states_[led] = state;
}

bool LedController::shows(LedType led, LedState state) const {
  // unlock() leaves the mutex locked when it hands over to a waiter, so a queued update makes this
  // false too.
  if (mutex_.locked()) return false;
  const auto it = states_.find(led);
  return it != states_.end() && it->second == state;
}

Task<void> LedController::turn_off_all() {
  LOG_DEBUG("vireo::leds", "Turning off all LEDs.");
  auto [ec] = co_await mutex_.async_lock(use_nothrow);
  if (ec) co_return;
  AsyncLockGuard guard(mutex_);
  for (auto led :
       {LedType::Provisioning, LedType::DataSource, LedType::Network, LedType::Watchdog}) {
    manager_->set_led(led, LedState::Off);
    states_[led] = LedState::Off;
  }
}

}  // namespace vireo
