/*
 * Turns console input into commands in two steps: the buffer trims and joins lines until one does
 * not continue, then the whole text is matched by its prefix.
 */
#include "cmd/command.hpp"

#include <utility>

#include "base/utf8.hpp"

namespace vireo::cmd {

Command interpret(std::string_view command, bool serial_enabled, bool tcp_enabled) {
  // The shortest command, "exit", has four bytes.
  if (command.size() < 4) return Unknown{};
  if (command.starts_with("rpc ")) return Inject{Target::Rpc, std::string(command.substr(4))};
  if (tcp_enabled && command.starts_with("tcp ")) {
    return Inject{Target::Tcp, std::string(command.substr(4))};
  }
  if (serial_enabled && command.starts_with("serial ")) {
    return Inject{Target::Serial, std::string(command.substr(7))};
  }
  // Anything that starts with these four bytes quits, "exits" included.
  if (command.starts_with("exit")) return Exit{};
  return Unknown{};
}

std::optional<std::string> CommandBuffer::add_line(std::string_view line) {
  const std::string_view text = utf8::trim(line);
  // A blank line neither ends nor clears a command that is being continued.
  if (text.empty()) return std::nullopt;
  // The backslash becomes one space: "rpc a\" followed by "b" gives "rpc a b".
  if (text.back() == '\\') {
    pending_.append(text.substr(0, text.size() - 1));
    pending_.push_back(' ');
    return std::nullopt;
  }
  pending_.append(text);
  return std::exchange(pending_, std::string());
}

}  // namespace vireo::cmd
