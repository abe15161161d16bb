/*
 * One process-wide atomic flag backs the lock: try_acquire sets it and the owning guard clears it.
 */
#include "rpc/update_lock.hpp"

namespace vireo::rpc {

std::atomic<bool>& UpdateLock::flag() {
  static std::atomic<bool> held{false};
  return held;
}

UpdateLock::Guard::~Guard() {
  if (owns_) flag().store(false);
}

std::optional<UpdateLock::Guard> UpdateLock::try_acquire() {
  bool expected = false;
  // Test and set are one atomic step, so two simultaneous callers cannot both succeed.
  if (!flag().compare_exchange_strong(expected, true)) return std::nullopt;
  return Guard();
}

bool UpdateLock::held() {
  return flag().load();
}

}  // namespace vireo::rpc
