/*
 * Checks by table how race_steps turns the end of a three-way wait into the steps to carry out.
 * The completion order sets the order of the steps, and each branch's error code says whether it
 * counts; a cancelled branch adds nothing.
 */
#include "tcp/race_steps.hpp"

#include <gtest/gtest.h>

namespace vireo::tcp {
namespace {

const error_code kOk{};
const error_code kAborted = asio::error::operation_aborted;
const error_code kEof = asio::error::eof;
const error_code kReset = asio::error::connection_reset;

// Branches: 0 read, 1 inject wait, 2 timer. Each row is one way a wait can
// end, with the results the group reports for all three branches.
TEST(RaceSteps, EveryCompletedBranchCountsInCompletionOrder) {
  struct Case {
    const char* what;
    std::array<std::size_t, 3> order;
    error_code read_ec;
    std::size_t bytes;
    error_code wait_ec, timer_ec;
    std::vector<Step> steps;
  };
  // A time-out is reported only when no other branch has a result: with order {2, 0, 1}, 3 bytes
  // read and the timer expired, the answer is Chunk alone. The end of the stream drops whatever
  // completed after it but not before: order {1, 0, 2} gives Inject and PeerClosed, while {0, 1,
  // 2} gives PeerClosed only.
  const std::vector<Case> cases = {
      {"read wins", {0, 1, 2}, kOk, 5, kAborted, kAborted, {Step::Chunk}},
      {"inject wins", {1, 0, 2}, kAborted, 0, kOk, kAborted, {Step::Inject}},
      {"time-out", {2, 0, 1}, kAborted, 0, kAborted, kOk, {Step::TimedOut}},
      {"a losing read that delivered bytes",
       {1, 0, 2},
       kOk,
       7,
       kOk,
       kAborted,
       {Step::Inject, Step::Chunk}},
      {"bytes delivered as the limit ran out", {2, 0, 1}, kOk, 3, kAborted, kOk, {Step::Chunk}},
      {"the queue became ready as the limit ran out",
       {2, 1, 0},
       kAborted,
       0,
       kOk,
       kOk,
       {Step::Inject}},
      {"both arrived before the limit", {0, 1, 2}, kOk, 1, kOk, kOk, {Step::Chunk, Step::Inject}},
      {"peer closed", {0, 1, 2}, kEof, 0, kAborted, kAborted, {Step::PeerClosed}},
      {"peer closed after an injection",
       {1, 0, 2},
       kEof,
       0,
       kOk,
       kAborted,
       {Step::Inject, Step::PeerClosed}},
      {"the end of the stream stops the rest", {0, 1, 2}, kEof, 0, kOk, kOk, {Step::PeerClosed}},
      {"read failed", {0, 2, 1}, kReset, 0, kAborted, kOk, {Step::ReadFailed}},
      {"everything cancelled", {0, 1, 2}, kAborted, 0, kAborted, kAborted, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(race_steps(c.order, c.read_ec, c.bytes, c.wait_ec, c.timer_ec), c.steps) << c.what;
  }
}

}  // namespace
}  // namespace vireo::tcp
