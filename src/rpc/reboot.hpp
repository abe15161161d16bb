#pragma once

// The reboot requests that follow a successful procedure: the process ends
// with a status that the service manager turns into a reboot.

#include "lib/async.hpp"
#include "rpc/update_lock.hpp"

namespace vireo::rpc {

inline constexpr int kExitAfterUpdate = 100;
inline constexpr int kExitAfterFactoryReset = 102;
// Time for the response to reach the broker before the process ends.
inline constexpr std::chrono::seconds kRebootDelay{3};

// Sleeps, logs, ends the process; the update lock stays held to the end.
// Cancellation: the process is not ended.
Task<void> reboot_after_update(UpdateLock::Guard update_lock);
Task<void> reboot_after_factory_reset();

// Start the tasks above in the background on ex, not awaited.
void start_reboot_after_update(Executor ex, UpdateLock::Guard update_lock);
void start_reboot_after_factory_reset(Executor ex);

}  // namespace vireo::rpc
