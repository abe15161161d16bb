#pragma once

#include <string>

#include "leds/led.hpp"

namespace vireo {

inline constexpr const char* kTalonLedScript = "/opt/quor/set_led_flash.sh";

// Runs the platform's LED script once per change: LED number, colour code,
// flash code. The provisioning LED cannot be driven on this platform.
class ScriptLedManager final : public LedManager {
 public:
  explicit ScriptLedManager(std::string script = kTalonLedScript) : script_(std::move(script)) {}
  void set_led(LedType led, LedState state) override;

 private:
  std::string script_;
};

}  // namespace vireo
