#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace vireo::rpc {

// Admits one system update at a time, process-wide. Never waited for: a
// second update is refused while the lock is held, also by the reboot that
// follows a successful update.
class UpdateLock {
 public:
  // Holds the lock until destroyed; moving hands it on.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class UpdateLock;
    Guard() = default;
    bool owns_ = true;
  };

  // The guard, or nullopt while someone else holds the lock.
  static std::optional<Guard> try_acquire();
  static bool held();

 private:
  static std::atomic<bool>& flag();
};

}  // namespace vireo::rpc
