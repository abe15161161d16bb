#pragma once

#include <map>
#include <string>
#include <utility>

#include "leds/led.hpp"

namespace vireo {

// Red/green LED class names for each role.
using SysfsLedTable = std::map<LedType, std::pair<std::string, std::string>>;

SysfsLedTable default_sysfs_led_table();

// Drives each role as a red and a green LED through the kernel's LED class.
class SysfsLedManager final : public LedManager {
 public:
  explicit SysfsLedManager(SysfsLedTable table, std::string base = "/sys/class/leds");
  void set_led(LedType led, LedState state) override;

 private:
  void write_attr(const std::string& led_name, const char* attr, const char* value) const;

  SysfsLedTable table_;
  std::string base_;
};

}  // namespace vireo
