#include "base/log.hpp"

#include "base/fd.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vireo::log {

namespace detail {
std::atomic<int> g_max_level{0};
}

namespace {

struct State {
  std::shared_mutex mutex;
  Filter filter;
  std::unique_ptr<const re2::RE2> pattern;
  bool color = false;
  Sink sink;
};

State& state() {
  static State* s = new State;  // never destroyed: threads may log during exit
  return *s;
}

void write_stderr(std::string_view record) {
  // One write per record so that records from threads never interleave; a
  // closed or broken standard error is not worth dying for.
  (void)write_all(STDERR_FILENO, record);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string l = lower(text);
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

Filter Filter::parse(Level default_level, std::string_view text) {
  Filter f;
  f.default_level = default_level;
  std::string_view directives = text;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    directives = text.substr(0, slash);
    f.pattern = std::string(text.substr(slash + 1));
  }
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    std::string_view item = directives.substr(0, comma);
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    while (!item.empty() && item.front() == ' ')
      item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ')
      item.remove_suffix(1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(item)) continue;  // a global level: ours wins
      f.directives.push_back({std::string(item), Level::Trace});
      continue;
    }
    const auto level = parse_level(item.substr(eq + 1));
    const auto target = item.substr(0, eq);
    if (!level || target.empty()) continue;
    f.directives.push_back({std::string(target), *level});
  }
  return f;
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return best ? best->level : default_level;
}

Level Filter::max_level() const {
  Level max = default_level;
  for (const auto& d : directives) {
    if (static_cast<int>(d.level) > static_cast<int>(max)) max = d.level;
  }
  return max;
}

Style parse_style(std::string_view text) {
  const std::string l = lower(text);
  if (l == "always") return Style::Always;
  if (l == "never") return Style::Never;
  return Style::Auto;
}

std::string format_record(std::time_t when, Level level, std::string_view target,
                          std::string_view message, bool color) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

  std::string out;
  out.reserve(message.size() + target.size() + 40);
  if (color) {
    std::string_view code;
    switch (level) {
      case Level::Error:
        code = "\x1b[31m";
        break;
      case Level::Warn:
        code = "\x1b[33m";
        break;
      case Level::Info:
        code = "\x1b[32m";
        break;
      case Level::Debug:
        code = "\x1b[34m";
        break;
      default:
        code = "\x1b[36m";
        break;
    }
    out += fmt::format("\x1b[2m[\x1b[0m{} {}{:<5}\x1b[0m {}\x1b[2m]\x1b[0m ", stamp, code,
                       level_name(level), target);
  } else {
    out += fmt::format("[{} {:<5} {}] ", stamp, level_name(level), target);
  }
  std::size_t start = 0;
  while (true) {
    const auto nl = message.find('\n', start);
    out.append(message.substr(start, nl == std::string_view::npos ? nl : nl - start));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    out.append("    ");
    start = nl + 1;
  }
  return out;
}

namespace {

std::unique_ptr<const re2::RE2> compile_pattern(const std::string& pattern, std::string* error) {
  re2::RE2::Options options;
  // The caller reports a bad pattern; RE2 must not write to standard error.
  options.set_log_errors(false);
  auto re = std::make_unique<const re2::RE2>(pattern, options);
  if (!re->ok()) {
    *error = re->error();
    return nullptr;
  }
  return re;
}

}  // namespace

void install(Filter filter, Style style, Sink sink) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.color = style == Style::Always || (style == Style::Auto && ::isatty(STDERR_FILENO) == 1);
  s.sink = sink ? std::move(sink) : Sink(write_stderr);
  s.pattern.reset();
  if (!filter.pattern.empty()) {
    std::string error;
    s.pattern = compile_pattern(filter.pattern, &error);
    if (!s.pattern) {
      // Written whatever the levels say: a mistyped filter must not silence
      // the news that it was mistyped.
      s.sink(format_record(
          std::time(nullptr), Level::Warn, "vireo",
          fmt::format("Ignoring the log filter pattern \"{}\": {}", filter.pattern, error),
          s.color));
      filter.pattern.clear();
    }
  }
  detail::g_max_level.store(static_cast<int>(filter.max_level()), std::memory_order_relaxed);
  s.filter = std::move(filter);
}

void uninstall() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  detail::g_max_level.store(0, std::memory_order_relaxed);
  s.sink = nullptr;
}

bool detail::target_enabled(Level level, std::string_view target) {
  State& s = state();
  std::shared_lock lock(s.mutex);
  return static_cast<int>(level) <= static_cast<int>(s.filter.level_for(target));
}

void write(Level level, std::string_view target, std::string_view message) {
  State& s = state();
  std::shared_lock lock(s.mutex);
  if (!s.sink) return;
  if (s.pattern && !re2::RE2::PartialMatch(message, *s.pattern)) return;
  s.sink(format_record(std::time(nullptr), level, target, message, s.color));
}

}  // namespace vireo::log
