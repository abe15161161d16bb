#pragma once

#include <memory>
#include <string>

#include "leds/led.hpp"

namespace vireo {

inline constexpr const char* kPlatformFile = "/etc/platform-system-type";
inline constexpr const char* kBriskPlatform = "verdin-am62-brisk";

// The detection with its inputs spelled out; select_led_manager() uses the
// fixed platform paths.
std::shared_ptr<LedManager> select_led_manager_at(const std::string& platform_file,
                                                  const std::string& script,
                                                  const std::string& sysfs_base);

}  // namespace vireo
