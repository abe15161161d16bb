#include "mqtt/client/keep_alive.hpp"

#include <algorithm>

namespace vireo::mqtt {

void KeepAlive::start(std::chrono::seconds interval, TimePoint now) {
  interval_ = interval;
  last_sent_ = now;
  last_received_ = now;
  ping_sent_.reset();
}

std::optional<KeepAlive::TimePoint> KeepAlive::deadline() const {
  if (interval_.count() == 0) return std::nullopt;
  if (ping_sent_) return std::max(*ping_sent_, last_received_) + interval_;
  return std::min(last_sent_, last_received_) + interval_;
}

KeepAlive::Due KeepAlive::tick(TimePoint now, bool sending) {
  if (interval_.count() == 0) return Due::Nothing;
  if (ping_sent_) {
    return now >= std::max(*ping_sent_, last_received_) + interval_ ? Due::NoAnswer : Due::Nothing;
  }
  // A broker that takes our packets but says nothing may be gone (a
  // half-open connection): ask it, however busy the sending side is.
  const bool quiet_broker = now >= last_received_ + interval_;
  const bool quiet_client = now >= last_sent_ + interval_ && !sending;
  if (!quiet_broker && !quiet_client) return Due::Nothing;
  ping_sent_ = now;
  return Due::Ping;
}

}  // namespace vireo::mqtt
