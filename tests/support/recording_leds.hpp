#pragma once

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "leds/led.hpp"

namespace vireo::test {

// An LED driver that keeps every call, for tests to read back (from any
// thread).
class RecordingLeds final : public LedManager {
 public:
  using Call = std::pair<LedType, LedState>;

  void set_led(LedType led, LedState state) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(led, state);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls for one LED, in order.
  std::vector<LedState> states(LedType led) const {
    std::vector<LedState> out;
    for (const auto& [l, s] : calls()) {
      if (l == led) out.push_back(s);
    }
    return out;
  }
  bool saw(LedType led, LedState state) const {
    const auto s = states(led);
    return std::find(s.begin(), s.end(), state) != s.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace vireo::test
