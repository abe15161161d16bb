/*
 * Turns the state of a data source into one LED change and hands it to the controller, leaving the
 * other LEDs as they were.
 */
#include "leds/source_state.hpp"

namespace vireo {

LedChange source_state_led(SourceState state) {
  switch (state) {
    case SourceState::Opening:
      return {LedType::DataSource, LedState::BlinkingGreen};
    case SourceState::Receiving:
      return {LedType::DataSource, LedState::SolidGreen};
    case SourceState::Lost:
    case SourceState::Unreachable:
      return {LedType::DataSource, LedState::BlinkingRed};
    case SourceState::ReadTrouble:
      // The peer was reached; the path to it is what fails.
      return {LedType::Network, LedState::BlinkingRed};
  }
  // Reached only by a value outside the enumerators, which is shown like a lost source.
  return {LedType::DataSource, LedState::BlinkingRed};
}

Task<void> show_source_state(LedController& leds, SourceState state) {
  const LedChange change = source_state_led(state);
  co_await leds.update_led(change.led, change.state);
}

}  // namespace vireo
