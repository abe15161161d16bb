#pragma once

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view text);

struct Directive {
  std::string target;  // prefix of a target
  Level level;
};

struct Filter {
  Level default_level = Level::Info;
  std::vector<Directive> directives;  // per-target items only
  // A message must contain a match of this RE2 expression (a search, not a
  // full match); empty: every message passes.
  std::string pattern;

  // Parses a "target=level,target2=level2/pattern" text. A bare level (a
  // global one) is dropped: the program's own default stays in force.
  static Filter parse(Level default_level, std::string_view text);

  Level level_for(std::string_view target) const;
  Level max_level() const;
};

enum class Style { Auto, Always, Never };
Style parse_style(std::string_view text);

// One whole record, line break included; continuation lines indented by four.
std::string format_record(std::time_t when, Level level, std::string_view target,
                          std::string_view message, bool color);

// Where whole records go; the default writes each record with one write(2).
using Sink = std::function<void(std::string_view record)>;

// A pattern RE2 cannot compile is dropped with one warning record written to
// the sink; the levels still apply. Matching takes linear time and bounded
// stack whatever a message's length.
void install(Filter filter, Style style, Sink sink = {});
void uninstall();

namespace detail {
extern std::atomic<int> g_max_level;
bool target_enabled(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::target_enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message);

}  // namespace vireo::log

// The message is formatted only when the record would be written.
#define VIREO_LOG(level, target, ...)                                 \
  do {                                                                \
    if (::vireo::log::enabled(level, target)) {                       \
      ::vireo::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
    }                                                                 \
  } while (0)

#define LOG_ERROR(target, ...) VIREO_LOG(::vireo::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VIREO_LOG(::vireo::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VIREO_LOG(::vireo::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VIREO_LOG(::vireo::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) VIREO_LOG(::vireo::log::Level::Trace, target, __VA_ARGS__)
