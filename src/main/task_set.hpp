#pragma once

#include <boost/asio/signal_set.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"

namespace vireo {

struct TaskSetOutcome {
  enum class End { AllSucceeded, TaskFailed, Interrupted, ExitRequested };
  End end = End::AllSucceeded;
  // The first failure with End::TaskFailed; the request with End::ExitRequested.
  std::optional<AgentError> failure;
};

// Drives the tasks together on the caller's executor until all have ended,
// one fails, or `interrupt` fires. Whatever still runs then is cancelled and
// waited for, so no task outlives the call. A task that throws counts as a
// failed task.
//
// An exit request (AgentError::exit_request), from a task of the set or
// from one started with spawn_beside_tasks while the set runs, is handed
// to on_exit at once, within that task's completion and before any other
// task runs again (the product passes exit_now). Should on_exit return,
// the set ends with End::ExitRequested and stops nothing.
Task<TaskSetOutcome> run_task_set(std::vector<Task<Status>> tasks, asio::signal_set& interrupt,
                                  std::function<void(int)> on_exit);

}  // namespace vireo
