/*
 * Decides which log records are written and formats them. A caller first passes enabled(), which
 * compares the level with the atomic g_max_level and then asks target_enabled about the target's
 * own level; write() then applies the message pattern and hands the formatted record to the sink.
 * install() and uninstall() change the shared State under an exclusive lock, while logging threads
 * take it shared. The pattern matcher lives in a separate module, loaded when a filter first needs
 * it, and a failure there costs the pattern but not the levels.
 */
#include "base/log.hpp"

#include "base/fd.hpp"
#include "base/log_pattern_abi.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vireo::log {

namespace detail {
// The most verbose level any target may log at, so enabled() can turn most disabled records away
// without a lock. Zero is Off, which keeps logging quiet until install() runs. Relaxed order is
// enough because the filter itself is read under the mutex.
std::atomic<int> g_max_level{0};
}

namespace {

// The pattern module's functions, once it is loaded; it stays loaded.
struct PatternModule {
  pattern_abi::Compile compile = nullptr;
  pattern_abi::Search search = nullptr;
  pattern_abi::Release release = nullptr;
};

// A compiled pattern, released through the module that made it.
class Pattern {
 public:
  Pattern(const PatternModule& module, void* compiled) : module_(module), compiled_(compiled) {}
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() { module_.release(compiled_); }

  bool found_in(std::string_view text) const {
    // Threads in write() hold the lock shared, so searches on one compiled pattern can run at the
    // same time.
    return module_.search(compiled_, text.data(), text.size()) != 0;
  }

 private:
  // A reference is enough: the module is a static in pattern_module and outlives the patterns made
  // from it.
  const PatternModule& module_;
  void* compiled_;
};

struct State {
  std::shared_mutex mutex;
  Filter filter;
  std::unique_ptr<const Pattern> pattern;
  bool color = false;
  // Called with the mutex held, and by several threads at once, so a sink must do its own locking
  // and must not log, install or uninstall.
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
  // tolower is undefined for negative values, which a plain char holds for non-ASCII bytes, hence
  // the cast.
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

// Malformed items are skipped without a report. With "net=debug, warn,db/a/b" the first slash ends
// the directives and leaves "a/b" as the pattern; net gets Debug, the bare warn is dropped, and
// db, having no level, gets Trace. Spaces are trimmed around an item but not around its equals
// sign, so "net = debug" is dropped because " debug" is no level.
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
    // The longest matching prefix wins, and >= lets a later directive override an earlier one of
    // the same length. Prefixes are compared as plain text, so "net" also covers "network".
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
  // Each line break in the message starts an indented line: "a\nb" becomes "a", then "    b". A
  // message ending in a break therefore ends with a line of four spaces.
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

std::string program_directory() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  // readlink does not terminate the path, so the length comes from its result. The trailing slash
  // is kept so that a relative path can be appended directly.
  std::string_view exe(path, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(exe.substr(0, slash + 1));
}

// Loads the pattern module on first use, from where the package installs it
// or else from beside the program in a build tree. Called under the state's
// lock; a failure is kept and reported for every later pattern too.
const PatternModule* pattern_module(std::string* error) {
  static PatternModule module;
  static std::string failure;
  if (module.compile) return &module;
  if (!failure.empty()) {
    *error = failure;
    return nullptr;
  }
  const std::string dir = program_directory();
  void* handle = nullptr;
  std::string why = "the program's directory is unknown";
  // Never a path relative to the working directory.
  for (const char* relative : {pattern_abi::kInstalled, pattern_abi::kBuildTree}) {
    if (dir.empty()) break;
    const std::string path = dir + relative;
    // A missing file moves the search on to the next place, but a file that exists and fails to
    // load ends it, so that its own error is the one reported.
    if (::access(path.c_str(), F_OK) != 0) {
      if (relative == pattern_abi::kInstalled) why = path + ": " + std::strerror(errno);
      continue;
    }
    // RTLD_NOW makes unresolved functions fail here rather than at a later call, and RTLD_LOCAL
    // keeps the module's symbols from being used to resolve other libraries.
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) why = ::dlerror();
    break;
  }
  if (handle) {
    module.compile = reinterpret_cast<pattern_abi::Compile>(::dlsym(handle, pattern_abi::kCompile));
    module.search = reinterpret_cast<pattern_abi::Search>(::dlsym(handle, pattern_abi::kSearch));
    module.release = reinterpret_cast<pattern_abi::Release>(::dlsym(handle, pattern_abi::kRelease));
    if (module.compile && module.search && module.release) return &module;
    // Cleared because a set compile pointer is what marks the module as loaded on the next call.
    module = PatternModule{};
    why = "the pattern module lacks its functions";
  }
  failure = "patterns cannot be used: " + why;
  *error = failure;
  return nullptr;
}

std::unique_ptr<const Pattern> compile_pattern(const std::string& pattern, std::string* error) {
  const PatternModule* module = pattern_module(error);
  if (!module) return nullptr;
  char why[512];
  void* compiled = module->compile(pattern.data(), pattern.size(), why, sizeof why);
  // On failure the module must have left a terminated message in why, since it is copied as a C
  // string.
  if (!compiled) {
    *error = why;
    return nullptr;
  }
  return std::make_unique<const Pattern>(*module, compiled);
}

}  // namespace

void install(Filter filter, Style style, Sink sink) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.color = style == Style::Always || (style == Style::Auto && ::isatty(STDERR_FILENO) == 1);
  // The sink and colour are set before the pattern is compiled because the warning below already
  // uses them.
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
  // The maximum has to be taken before filter is moved from.
  detail::g_max_level.store(static_cast<int>(filter.max_level()), std::memory_order_relaxed);
  s.filter = std::move(filter);
}

// Lowering the maximum stops new callers early; a thread that had already passed enabled() finds
// the empty sink in write() and returns. The filter and pattern stay in place until the next
// install().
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

// The level is not checked again here, so a direct call bypasses the filter's levels. The lock is
// taken separately from the one in target_enabled, so an install() in between applies its new
// pattern and sink to this record. The pattern sees the message alone, not the target or the
// timestamp.
void write(Level level, std::string_view target, std::string_view message) {
  State& s = state();
  std::shared_lock lock(s.mutex);
  if (!s.sink) return;
  if (s.pattern && !s.pattern->found_in(message)) return;
  s.sink(format_record(std::time(nullptr), level, target, message, s.color));
}

}  // namespace vireo::log
