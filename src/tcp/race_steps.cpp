/*
 * Walks the branches in completion order and turns their results into steps, stopping early when
 * the read has ended or failed.
 */
#include "tcp/race_steps.hpp"

namespace vireo::tcp {

std::vector<Step> race_steps(const std::array<std::size_t, 3>& order, const error_code& read_ec,
                             std::size_t bytes, const error_code& wait_ec,
                             const error_code& timer_ec) {
  std::vector<Step> steps;
  bool arrived = false;
  for (const std::size_t branch : order) {
    if (branch == 0) {
      // Bytes come before the error, so data delivered along with an error still counts as a
      // chunk.
      if (bytes > 0) {
        steps.push_back(Step::Chunk);
        arrived = true;
      } else if (read_ec == asio::error::eof) {
        steps.push_back(Step::PeerClosed);
        return steps;
      } else if (read_ec && read_ec != asio::error::operation_aborted) {
        steps.push_back(Step::ReadFailed);
        return steps;
      }
    } else if (branch == 1 && !wait_ec) {
      steps.push_back(Step::Inject);
      arrived = true;
    }
  }
  // Judged after the loop, wherever the timer stands in order: with {2, 0, 1} and 10 bytes read,
  // the result holds Chunk and no TimedOut.
  if (!timer_ec && !arrived) steps.push_back(Step::TimedOut);
  return steps;
}

}  // namespace vireo::tcp
