/*
 * Checks how race_steps turns one finished wait on a read, an inject queue and a timer into the
 * steps to take next. Both tests are tables that pair a hand-written race result with the exact
 * steps expected, in order, so no I/O runs. The first calls race_steps without a hook; the second
 * passes one and also checks whether it was consulted.
 */
#include "source/race_steps.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vireo::source {
namespace {

// Asio reports operation_aborted for a cancelled operation, so in the rows kAborted marks a branch
// that lost the race.
const error_code kOk{};
const error_code kAborted = asio::error::operation_aborted;
const error_code kEof = asio::error::eof;
const error_code kReset = asio::error::connection_reset;

// Branches: 0 read, 1 inject wait, 2 timer. Each row is one way a wait can
// end, with the results the group reports for all three branches.
TEST(RaceSteps, EveryCompletedBranchCountsInCompletionOrder) {
  struct Case {
    const char* what;
    // Filled in as completion order, read error, byte count, inject error and timer error. {{1, 0,
    // 2}, kOk, 7, kOk, kAborted} means the queue finished first but the read still brought 7
    // bytes, so Inject comes before Chunk.
    RaceEnd race;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"read wins", {{0, 1, 2}, kOk, 5, kAborted, kAborted}, {Step::Chunk}},
      {"inject wins", {{1, 0, 2}, kAborted, 0, kOk, kAborted}, {Step::Inject}},
      {"time-out", {{2, 0, 1}, kAborted, 0, kAborted, kOk}, {Step::TimedOut}},
      {"a losing read that delivered bytes",
       {{1, 0, 2}, kOk, 7, kOk, kAborted},
       {Step::Inject, Step::Chunk}},
      {"bytes delivered as the limit ran out", {{2, 0, 1}, kOk, 3, kAborted, kOk}, {Step::Chunk}},
      {"the queue became ready as the limit ran out",
       {{2, 1, 0}, kAborted, 0, kOk, kOk},
       {Step::Inject}},
      {"both arrived before the limit", {{0, 1, 2}, kOk, 1, kOk, kOk}, {Step::Chunk, Step::Inject}},
      {"peer closed", {{0, 1, 2}, kEof, 0, kAborted, kAborted}, {Step::PeerClosed}},
      {"peer closed after an injection",
       {{1, 0, 2}, kEof, 0, kOk, kAborted},
       {Step::Inject, Step::PeerClosed}},
      {"the end of the stream stops the rest", {{0, 1, 2}, kEof, 0, kOk, kOk}, {Step::PeerClosed}},
      {"read failed", {{0, 2, 1}, kReset, 0, kAborted, kOk}, {Step::ReadFailed}},
      {"everything cancelled", {{0, 1, 2}, kAborted, 0, kAborted, kAborted}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(race_steps(c.race), c.steps) << c.what;
  }
}

// The hook decides whether what reached the source by the limit counts:
// bytes that made no payload yet do not stop a time-out; data the source
// finds waiting does.
TEST(RaceSteps, TheHookDecidesWhatArrivedInTime) {
  struct Case {
    const char* what;
    RaceEnd race;
    // Once the timer has expired, true gives Late if the read brought nothing, while false adds
    // TimedOut after a Chunk of 3 bytes.
    bool hook_says;
    // The hook is to run only when the timer expired and neither an injection nor the end of the
    // stream decided the outcome.
    bool asked;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"bytes that made a payload", {{2, 0, 1}, kOk, 3, kAborted, kOk}, true, true, {Step::Chunk}},
      {"bytes that made no payload",
       {{2, 0, 1}, kOk, 3, kAborted, kOk},
       false,
       true,
       {Step::Chunk, Step::TimedOut}},
      {"data found waiting", {{2, 0, 1}, kAborted, 0, kAborted, kOk}, true, true, {Step::Late}},
      {"nothing anywhere", {{2, 0, 1}, kAborted, 0, kAborted, kOk}, false, true, {Step::TimedOut}},
      {"an injection arrived", {{2, 1, 0}, kAborted, 0, kOk, kOk}, false, false, {Step::Inject}},
      {"the limit did not run out",
       {{0, 1, 2}, kOk, 3, kAborted, kAborted},
       false,
       false,
       {Step::Chunk}},
      {"the stream ended", {{2, 0, 1}, kEof, 0, kAborted, kOk}, false, false, {Step::PeerClosed}},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto hook = [&asked, &c]() {
      asked = true;
      return c.hook_says;
    };
    EXPECT_EQ(race_steps(c.race, hook), c.steps) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

}  // namespace
}  // namespace vireo::source
