#include "rpc/reboot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/exit.hpp"
#include "lib/log.hpp"

namespace vireo::rpc {

// The co_await stays out of the if condition: g++ 12 miscompiles that form.
Task<void> reboot_after_update(UpdateLock::Guard update_lock) {
  const bool slept = co_await sleep_for(kRebootDelay);
  if (!slept) co_return;
  LOG_INFO("vireo::rpc", "Rebooting after a successful system update.");
  exit_now(kExitAfterUpdate);
}

Task<void> reboot_after_factory_reset() {
  const bool slept = co_await sleep_for(kRebootDelay);
  if (!slept) co_return;
  LOG_INFO("vireo::rpc", "Rebooting after performing a factory reset.");
  exit_now(kExitAfterFactoryReset);
}

void start_reboot_after_update(Executor ex, UpdateLock::Guard update_lock) {
  asio::co_spawn(ex, reboot_after_update(std::move(update_lock)), asio::detached);
}

void start_reboot_after_factory_reset(Executor ex) {
  asio::co_spawn(ex, reboot_after_factory_reset(), asio::detached);
}

}  // namespace vireo::rpc
