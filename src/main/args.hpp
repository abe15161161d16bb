#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vireo {

struct Args {
  std::optional<std::string> config;
  bool debug = false;
  bool interactive = false;
  bool show_licenses = false;
  friend bool operator==(const Args&, const Args&) = default;
};

// What the command line asks for besides running.
struct PrintAndExit {
  std::string text;  // for standard output (status 0) or standard error (status 2)
  int status;
};

inline constexpr const char* kProgramName = "vireo";
inline constexpr const char* kProgramVersion = "0.8.2";

// Parses argv (without the program name). Help and version give their
// text with status 0; a usage error gives the message with status 2.
std::variant<Args, PrintAndExit> parse_args(const std::vector<std::string>& argv);

}  // namespace vireo
