/*
 * Checks the two steps between a typed line and an action. One table runs complete commands, with
 * the serial and tcp switches, through the interpreter and flattens the resulting variant to text,
 * so target and payload are compared as one string. The other feeds lines to a buffer that trims
 * them, joins continued ones and hands back a command once it is complete. Each row gets a fresh
 * buffer, so an unfinished command cannot leak into the next row.
 */
#include "cmd/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vireo::cmd {
namespace {

// std::get throws unless the variant holds an Inject, so the other two alternatives have to return
// first.
std::string show(const Command& c) {
  if (std::holds_alternative<Exit>(c)) return "exit";
  if (std::holds_alternative<Unknown>(c)) return "unknown";
  const auto& i = std::get<Inject>(c);
  const char* to = i.target == Target::Rpc ? "rpc" : i.target == Target::Tcp ? "tcp" : "serial";
  return std::string(to) + ":" + i.payload;
}

TEST(Interpret, CommandTable) {
  struct Case {
    std::string command;
    bool serial, tcp;
    std::string expected;
  };
  // Exactly one space separates the channel word from its payload: "rpc  two spaces" keeps its
  // second space, and a bare "rpc" is unknown. Exit is matched by prefix, hence "exits".
  const std::vector<Case> cases = {
      {R"(rpc {"jsonrpc":"2.0"})", false, false, R"(rpc:{"jsonrpc":"2.0"})"},
      {"rpc  two spaces", false, false, "rpc: two spaces"},
      {"rpc", true, true, "unknown"},
      {"rp", true, true, "unknown"},
      {"", true, true, "unknown"},
      {"tcp hello", true, true, "tcp:hello"},
      {"tcp hello", true, false, "unknown"},
      {"serial ping pong", true, true, "serial:ping pong"},
      {"serial ping", false, true, "unknown"},
      {"serialx", true, true, "unknown"},
      {"serial", true, true, "unknown"},
      {"tcpx", true, true, "unknown"},
      {"exit", false, false, "exit"},
      {"exit now", false, false, "exit"},
      {"exits", true, true, "exit"},
      {"EXIT", true, true, "unknown"},
      {"quit", true, true, "unknown"},
      {"Rpc x", true, true, "unknown"},
      // The channel checks come first: "rpc exit" injects.
      {"rpc exit", true, true, "rpc:exit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(interpret(c.command, c.serial, c.tcp)), c.expected)
        << "command: " << c.command << " serial=" << c.serial << " tcp=" << c.tcp;
  }
}

TEST(CommandBuffer, TrimsAndJoinsContinuedLines) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> commands;
  };
  // A blank line does not end a continuation: "2,\" still joins "rpc [1,\" after two of them, with
  // one space between.
  const std::vector<Case> cases = {
      {{"rpc {}"}, {"rpc {}"}},
      {{"   rpc {}  \t\r"}, {"rpc {}"}},
      // Unicode white space: no-break space, em space, ideographic space.
      {{"\xC2\xA0tcp caf\xC3\xA9\xE2\x80\x83", "\xE3\x80\x80serial x"},
       {"tcp caf\xC3\xA9", "serial x"}},
      {{"", "   ", "\r"}, {}},
      {{"rpc {\\", "\"a\":1}"}, {"rpc { \"a\":1}"}},
      {{"rpc [1,\\", "", "  ", "2,\\", "3]"}, {"rpc [1, 2, 3]"}},
      // Only one trailing backslash goes; the joined text is not trimmed again.
      {{"tcp a\\\\", "b"}, {"tcp a\\ b"}},
      {{"\\", "exit"}, {" exit"}},
      {{"rpc a\\"}, {}},
      {{"rpc a", "rpc b"}, {"rpc a", "rpc b"}},
  };
  for (const auto& c : cases) {
    CommandBuffer buf;
    std::vector<std::string> got;
    for (const auto& l : c.lines) {
      if (auto cmd = buf.add_line(l)) got.push_back(*cmd);
    }
    EXPECT_EQ(got, c.commands) << testing::PrintToString(c.lines);
  }
}

}  // namespace
}  // namespace vireo::cmd
