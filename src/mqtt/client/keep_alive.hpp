#pragma once

// When a connection's keep-alive asks for a PINGREQ, and when its missing
// answer ends the connection.

#include <chrono>
#include <optional>

namespace vireo::mqtt {

class KeepAlive {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A connection starts at `now`; an interval of 0 turns keep-alive off.
  void start(std::chrono::seconds interval, TimePoint now);
  std::chrono::seconds interval() const { return interval_; }

  void sent(TimePoint now) { last_sent_ = now; }
  void received(TimePoint now) { last_received_ = now; }
  void answered() { ping_sent_.reset(); }

  // When tick() must next run (nullopt: no keep-alive).
  std::optional<TimePoint> deadline() const;

  enum class Due { Nothing, Ping, NoAnswer };
  // A PINGREQ is due after an interval without sending (unless something is
  // about to be sent: `sending`), or without receiving however much was sent;
  // Ping means it is taken as sent now. NoAnswer: a PINGREQ went unanswered,
  // with nothing at all received, for one more interval.
  Due tick(TimePoint now, bool sending);

 private:
  std::chrono::seconds interval_{0};
  TimePoint last_sent_{};
  TimePoint last_received_{};
  std::optional<TimePoint> ping_sent_;
};

}  // namespace vireo::mqtt
