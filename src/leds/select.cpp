/*
 * Picks the LED driver by looking at the file system. The platform file is checked first, then the
 * script, and the log-only driver is what remains, so the caller gets a driver in each case. On a
 * Brisk platform the script is not looked for at all.
 */
#include "leds/select.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "leds/brisk_leds/sysfs_led_manager.hpp"
#include "leds/talon_leds/script_led_manager.hpp"

namespace vireo {

namespace {

constexpr const char* kTarget = "vireo::leds";

// Follows symbolic links and accepts a directory too; a stat that fails for another reason, such
// as a denied search permission, also counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whole file as UTF-8 text, or the reason it could not be read.
Result<std::string, std::string> read_text(const std::string& path) {
  auto read = read_whole_file(path);
  if (!read) return fail(os_error_text(read.error()));
  std::string text = std::move(read).value();
  if (!utf8::is_valid(text)) return fail(std::string("stream did not contain valid UTF-8"));
  return text;
}

bool is_brisk(const std::string& platform_file) {
  // A missing file stays silent; one that exists but cannot be read is reported, and detection
  // then goes on to the script check.
  if (!exists(platform_file)) return false;
  auto text = read_text(platform_file);
  if (!text) {
    // Logging is not the place for this: it predates the LED choice.
    std::fprintf(stderr, "Error reading file %s: %s\n", platform_file.c_str(),
                 text.error().c_str());
    return false;
  }
  // Trimming lets the file end in a line feed; apart from outer white space the text must match
  // exactly.
  return utf8::trim(*text) == kBriskPlatform;
}

}  // namespace

std::shared_ptr<LedManager> select_led_manager_at(const std::string& platform_file,
                                                  const std::string& script,
                                                  const std::string& sysfs_base) {
  if (is_brisk(platform_file)) {
    LOG_DEBUG(kTarget, "Brisk platform with sysfs LEDs detected.");
    return std::make_shared<SysfsLedManager>(default_sysfs_led_table(), sysfs_base);
  }
  if (exists(script)) {
    LOG_DEBUG(kTarget, "Talon platform detected.");
    return std::make_shared<ScriptLedManager>(script);
  }
  LOG_DEBUG(kTarget, "Fallback to Debug LED Manager.");
  return std::make_shared<DebugLedManager>();
}

std::shared_ptr<LedManager> select_led_manager() {
  return select_led_manager_at(kPlatformFile, kTalonLedScript, "/sys/class/leds");
}

}  // namespace vireo
