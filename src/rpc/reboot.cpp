/*
 * Each task sleeps for kRebootDelay and then returns an exit request as its error; the start
 * functions launch it beside the other tasks.
 */
#include "rpc/reboot.hpp"

#include "base/exit.hpp"
#include "base/log.hpp"

namespace vireo::rpc {

// The guard is never read; holding it as a parameter keeps the lock taken throughout the sleep.
Task<Status> reboot_after_update(UpdateLock::Guard update_lock) {
  const bool slept = co_await sleep_for(kRebootDelay);
  if (!slept) co_return Status{};
  LOG_INFO("vireo::rpc", "Rebooting after a successful system update.");
  co_return AgentError::exit_request(kExitAfterUpdate);
}

Task<Status> reboot_after_factory_reset() {
  const bool slept = co_await sleep_for(kRebootDelay);
  if (!slept) co_return Status{};
  LOG_INFO("vireo::rpc", "Rebooting after performing a factory reset.");
  co_return AgentError::exit_request(kExitAfterFactoryReset);
}

void start_reboot_after_update(Executor ex, UpdateLock::Guard update_lock) {
  spawn_beside_tasks(ex, reboot_after_update(std::move(update_lock)));
}

void start_reboot_after_factory_reset(Executor ex) {
  spawn_beside_tasks(ex, reboot_after_factory_reset());
}

}  // namespace vireo::rpc
