#pragma once

#include <boost/asio/signal_set.hpp>

#include <optional>
#include <vector>

#include "lib/async.hpp"
#include "lib/result.hpp"

namespace vireo {

struct TaskSetOutcome {
  enum class End { AllSucceeded, TaskFailed, Interrupted };
  End end = End::AllSucceeded;
  std::optional<AgentError> failure;  // the first failure, with End::TaskFailed
};

// Drives the tasks together on the caller's executor until all have ended,
// one fails, or `interrupt` fires. Whatever still runs then is cancelled and
// waited for, so no task outlives the call. A task that throws counts as a
// failed task.
Task<TaskSetOutcome> run_task_set(std::vector<Task<Status>> tasks, asio::signal_set& interrupt);

}  // namespace vireo
