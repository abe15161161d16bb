/*
 * Shows an LED state by running a script with three numbers: LED, colour and flash. set_led drops
 * the provisioning role first, then translates role and state through two fixed mappings;
 * BlinkingRed on Network becomes the arguments 2, 2 and 5. An error from the run is logged and not
 * passed on.
 */
#include "leds/talon_leds/script_led_manager.hpp"

#include "base/log.hpp"
#include "base/process.hpp"

namespace vireo {

namespace {
constexpr const char* kTarget = "vireo::leds::talon_leds";

// The script's numbering differs from the enum's: DataSource is 1 there and 3 here. The 0 for
// Provisioning does not reach the script, as set_led returns before asking.
int led_number(LedType led) {
  switch (led) {
    case LedType::DataSource:
      return 3;
    case LedType::Network:
      return 2;
    case LedType::Watchdog:
      return 4;
    case LedType::Provisioning:
      break;
  }
  return 0;
}

// (colour, flash)
std::pair<int, int> codes(LedState state) {
  switch (state) {
    case LedState::Off:
      return {0, 0};
    case LedState::SolidGreen:
      return {1, 0};
    case LedState::SolidRed:
      return {2, 0};
    case LedState::BlinkingGreen:
      return {1, 5};
    case LedState::BlinkingRed:
      return {2, 5};
  }
  return {0, 0};
}
}  // namespace

void ScriptLedManager::set_led(LedType led, LedState state) {
  if (led == LedType::Provisioning) {
    LOG_DEBUG(kTarget, "[TALON] Provisioning LED is not controllable, ignoring state {}",
              state_name(state));
    return;
  }
  const int n = led_number(led);
  const auto [colour, flash] = codes(state);
  // Started directly, never through a shell; its output is not ours to show.
  auto outcome =
      run_process({script_, std::to_string(n), std::to_string(colour), std::to_string(flash)},
                  ProcessOptions{.search_path = false, .capture_output = true});
  if (!outcome) LOG_ERROR(kTarget, "Failed to set Talon LED {}: {}", n, outcome.error());
}

}  // namespace vireo
