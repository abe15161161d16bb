/*
 * Shows each role's state on a red and a green LED by writing short texts to attribute files under
 * a base directory. set_led looks the role up in the table to get the two LED names, then writes a
 * fixed sequence of attributes, each path being base, LED name and attribute. A write that fails
 * is logged and the sequence goes on, so one missing LED does not keep its partner from being set.
 */
#include "leds/brisk_leds/sysfs_led_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"

namespace vireo {

namespace {
constexpr const char* kTarget = "vireo::leds::brisk_leds";

// Returns 0 or the error number of the failed step.
int write_file(const std::string& path, const char* value) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return errno;
  int err = write_all(fd.get(), value);
  // The first error wins: a failing close counts only if the write went through. EINTR from close
  // is ignored, since Linux has released the descriptor by then and a retry could hit a reused
  // number.
  if (fd.close() != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}
}  // namespace

SysfsLedTable default_sysfs_led_table() {
  return {
      {LedType::Provisioning, {"red:led_1", "green:led_1"}},
      {LedType::DataSource, {"red:led_2", "green:led_2"}},
      {LedType::Network, {"red:led_3", "green:led_3"}},
      {LedType::Watchdog, {"red:led_4", "green:led_4"}},
  };
}

SysfsLedManager::SysfsLedManager(SysfsLedTable table, std::string base)
    : table_(std::move(table)), base_(std::move(base)) {}

void SysfsLedManager::write_attr(const std::string& led_name, const char* attr,
                                 const char* value) const {
  const std::string path = base_ + "/" + led_name + "/" + attr;
  if (const int err = write_file(path, value); err != 0) {
    LOG_ERROR(kTarget, "Failed to write to {}: {}", path, os_error_text(err));
  }
}

void SysfsLedManager::set_led(LedType led, LedState state) {
  // A role left out of the table touches no file; only the log tells.
  const auto it = table_.find(led);
  if (it == table_.end()) {
    LOG_ERROR(kTarget, "Unknown LED type: {}", led_name(led));
    return;
  }
  const std::string& red = it->second.first;
  const std::string& green = it->second.second;
  // The trigger goes first: delay_on/delay_off exist only under "timer",
  // and "none" stops a flashing LED before its brightness is set.
  switch (state) {
    case LedState::Off:
      write_attr(red, "trigger", "none");
      write_attr(green, "trigger", "none");
      write_attr(red, "brightness", "0");
      write_attr(green, "brightness", "0");
      break;
    case LedState::SolidGreen:
      // The lit colour is written first, so a change from solid red to solid green shows both for
      // a moment rather than neither.
      write_attr(green, "trigger", "none");
      write_attr(green, "brightness", "1");
      write_attr(red, "trigger", "none");
      write_attr(red, "brightness", "0");
      break;
    case LedState::SolidRed:
      write_attr(red, "trigger", "none");
      write_attr(red, "brightness", "1");
      write_attr(green, "trigger", "none");
      write_attr(green, "brightness", "0");
      break;
    case LedState::BlinkingGreen:
      write_attr(green, "trigger", "timer");
      // The timer trigger takes milliseconds: 500 on and 500 off make one blink a second.
      write_attr(green, "delay_on", "500");
      write_attr(green, "delay_off", "500");
      write_attr(red, "trigger", "none");
      write_attr(red, "brightness", "0");
      break;
    case LedState::BlinkingRed:
      write_attr(red, "trigger", "timer");
      write_attr(red, "delay_on", "500");
      write_attr(red, "delay_off", "500");
      write_attr(green, "trigger", "none");
      write_attr(green, "brightness", "0");
      break;
  }
}

}  // namespace vireo
