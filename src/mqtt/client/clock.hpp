#pragma once

// The event loop's time: the steady clock in the product, a virtual clock
// in tests, so keep-alive and connect limits run without waiting.

#include <chrono>
#include <functional>
#include <memory>

#include "base/async.hpp"

namespace vireo::mqtt {

using TimePoint = std::chrono::steady_clock::time_point;

// One pending call at a time.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // Calls `fn` on the io thread once `at` has come; replaces an earlier setting.
  virtual void set(TimePoint at, std::function<void()> fn) = 0;
  // Nothing is called until the next set().
  virtual void cancel() = 0;
  // Moves a pending setting to `at`, keeping its call (no new callable to
  // make and store); false, and nothing done, when none is pending.
  virtual bool move_to(TimePoint /*at*/) { return false; }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual std::unique_ptr<Alarm> make_alarm(Executor ex) = 0;
};

std::shared_ptr<Clock> steady_clock();

}  // namespace vireo::mqtt
