#include "mqtt/client/clock.hpp"

#include <boost/asio/steady_timer.hpp>

namespace vireo::mqtt {

namespace {

class SteadyAlarm final : public Alarm {
 public:
  explicit SteadyAlarm(Executor ex) : timer_(std::move(ex)) {}

  void set(TimePoint at, std::function<void()> fn) override {
    timer_.expires_at(at);
    auto on_time = [fn = std::move(fn)](const error_code& ec) {
      if (!ec) fn();
    };
    timer_.async_wait(std::move(on_time));
  }
  void cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Alarm> make_alarm(Executor ex) override {
    return std::make_unique<SteadyAlarm>(std::move(ex));
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace vireo::mqtt
