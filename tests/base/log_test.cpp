/*
 * Exercises the logger from formatting to delivery. Filter::parse turns a default level and a
 * directive string into per-target levels plus an optional pattern after a slash; install() makes
 * a filter and a sink current for the LOG_ macros, and uninstall() removes them. The installed
 * logger is shared by the whole process, so each test that installs one captures records in a
 * local vector and uninstalls before it ends. A record reaches the sink only if its level is
 * enabled and its message matches the pattern.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

using log::Level;
using namespace std::string_literals;

TEST(LogFormatTest, RecordLayout) {
  // 2025-01-31T08:15:02Z
  const std::time_t t = 1738311302;
  // The level is padded to five columns, so INFO is followed by two spaces and ERROR by one, which
  // keeps the targets aligned.
  EXPECT_EQ(
      log::format_record(t, Level::Info, "vireo", "Modem manager started successfully", false),
      "[2025-01-31T08:15:02Z INFO  vireo] Modem manager started successfully\n");
  EXPECT_EQ(log::format_record(t, Level::Error, "vireo::mqtt", "x", false),
            "[2025-01-31T08:15:02Z ERROR vireo::mqtt] x\n");
  // Continuation lines are indented by four spaces, so a line that starts with a bracket marks a
  // new record.
  EXPECT_EQ(log::format_record(t, Level::Debug, "lib", "first\nsecond\nthird", false),
            "[2025-01-31T08:15:02Z DEBUG lib] first\n    second\n    third\n");
  // Coloured: the level in colour, the brackets dimmed, the rest unchanged.
  EXPECT_EQ(log::format_record(t, Level::Warn, "lib", "m", true),
            "\x1b[2m[\x1b[0m2025-01-31T08:15:02Z \x1b[33mWARN \x1b[0m lib\x1b[2m]\x1b[0m m\n");
}

TEST(LogFilterTest, DirectivesAndDefaults) {
  struct Case {
    Level default_level;
    const char* env;
    const char* target;
    Level expected;
  };
  // A target without a level, as in "lib", enables everything down to Trace, while an unknown
  // level such as "nonsense" drops the directive and leaves the default. A directive also covers
  // targets nested below its own, unless a longer one matches.
  const Case cases[] = {
      {Level::Info, "", "vireo", Level::Info},
      {Level::Debug, "", "vireo::mqtt", Level::Debug},
      // A global level in the variable does not replace ours.
      {Level::Info, "warn", "vireo", Level::Info},
      {Level::Info, "trace", "vireo", Level::Info},
      {Level::Info, "vireo=warn", "vireo", Level::Warn},
      {Level::Info, "vireo=warn", "vireo::mqtt", Level::Warn},
      // The more specific prefix wins, whatever the order.
      {Level::Info, "vireo::mqtt=trace,vireo=error", "vireo::mqtt", Level::Trace},
      {Level::Info, "vireo=error,vireo::mqtt=trace", "vireo::serial", Level::Error},
      {Level::Info, "lib=debug", "vireo", Level::Info},
      {Level::Info, "lib=off", "lib", Level::Off},
      {Level::Info, "lib", "lib", Level::Trace},
      {Level::Info, "lib=nonsense", "lib", Level::Info},
  };
  for (const auto& c : cases) {
    const auto f = log::Filter::parse(c.default_level, c.env);
    EXPECT_EQ(f.level_for(c.target), c.expected) << c.env << " / " << c.target;
  }
}

TEST(LogFilterTest, PatternAndLevelGate) {
  std::vector<std::string> got;
  log::install(log::Filter::parse(Level::Info, "vireo::tcp=debug/keep"), log::Style::Never,
               [&](std::string_view r) { got.emplace_back(r); });
  int formatted = 0;
  // Counts how often the argument is evaluated. A final count of 1 after two LOG_DEBUG calls shows
  // that the level is checked before the arguments are touched.
  const auto expensive = [&] {
    ++formatted;
    return std::string("keep me");
  };
  LOG_DEBUG("vireo", "{}", expensive());       // disabled: not even formatted
  LOG_DEBUG("vireo::tcp", "{}", expensive());  // enabled and matching
  LOG_INFO("vireo", "drop me");                // enabled but not matching the pattern
  LOG_INFO("vireo", "keep this");
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("DEBUG vireo::tcp] keep me"), std::string::npos);
  EXPECT_NE(got[1].find("INFO  vireo] keep this"), std::string::npos);
  log::uninstall();
}

TEST(LogFilterTest, InvalidPatternIsIgnoredWithOneWarning) {
  struct Case {
    const char* env;
    const char* pattern;
  };
  // None of these compiles as RE2: an unclosed bracket, a repetition of nothing, a trailing
  // backslash, an unclosed group and a range whose minimum exceeds its maximum.
  const Case cases[] = {
      {"/[", "["},
      {"/*abc", "*abc"},
      {"vireo=debug/\\", "\\"},
      {"vireo=debug/(a", "(a"},
      {"vireo=debug/a{2,1}", "a{2,1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const auto filter = log::Filter::parse(Level::Info, c.env);
    // Parsing keeps even an invalid pattern verbatim; it is install() that rejects it.
    ASSERT_EQ(filter.pattern, c.pattern);
    std::vector<std::string> got;
    log::install(filter, log::Style::Never, [&](std::string_view r) { got.emplace_back(r); });
    // The warning comes from install() itself and through the new sink, since nothing has been
    // logged yet.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("WARN  vireo] Ignoring the log filter pattern \""s + c.pattern + "\""),
              std::string::npos)
        << got[0];
    // The levels still apply and every message passes.
    LOG_DEBUG("vireo", "debug line");
    LOG_DEBUG("lib", "not enabled");
    LOG_INFO("lib", "anything at all");
    log::uninstall();
    // Without the debug directive there are two records, the warning and the last info line. With
    // it the "debug line" makes three; the debug record for lib stays below the Info default
    // either way.
    const bool debug = std::string_view(c.env).starts_with("vireo=debug");
    ASSERT_EQ(got.size(), debug ? 3u : 2u);
    EXPECT_TRUE(got.back().ends_with("INFO  lib] anything at all\n")) << got.back();
  }
}

TEST(LogFilterTest, PatternIsARe2Search) {
  struct Case {
    const char* pattern;
    const char* message;
    bool kept;
  };
  // The pattern is searched in the message alone, not in the finished record: "^read" matches
  // although the record begins with a bracket. Between \Q and \E the dot is literal, so "axb"
  // fails there but matches the plain "a.b".
  const Case cases[] = {
      {"timeout", "read timeout after 5 s", true},  // anywhere in the message
      {"^read", "read timeout", true},
      {"^timeout", "read timeout", false},
      {"time(out)?$", "a long time", true},
      {"\\d+ s", "after 12 s", true},
      {"\\d+ s", "after a while", false},
      {"(?i)TIMEOUT", "timeout", true},
      {"\\Qa.b\\E", "axb", false},
      {"a.b", "axb", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Building the filter directly skips the directive syntax, so the pattern needs no leading
    // slash.
    log::install(log::Filter{Level::Info, {}, c.pattern}, log::Style::Never,
                 [&](std::string_view r) { got.emplace_back(r); });
    LOG_INFO("vireo", "{}", c.message);
    log::uninstall();
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.pattern << " / " << c.message;
  }
}

TEST(LogFilterTest, HugeMessagesMatchWithoutExhaustingTheStack) {
  // Backtracking matchers recurse per character here.
  const std::string body(1 << 20, 'a');
  std::vector<std::size_t> got;
  log::install(log::Filter{Level::Info, {}, "(a|b)*needle"}, log::Style::Never,
               [&](std::string_view r) { got.push_back(r.size()); });
  LOG_INFO("vireo", "{}needle", body);
  // This message lacks the needle, so the matcher has to go through all 1,048,576 characters
  // before the record can be dropped.
  LOG_INFO("vireo", "{}", body);
  // The sink refers to the local vector, and a failed ASSERT returns from the test at once, so the
  // logger is removed before the checks.
  log::uninstall();
  ASSERT_EQ(got.size(), 1u);
  // The kept record is longer than the body because it also holds the prefix and the word
  // "needle".
  EXPECT_GT(got[0], body.size());

  got.clear();
  log::install(log::Filter{Level::Info, {}, ".*"}, log::Style::Never,
               [&](std::string_view r) { got.push_back(r.size()); });
  LOG_INFO("vireo", "{}", body);
  log::uninstall();
  EXPECT_EQ(got.size(), 1u);
}

TEST(LogStyleTest, Parse) {
  EXPECT_EQ(log::parse_style("always"), log::Style::Always);
  EXPECT_EQ(log::parse_style("never"), log::Style::Never);
  EXPECT_EQ(log::parse_style("auto"), log::Style::Auto);
  EXPECT_EQ(log::parse_style(""), log::Style::Auto);
}

TEST(LogConcurrencyTest, RecordsFromThreadsStayWhole) {
  std::vector<std::string> got;
  std::mutex m;
  log::install(log::Filter{Level::Info, {}, {}}, log::Style::Never, [&](std::string_view r) {
    // The sink takes its own lock, so the vector stays intact even if two threads deliver at the
    // same time.
    std::lock_guard lock(m);
    got.emplace_back(r);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        LOG_INFO("vireo", "thread {} line {}\nsecond part", t, i);
    });
  }
  for (auto& th : threads)
    th.join();
  // With the threads joined and the sink gone, the vector can be read without the mutex.
  log::uninstall();
  // Four threads with 200 messages each give 800 records; a two-line message still counts as one.
  ASSERT_EQ(got.size(), 800u);
  for (const auto& r : got) {
    // A record split or interleaved with another would not end in its own indented second line.
    EXPECT_TRUE(r.ends_with("\n    second part\n")) << r;
  }
}

}  // namespace
}  // namespace vireo
