#pragma once

// The reboot requests that follow a successful procedure: the process ends
// with a status that the service manager turns into a reboot. The update
// lock is held until the process ends, so no second update starts meanwhile.

#include "base/async.hpp"
#include "rpc/update_lock.hpp"

namespace vireo::rpc {

inline constexpr int kExitAfterUpdate = 100;
inline constexpr int kExitAfterFactoryReset = 102;
// Time for the response to reach the broker before the process ends.
inline constexpr std::chrono::seconds kRebootDelay{3};

// Sleeps, logs and ends with the exit request (100, 102).
// Cancellation: ends with success, asking for nothing.
Task<Status> reboot_after_update(UpdateLock::Guard update_lock);
Task<Status> reboot_after_factory_reset();

// Start the tasks above beside the task set on ex (spawn_beside_tasks),
// which ends the process on their request.
void start_reboot_after_update(Executor ex, UpdateLock::Guard update_lock);
void start_reboot_after_factory_reset(Executor ex);

}  // namespace vireo::rpc
