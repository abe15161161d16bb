#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>

#include "base/exit.hpp"
#include "main/task_set.hpp"
#include "support/death_test.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

using namespace std::chrono_literals;

struct Probe {
  std::vector<std::string> events;
  int started = 0;
};

Task<Status> finishes(Probe& p, std::string name, std::chrono::milliseconds after) {
  co_await sleep_for(after);
  p.events.push_back(name + " done");
  co_return Status{};
}

Task<Status> fails(Probe& p, std::chrono::milliseconds after) {
  co_await sleep_for(after);
  p.events.push_back("failing");
  co_return AgentError::mqtt("publish refused");
}

// Records, when a task's frame goes, that it stopped: by a cancelled wait,
// or by the exception a wait throws when the cancellation came between two
// waits (a late timer under load).
struct Stopped {
  Probe& p;
  std::string name;
  ~Stopped() { p.events.push_back(name + " cancelled"); }
};

// Runs until cancelled and never runs on.
Task<Status> forever(Probe& p, std::string name) {
  ++p.started;
  Stopped stopped{p, std::move(name)};
  for (;;) {
    const bool slept = co_await sleep_for(5ms);
    if (!slept) co_return Status{};
  }
}

std::function<void(int)> no_exit() {
  return [](int status) { ADD_FAILURE() << "exit requested with " << status; };
}

Task<Status> asks_to_exit(Probe& p, int status, std::chrono::milliseconds after) {
  co_await sleep_for(after);
  p.events.push_back("asking");
  co_return AgentError::exit_request(status);
}

TEST(TaskSetTest, SuccessfulTasksDoNotStopTheOthers) {
  asio::io_context io;
  asio::signal_set sigs(io, SIGUSR2);
  Probe p;
  std::vector<Task<Status>> tasks;
  tasks.push_back(finishes(p, "placeholder", 0ms));
  tasks.push_back(finishes(p, "slow", 30ms));
  const auto out = test::run(io, run_task_set(std::move(tasks), sigs, no_exit()));
  EXPECT_EQ(out.end, TaskSetOutcome::End::AllSucceeded);
  EXPECT_EQ(p.events, (std::vector<std::string>{"placeholder done", "slow done"}));
}

TEST(TaskSetTest, FirstFailureStopsTheRest) {
  asio::io_context io;
  asio::signal_set sigs(io, SIGUSR2);
  Probe p;
  std::vector<Task<Status>> tasks;
  tasks.push_back(forever(p, "mqtt"));
  tasks.push_back(fails(p, 20ms));
  tasks.push_back(forever(p, "tcp"));
  const auto out = test::run(io, run_task_set(std::move(tasks), sigs, no_exit()));
  EXPECT_EQ(out.end, TaskSetOutcome::End::TaskFailed);
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->diagnostic(), "MqttError(\"publish refused\")");
  // Both survivors were stopped before the call returned.
  ASSERT_EQ(p.events.size(), 3u);
  EXPECT_EQ(p.events[0], "failing");
  EXPECT_EQ(std::count(p.events.begin(), p.events.end(), "mqtt cancelled"), 1);
  EXPECT_EQ(std::count(p.events.begin(), p.events.end(), "tcp cancelled"), 1);
}

TEST(TaskSetTest, InterruptStopsEverything) {
  asio::io_context io;
  asio::signal_set sigs(io, SIGUSR2);
  Probe p;
  std::vector<Task<Status>> tasks;
  tasks.push_back(forever(p, "a"));
  tasks.push_back(forever(p, "b"));
  // Only once both run: a task stopped before its first step never gets to
  // record anything (slow starts, e.g. under an emulator).
  auto interrupt_when_running = [&p]() -> Task<void> {
    while (p.started < 2)
      co_await sleep_for(1ms);
    ::raise(SIGUSR2);
  };
  asio::co_spawn(io, interrupt_when_running(), asio::detached);
  const auto out = test::run(io, run_task_set(std::move(tasks), sigs, no_exit()));
  EXPECT_EQ(out.end, TaskSetOutcome::End::Interrupted);
  EXPECT_EQ(p.events.size(), 2u);
}

TEST(TaskSetTest, ThrowingTaskCountsAsFailure) {
  asio::io_context io;
  asio::signal_set sigs(io, SIGUSR2);
  Probe p;
  auto thrower = []() -> Task<Status> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  std::vector<Task<Status>> tasks;
  tasks.push_back(forever(p, "a"));
  tasks.push_back(thrower());
  const auto out = test::run(io, run_task_set(std::move(tasks), sigs, no_exit()));
  EXPECT_EQ(out.end, TaskSetOutcome::End::TaskFailed);
  EXPECT_EQ(out.failure->diagnostic(), "TaskFailed(\"boom\")");
  EXPECT_EQ(p.events, std::vector<std::string>{"a cancelled"});
}

// The process ends on an exit request, from a task of the set or from one
// beside it: decided at the request's completion, stopping nothing first.
TEST(TaskSetTest, ExitRequestEndsTheSetAtOnceAndStopsNothing) {
  for (const bool beside : {false, true}) {
    Probe p;  // outlives io: the survivors' frames go with it
    asio::io_context io;
    asio::signal_set sigs(io, SIGUSR2);
    std::vector<Task<Status>> tasks;
    tasks.push_back(forever(p, "mqtt"));
    if (beside) {
      spawn_beside_tasks(io.get_executor(), asks_to_exit(p, 101, 20ms));
    } else {
      tasks.push_back(asks_to_exit(p, 0, 20ms));
    }
    tasks.push_back(forever(p, "tcp"));
    std::vector<int> requested;
    auto on_exit = [&](int status) {
      requested.push_back(status);
      p.events.push_back("exit");
    };
    const auto out = test::run(io, run_task_set(std::move(tasks), sigs, on_exit));
    const int status = beside ? 101 : 0;
    EXPECT_EQ(out.end, TaskSetOutcome::End::ExitRequested);
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(*out.failure, AgentError::exit_request(status));
    EXPECT_EQ(requested, std::vector<int>{status});
    EXPECT_EQ(p.events, (std::vector<std::string>{"asking", "exit"})) << beside;
  }
}

// Beside the set, only an exit request counts.
TEST(TaskSetTest, OtherOutcomesBesideTheSetChangeNothing) {
  Probe p;
  asio::io_context io;
  asio::signal_set sigs(io, SIGUSR2);
  spawn_beside_tasks(io.get_executor(), fails(p, 0ms));
  std::vector<Task<Status>> tasks;
  tasks.push_back(finishes(p, "slow", 30ms));
  const auto out = test::run(io, run_task_set(std::move(tasks), sigs, no_exit()));
  EXPECT_EQ(out.end, TaskSetOutcome::End::AllSucceeded);
  EXPECT_EQ(p.events, (std::vector<std::string>{"failing", "slow done"}));
}

// A reboot asked for after the set has ended (during the shutdown that
// follows an interrupt) still ends the process with its status.
TEST(TaskSetDeathTest, AnExitRequestAfterTheSetStillEndsTheProcess) {
  test::use_threadsafe_death_tests();
  auto after_the_set = [] {
    Probe p;
    asio::io_context io;
    asio::signal_set sigs(io, SIGUSR2);
    std::vector<Task<Status>> tasks;
    tasks.push_back(finishes(p, "quick", 0ms));
    test::run(io, run_task_set(std::move(tasks), sigs, no_exit()));
    spawn_beside_tasks(io.get_executor(), asks_to_exit(p, 100, 0ms));
    io.restart();
    io.run_for(2s);
  };
  EXPECT_EXIT(after_the_set(), testing::ExitedWithCode(100), "");
}

}  // namespace
}  // namespace vireo
