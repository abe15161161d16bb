#include "mqtt/client/clock.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>

namespace vireo::mqtt {

namespace {

// Re-armed on every wait of the event loop, most often to a later time
// (the keep-alive deadline moves with each packet): a later setting leaves
// the timer as it is and the timer moves on when it fires, so a packet costs
// no timer system call.
class SteadyAlarm final : public Alarm {
 public:
  explicit SteadyAlarm(Executor ex) : state_(std::make_shared<State>(std::move(ex))) {}
  ~SteadyAlarm() override { cancel(); }

  void set(TimePoint at, std::function<void()> fn) override {
    state_->fn = std::move(fn);
    move(at);
  }

  bool move_to(TimePoint at) override {
    if (!state_->fn) return false;  // never set, gone off or cancelled
    move(at);
    return true;
  }

  void cancel() override {
    // Really cancelled: a wait left pending would keep the io_context busy.
    state_->armed = false;
    state_->fn = nullptr;
    if (!state_->pending) return;
    state_->pending = false;
    ++state_->generation;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(Executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    TimePoint target{};
    std::function<void()> fn;
    bool armed = false;
    bool pending = false;
    std::uint64_t generation = 0;  // of the wait whose completion counts
  };

  void move(TimePoint at) {
    state_->target = at;
    state_->armed = true;
    if (state_->pending && state_->timer.expiry() <= at) return;
    arm(state_);
  }

  static void arm(const std::shared_ptr<State>& state) {
    state->pending = true;
    const std::uint64_t generation = ++state->generation;
    state->timer.expires_at(state->target);
    state->timer.async_wait([state, generation](const error_code& ec) {
      if (generation != state->generation) return;  // replaced by a later arm
      state->pending = false;
      if (ec || !state->armed) return;
      if (std::chrono::steady_clock::now() < state->target) return arm(state);
      state->armed = false;
      auto fn = std::move(state->fn);
      state->fn = nullptr;
      if (fn) fn();
    });
  }

  std::shared_ptr<State> state_;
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
