#pragma once

// How a task ends the process: it returns AgentError::exit_request(status)
// and the task set (src/main) ends the process on it, at once, before any
// other task runs again. A task started outside the set (the reboot after
// a procedure) hands its outcome over with spawn_beside_tasks.

#include <functional>

#include "base/async.hpp"
#include "base/result.hpp"

namespace vireo {

// Ends the process at once with this status: standard output is flushed,
// nothing else is torn down (threads may be blocked in reads that would
// never return). Log records are already written whole when logged.
// Only the entry calls it, and a module whose interface says it does not
// return on failure.
[[noreturn]] void exit_now(int status);

// Runs `task` on ex, not awaited; when it ends, its outcome goes to the
// receiver set on ex's execution context, within the task's completion.
// While none is set, an exit request ends the process at once and any other
// outcome goes nowhere. Cancellation: none from outside.
void spawn_beside_tasks(Executor ex, Task<Status> task);

// The task set's receiver while it runs; an empty function removes it.
void set_outcome_receiver(asio::execution_context& context, std::function<void(Status)> receiver);

}  // namespace vireo
