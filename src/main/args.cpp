/*
 * Turns the command line into either settings to run with or a text and exit status, without
 * printing or exiting itself. parse_args walks the words once, left to right, taking long options
 * whole and short ones letter by letter; the first mistake returns at once through usage_error.
 * Requests for help or version are only noted on the way and answered after the loop. An option is
 * spelled out both in kOptions and in parse_args, so a change to one needs the other.
 */
#include "main/args.hpp"

#include <fmt/format.h>

namespace vireo {

namespace {

constexpr const char* kAbout = "Device agent tying a gateway to its cloud MQTT broker";
constexpr const char* kLongAbout =
    "Device agent tying a gateway to its cloud MQTT broker\n"
    "\n"
    "Provisions the gateway from its credentials and configuration services,\n"
    "bridges serial lines and TCP data to the data topic, answers JSON-RPC\n"
    "requests (system update, factory reset), feeds the hardware watchdog while\n"
    "the broker connection is healthy and shows the state on the status LEDs.";

constexpr const char* kUsage = "Usage: vireo [OPTIONS]";

struct OptionHelp {
  const char* names;
  const char* help;
  const char* long_help;
};

constexpr OptionHelp kOptions[] = {
    {"-d, --debug", "Set log level to debug", "Set log level to debug"},
    {"-c, --config <CONFIG>", "Path to configuration file", "Path to configuration file"},
    {"-i, --interactive", "Enable command handler", "Enable command handler"},
    {"-l, --show-licenses", "Display third-party license information",
     "Display third-party license information"},
    {"-h, --help", "Print help (see more with '--help')", "Print help (see a summary with '-h')"},
    {"-V, --version", "Print version", "Print version"},
};

std::string help_text(bool long_form) {
  std::string out = long_form ? kLongAbout : kAbout;
  out += fmt::format("\n\n{}\n\nOptions:\n", kUsage);
  for (const auto& o : kOptions) {
    if (long_form) {
      out += fmt::format("  {}\n          {}\n\n", o.names, o.long_help);
    } else {
      // The longest names, "-c, --config <CONFIG>", take 21 characters, so 23 columns leave two
      // blanks before the help; names over 23 would push theirs out of line.
      out += fmt::format("  {:<23}{}\n", o.names, o.help);
    }
  }
  // Each long entry ends in an empty line; dropping one newline leaves the text ending in just
  // one.
  if (long_form && out.ends_with("\n\n")) out.pop_back();
  return out;
}

PrintAndExit usage_error(const std::string& message) {
  return {fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage),
          2};
}

}  // namespace

std::variant<Args, PrintAndExit> parse_args(const std::vector<std::string>& argv) {
  Args args;
  // Answered only after the loop, so a later mistake still wins: "--help --bogus" gives the usage
  // error and status 2, not the help.
  bool help_short = false, help_long = false, version = false;
  bool config_seen = false;
  bool options_done = false;

  // Both spellings come through here, so "-c a --config b" is refused as a repeat. An empty value
  // counts as given too, since config_seen decides and not the value.
  const auto set_config = [&](std::string value) -> std::optional<PrintAndExit> {
    if (config_seen) {
      return usage_error("the argument '--config <CONFIG>' cannot be used multiple times");
    }
    config_seen = true;
    args.config = std::move(value);
    return std::nullopt;
  };

  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // There are no positional arguments: a plain word, an empty one, a lone "-" and anything after
    // "--" end here.
    if (options_done || a.size() < 2 || a[0] != '-') {
      return usage_error(fmt::format("unexpected argument '{}' found", a));
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a.starts_with("--")) {
      std::string name = a.substr(2);
      std::optional<std::string> inline_value;
      // Only the first '=' splits: "--config=a=b" gives "a=b", and "--config=" gives a present but
      // empty value rather than a missing one.
      if (const auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (name == "config") {
        std::string value;
        if (inline_value) {
          value = *inline_value;
        } else if (i + 1 < argv.size()) {
          value = argv[++i];
        } else {
          return usage_error("a value is required for '--config <CONFIG>' but none was supplied");
        }
        if (auto err = set_config(std::move(value))) return *err;
        continue;
      }
      if (inline_value) {
        // A known flag given a value gets its own message; a new flag must join this list, or
        // "--flag=x" would be reported as unknown.
        if (name == "debug" || name == "interactive" || name == "show-licenses" || name == "help" ||
            name == "version") {
          return usage_error(
              fmt::format("unexpected value '{}' for '--{}' found; no more were "
                          "expected",
                          *inline_value, name));
        }
        return usage_error(fmt::format("unexpected argument '{}' found", a));
      }
      if (name == "debug") {
        args.debug = true;
      } else if (name == "interactive") {
        args.interactive = true;
      } else if (name == "show-licenses") {
        args.show_licenses = true;
      } else if (name == "help") {
        help_long = true;
      } else if (name == "version") {
        version = true;
      } else {
        return usage_error(fmt::format("unexpected argument '{}' found", a));
      }
      continue;
    }
    // A cluster of short options; -c takes the rest of the cluster or the next word.
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      if (c == 'c') {
        std::string value;
        if (j + 1 < a.size()) {
          value = a.substr(j + 1);
          // For "-dc=x" the d sets debug, the rest after c is "=x", and the value becomes "x";
          // "-dcx" gives the same.
          if (value.starts_with('=')) value.erase(0, 1);
        } else if (i + 1 < argv.size()) {
          value = argv[++i];
        } else {
          return usage_error("a value is required for '--config <CONFIG>' but none was supplied");
        }
        if (auto err = set_config(std::move(value))) return *err;
        break;
      }
      switch (c) {
        case 'd':
          args.debug = true;
          break;
        case 'i':
          args.interactive = true;
          break;
        case 'l':
          args.show_licenses = true;
          break;
        case 'h':
          help_short = true;
          break;
        case 'V':
          version = true;
          break;
        default:
          return usage_error(fmt::format("unexpected argument '-{}' found", std::string(1, c)));
      }
    }
  }
  // Long help wins over short help, and both over version, whatever their order: "-Vh" prints the
  // short help.
  if (help_long) return PrintAndExit{help_text(true), 0};
  if (help_short) return PrintAndExit{help_text(false), 0};
  if (version) return PrintAndExit{fmt::format("{} {}\n", kProgramName, kProgramVersion), 0};
  return args;
}

}  // namespace vireo
