/*
 * Checks the two delayed reboot tasks, which ask the process to end with a given exit status. One
 * test starts each task on its own io_context and waits for the request at the installed outcome
 * receiver. The other cancels the wait and expects neither a log line nor an error.
 */
#include "rpc/reboot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

#include "base/exit.hpp"
#include "support/run.hpp"

namespace vireo::rpc {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The reboot tasks run beside the task set: their request reaches the
// receiver the set installs, after the delay and the log line.
TEST(Reboot, RequestsItsStatusBesideTheTasksAfterTheDelay) {
  struct Case {
    const char* line;
    int status;
    std::function<void(Executor)> start;
  };
  const Case cases[] = {
      {"Rebooting after a successful system update.", kExitAfterUpdate,
       [](Executor ex) {
         // The update's lock moves into the task. The check after the loop shows that it is free
         // again once the task is gone.
         auto lock = UpdateLock::try_acquire();
         ASSERT_TRUE(lock);
         start_reboot_after_update(ex, std::move(*lock));
       }},
      {"Rebooting after performing a factory reset.", kExitAfterFactoryReset,
       [](Executor ex) { start_reboot_after_factory_reset(ex); }},
  };
  for (const auto& c : cases) {
    test::LogCapture logs(log::Level::Info);
    asio::io_context io;
    std::optional<Status> received;
    bool logged_first = false;
    set_outcome_receiver(io, [&](Status s) {
      // Sampled inside the receiver, because after the run it could no longer be told whether the
      // line came before the request.
      logged_first = logs.contains(c.line);
      received = std::move(s);
      io.stop();
    });
    const auto started = Clock::now();
    c.start(io.get_executor());
    // An upper bound: the receiver's stop ends the run earlier, and a request that does not come
    // leaves received empty.
    io.run_for(seconds(10));
    ASSERT_TRUE(received) << c.line;
    EXPECT_GE(Clock::now() - started, kRebootDelay);
    ASSERT_FALSE(received->ok());
    EXPECT_EQ(received->error(), AgentError::exit_request(c.status));
    EXPECT_TRUE(logged_first) << c.line;
  }
  EXPECT_FALSE(UpdateLock::held());
}

TEST(Reboot, CancelledWaitAsksForNothing) {
  test::LogCapture logs(log::Level::Info);
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<Status> finished;
  asio::co_spawn(io, reboot_after_factory_reset(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Status s) {
                   finished = std::move(s);
                 }));
  // Brings the coroutine to its wait, so the signal meets a wait in progress.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(seconds(5));
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->ok());
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace vireo::rpc
