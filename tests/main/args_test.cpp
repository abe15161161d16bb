/*
 * Checks the command-line parser by handing parse_args literal argument vectors, without a program
 * name, and looking at which alternative of the returned variant comes back. Accepted input yields
 * an Args that is compared whole, while usage errors, help and version yield a PrintAndExit
 * carrying a status and a text. Two helpers unwrap the expected alternative, so the tests read as
 * tables of input against outcome.
 */
#include <gtest/gtest.h>

#include "main/args.hpp"

namespace vireo {
namespace {

// The wrong alternative fails the test but still returns a default value, so std::get can't throw
// and the remaining cases run.
Args parsed(std::vector<std::string> argv) {
  auto r = parse_args(argv);
  EXPECT_TRUE(std::holds_alternative<Args>(r));
  return std::holds_alternative<Args>(r) ? std::get<Args>(r) : Args{};
}

PrintAndExit printed(std::vector<std::string> argv) {
  auto r = parse_args(argv);
  EXPECT_TRUE(std::holds_alternative<PrintAndExit>(r));
  return std::holds_alternative<PrintAndExit>(r) ? std::get<PrintAndExit>(r) : PrintAndExit{};
}

TEST(ArgsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> argv;
    Args expected;
  };
  // Besides plain flags, the rows cover clusters and the ways to give a value: in "-dc /x" the
  // last letter takes the next argument, "-c/x" carries it attached, and "--config" accepts
  // "-weird" although it starts with a dash.
  const Case cases[] = {
      {{}, {}},
      {{"-d"}, {.debug = true}},
      {{"--debug", "--interactive"}, {.debug = true, .interactive = true}},
      {{"-di"}, {.debug = true, .interactive = true}},
      {{"-c", "/tmp/a.json"}, {.config = "/tmp/a.json"}},
      {{"--config", "-weird"}, {.config = "-weird"}},
      {{"--config=/x"}, {.config = "/x"}},
      {{"-c/x", "-l"}, {.config = "/x", .show_licenses = true}},
      {{"-dc", "/x"}, {.config = "/x", .debug = true}},
      {{"-l", "-d"}, {.debug = true, .show_licenses = true}},
      {{"--show-licenses"}, {.show_licenses = true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parsed(c.argv), c.expected);
}

TEST(ArgsTest, UsageErrorsExitTwoWithAHint) {
  // Covers a missing value, unknown options, positionals (even after "--"), a repeated option and
  // a value given to a flag.
  const std::vector<std::vector<std::string>> bad = {
      {"--config"},           {"-c"},          {"--bogus"}, {"-x"}, {"positional"},
      {"-c", "a", "-c", "b"}, {"--debug=yes"}, {"--", "x"},
  };
  for (const auto& argv : bad) {
    const auto p = printed(argv);
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.text.starts_with("error: ")) << p.text;
    EXPECT_NE(p.text.find("Usage: vireo [OPTIONS]"), std::string::npos);
    EXPECT_NE(p.text.find("--help"), std::string::npos);
  }
  EXPECT_NE(printed({"--config"}).text.find("a value is required for '--config <CONFIG>'"),
            std::string::npos);
}

TEST(ArgsTest, HelpAndVersion) {
  EXPECT_EQ(printed({"-V"}).text, "vireo 0.8.2\n");
  EXPECT_EQ(printed({"--version"}).status, 0);

  const auto short_help = printed({"-h"});
  EXPECT_EQ(short_help.status, 0);
  for (const char* text :
       {"-d, --debug", "Set log level to debug", "-c, --config <CONFIG>",
        "Path to configuration file", "-i, --interactive", "Enable command handler",
        "-l, --show-licenses", "Display third-party license information",
        "Print help (see more with '--help')", "-V, --version", "Print version"}) {
    EXPECT_NE(short_help.text.find(text), std::string::npos) << text;
  }
  const auto long_help = printed({"--help"});
  EXPECT_NE(long_help.text.find("Print help (see a summary with '-h')"), std::string::npos);
  EXPECT_GT(long_help.text.size(), short_help.text.size());  // adds the longer description
}

}  // namespace
}  // namespace vireo
