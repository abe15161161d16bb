#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

#include "base/async.hpp"

namespace vireo::source {

// What one wait for a read, the inject queue and the time limit asks of
// the runner, in completion order. Every branch that completed counts,
// winner or not: bytes a losing read still delivered are taken, and a limit
// that ran out while something arrived is no time-out.
enum class Step {
  Chunk,       // the read delivered bytes
  Inject,      // the inject queue is ready
  PeerClosed,  // the read saw the end of the stream; nothing after it counts
  ReadFailed,  // the read failed; nothing after it counts
  Late,        // the limit ran out, but the source still found data to take
  TimedOut,    // nothing arrived within the limit
};

// The parallel group's report for (read, inject wait, timer).
struct RaceEnd {
  std::array<std::size_t, 3> order;
  error_code read_ec;
  std::size_t bytes = 0;
  error_code wait_ec;
  error_code timer_ec;
};

// Asked only when the limit ran out and no injection arrived: whether the
// source holds something to publish after all (bytes that completed a
// payload, or data the device delivered that no read has returned yet).
using ArrivedInTime = std::function<bool()>;

// Without a hook, any delivered bytes count as arrived.
std::vector<Step> race_steps(const RaceEnd& race, const ArrivedInTime& arrived_in_time = {});

}  // namespace vireo::source
