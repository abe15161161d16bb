#include "rpc/reboot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "lib/log.hpp"
#include "support/death_test.hpp"

namespace vireo::rpc {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The child of a death test: the agent's logger, a pool thread busy in
// blocking work and another task still waiting when the reboot comes.
template <class Start>
void run_until_reboot(Start start) {
  log::install(log::Filter{log::Level::Info, {}, {}}, log::Style::Never);
  asio::post(blocking_pool(), [] { std::this_thread::sleep_for(seconds(30)); });
  asio::io_context io;
  auto other_task = []() -> Task<void> { co_await sleep_for(seconds(30)); };
  asio::co_spawn(io, other_task(), asio::detached);
  start(io.get_executor());
  io.run();
}

class RebootDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_threadsafe_death_tests(); }
};

TEST_F(RebootDeathTest, AfterUpdateEndsWith100AfterThreeSeconds) {
  const auto started = Clock::now();
  EXPECT_EXIT(run_until_reboot([](Executor ex) {
                auto lock = UpdateLock::try_acquire();
                if (!lock) std::abort();
                start_reboot_after_update(ex, std::move(*lock));
              }),
              ::testing::ExitedWithCode(100),
              "INFO  vireo::rpc\\] Rebooting after a successful system update\\.");
  const auto took = Clock::now() - started;
  EXPECT_GE(took, seconds(3));
  // Not held up by the busy pool thread or the waiting task (30 s each).
  EXPECT_LT(took, seconds(20));
}

TEST_F(RebootDeathTest, AfterFactoryResetEndsWith102AfterThreeSeconds) {
  const auto started = Clock::now();
  EXPECT_EXIT(run_until_reboot([](Executor ex) { start_reboot_after_factory_reset(ex); }),
              ::testing::ExitedWithCode(102),
              "INFO  vireo::rpc\\] Rebooting after performing a factory reset\\.");
  const auto took = Clock::now() - started;
  EXPECT_GE(took, seconds(3));
  EXPECT_LT(took, seconds(20));
}

TEST(Reboot, CancelledWaitDoesNotEndTheProcess) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(
      io, reboot_after_factory_reset(),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(seconds(5));
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vireo::rpc
