/*
 * Lists steps in completion order, returning early when the stream ended or failed, and judges the
 * time limit last.
 */
#include "source/race_steps.hpp"

namespace vireo::source {

std::vector<Step> race_steps(const RaceEnd& race, const ArrivedInTime& arrived_in_time) {
  std::vector<Step> steps;
  bool injected = false;
  for (const std::size_t branch : race.order) {
    if (branch == 0) {
      // Bytes take precedence over an error reported with them.
      if (race.bytes > 0) {
        steps.push_back(Step::Chunk);
      } else if (race.read_ec == asio::error::eof) {
        steps.push_back(Step::PeerClosed);
        return steps;
      } else if (race.read_ec && race.read_ec != asio::error::operation_aborted) {
        steps.push_back(Step::ReadFailed);
        return steps;
      }
    } else if (branch == 1 && !race.wait_ec) {
      steps.push_back(Step::Inject);
      injected = true;
    }
  }
  if (race.timer_ec || injected) return steps;
  const bool chunk = race.bytes > 0;
  if (arrived_in_time) {
    // Asked even after a Chunk: if 5 bytes arrived but the hook says false, TimedOut follows
    // Chunk.
    const bool arrived = arrived_in_time();
    if (!arrived) {
      steps.push_back(Step::TimedOut);
    } else if (!chunk) {
      steps.push_back(Step::Late);
    }
  } else if (!chunk) {
    steps.push_back(Step::TimedOut);
  }
  return steps;
}

}  // namespace vireo::source
