// The product's alarm on the steady clock: however often it is set, it calls
// once, not before the latest setting, and leaves no wait behind that would
// keep the io_context running.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vector>

#include "mqtt/client/clock.hpp"

namespace vireo::mqtt {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Calls {
  std::vector<std::pair<int, TimePoint>> made;  // which setting, and when
  std::function<void()> fn(int which) {
    return [this, which] { made.emplace_back(which, Steady::now()); };
  }
};

TEST(SteadyAlarm, CallsOnceForTheLastSettingWhetherItMovedLaterOrEarlier) {
  const struct {
    const char* what;
    std::vector<std::chrono::milliseconds> settings;  // from now, in order
  } cases[] = {
      {"moved later, as each packet moves the keep-alive", {20ms, 40ms, 60ms}},
      {"moved earlier", {3600s, 30ms}},
      {"earlier, then later again", {3600s, 10ms, 50ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto alarm = steady_clock()->make_alarm(io.get_executor());
    Calls calls;
    TimePoint last{};
    for (std::size_t i = 0; i < c.settings.size(); ++i) {
      last = Steady::now() + c.settings[i];
      alarm->set(last, calls.fn(static_cast<int>(i)));
    }
    io.run_for(30s);
    // Ran out of work: the call came and no wait was left behind.
    EXPECT_TRUE(io.stopped());
    ASSERT_EQ(calls.made.size(), 1u);
    EXPECT_EQ(calls.made[0].first, static_cast<int>(c.settings.size() - 1));
    EXPECT_GE(calls.made[0].second, last);
  }
}

TEST(SteadyAlarm, CancelledOrDestroyedItCallsNothingAndLeavesNoWait) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
    asio::io_context io;
    auto alarm = steady_clock()->make_alarm(io.get_executor());
    Calls calls;
    alarm->set(Steady::now() + 10ms, calls.fn(0));
    alarm->set(Steady::now() + 3600s, calls.fn(1));  // the timer still waits for 10 ms
    if (destroy) {
      alarm.reset();
    } else {
      alarm->cancel();
    }
    io.run_for(30s);
    EXPECT_TRUE(io.stopped());
    EXPECT_TRUE(calls.made.empty());
    if (!destroy) {
      // Usable again after a cancel.
      io.restart();
      alarm->set(Steady::now() + 5ms, calls.fn(2));
      io.run_for(30s);
      ASSERT_EQ(calls.made.size(), 1u);
      EXPECT_EQ(calls.made[0].first, 2);
    }
  }
}

// move_to is set() without a new call: it needs a pending one.
TEST(SteadyAlarm, MovingKeepsThePendingCallAndNeedsOne) {
  asio::io_context io;
  auto alarm = steady_clock()->make_alarm(io.get_executor());
  Calls calls;
  EXPECT_FALSE(alarm->move_to(Steady::now() + 5ms));  // nothing set yet

  alarm->set(Steady::now() + 3600s, calls.fn(0));
  const TimePoint moved = Steady::now() + 20ms;
  EXPECT_TRUE(alarm->move_to(moved));
  io.run_for(30s);
  EXPECT_TRUE(io.stopped());
  ASSERT_EQ(calls.made.size(), 1u);
  EXPECT_EQ(calls.made[0].first, 0);
  EXPECT_GE(calls.made[0].second, moved);
  EXPECT_FALSE(alarm->move_to(Steady::now() + 5ms));  // it went off

  alarm->set(Steady::now() + 3600s, calls.fn(1));
  alarm->cancel();
  EXPECT_FALSE(alarm->move_to(Steady::now() + 5ms));
  io.restart();
  io.run_for(30s);
  EXPECT_EQ(calls.made.size(), 1u);
}

}  // namespace
}  // namespace vireo::mqtt
