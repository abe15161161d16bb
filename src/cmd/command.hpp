#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vireo::cmd {

enum class Target { Rpc, Tcp, Serial };

struct Inject {
  Target target;
  std::string payload;
  friend bool operator==(const Inject&, const Inject&) = default;
};
struct Exit {
  friend bool operator==(const Exit&, const Exit&) = default;
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
using Command = std::variant<Inject, Exit, Unknown>;

// What a whole command asks for; a command whose queue is absent is unknown.
Command interpret(std::string_view command, bool serial_enabled, bool tcp_enabled);

// Joins lines that end in a backslash into one command.
class CommandBuffer {
 public:
  // Takes one input line (valid UTF-8, no line feed); returns the whole
  // command once a line does not continue it.
  std::optional<std::string> add_line(std::string_view line);

 private:
  std::string pending_;
};

}  // namespace vireo::cmd
