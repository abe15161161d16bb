// Keep-alive flow: the session's clock, and the one alarm that wakes a poll
// at the next deadline (the connect limit while connecting, the keep-alive
// deadline once up).

#include "mqtt/client/event_loop_impl.hpp"

namespace vireo::mqtt {

bool EventLoopImpl::keep_alive(TimePoint now) {
  auto tick = session_.on_tick(now);
  if (tick) return true;
  fail(std::move(tick).error());
  return false;
}

void EventLoopImpl::set_alarm() {
  std::optional<TimePoint> deadline;
  if (phase_ == Phase::Connecting) deadline = connect_deadline_;
  if (phase_ == Phase::Up) deadline = session_.next_deadline();
  if (deadline) {
    // Most waits only move the deadline: the pending call stays.
    if (!alarm_->move_to(*deadline)) alarm_->set(*deadline, waker());
  } else {
    alarm_->cancel();
  }
}

}  // namespace vireo::mqtt
