#pragma once

#include "leds/led.hpp"

namespace vireo {

// What a data source (serial device, TCP peer) is doing, as its LEDs show it.
enum class SourceState {
  Opening,      // looking for its device or peer
  Receiving,    // data arrived
  Lost,         // the connection ended; a new one follows
  Unreachable,  // the device or peer could not be reached
  ReadTrouble,  // reads failed or stayed silent (the network LED tells)
};

struct LedChange {
  LedType led;
  LedState state;
  friend bool operator==(const LedChange&, const LedChange&) = default;
};

// The one LED change each state makes.
LedChange source_state_led(SourceState state);

// Cancellation: as LedController::update_led.
Task<void> show_source_state(LedController& leds, SourceState state);

}  // namespace vireo
