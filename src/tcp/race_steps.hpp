#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "lib/async.hpp"

namespace vireo::tcp {

// What one wait for a read, the inject queue and the time limit asks of
// the link, in completion order. Every branch that completed counts, winner
// or not: bytes a losing read still delivered are published, and a limit
// that ran out while something arrived is no time-out.
enum class Step {
  Chunk,       // the read delivered bytes
  Inject,      // the inject queue is ready
  PeerClosed,  // the read saw the end of the stream; nothing after it counts
  ReadFailed,  // the read failed; nothing after it counts
  TimedOut,    // nothing arrived within the limit
};

// order, and each branch's result, as the parallel group of
// (read, inject wait, timer) reports them.
std::vector<Step> race_steps(const std::array<std::size_t, 3>& order, const error_code& read_ec,
                             std::size_t bytes, const error_code& wait_ec,
                             const error_code& timer_ec);

}  // namespace vireo::tcp
