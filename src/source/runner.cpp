#include "source/runner.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <vector>

#include "lib/log.hpp"
#include "source/race_steps.hpp"

namespace vireo::source {

namespace {

using Clock = std::chrono::steady_clock;

// A limit too far away to add to the clock means no limit.
Clock::time_point deadline_after(std::uint64_t seconds) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

Task<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

struct StartRead {
  Adapter* adapter;
  void operator()(ReadHandler handler) const { adapter->async_read_some(std::move(handler)); }
};

// How a connection's read loop ended: an ending to log before a new
// connection, or the runner's own end.
using SessionEnd = std::variant<Ending, AgentError>;

// Awaited results are bound to a local before they are tested
// (README: Coroutines).
class Runner {
 public:
  Runner(Executor ex, Adapter& adapter, Sink sink, StateReport report, Receiver<std::string> inject,
         Timing timing)
      : ex_(ex),
        adapter_(adapter),
        client_(sink.client.with_origin(adapter.target())),
        topic_(std::move(sink.topic)),
        report_(std::move(report)),
        inject_(std::move(inject)),
        timing_(timing) {
    // A queue nobody sends on stands in for a closed inject queue, so every
    // wait has the same shape.
    auto [tx, rx] = make_channel<std::string>(ex, 1);
    idle_tx_ = std::move(tx);
    idle_rx_ = std::move(rx);
  }

  Task<Status> run() {
    co_await report_.show(SourceState::Opening);
    for (;;) {
      auto opened = co_await adapter_.open();
      if (opened) {
        SessionEnd end = co_await session();
        if (auto* err = std::get_if<AgentError>(&end)) co_return std::move(*err);
        co_await show(std::get<Ending>(end));
      } else {
        const bool stopped = co_await cancelled();
        if (stopped) co_return adapter_.cancelled_error();
        co_await show(opened.error());
      }
      const bool slept = co_await pause(timing_.retry_delay_s);
      if (!slept) co_return adapter_.cancelled_error();
      co_await report_.show(SourceState::Opening);
    }
  }

 private:
  Task<void> show(const Ending& end) {
    LOG_WARN(adapter_.target(), "{}", end.text);
    if (end.shows) co_await report_.show(*end.shows);
  }

  Task<SessionEnd> session() {
    asio::steady_timer timer(ex_, deadline_after(timing_.read_timeout_s));
    for (;;) {
      const RaceEnd race = co_await next_race(timer);
      // Bytes read count even when another branch won.
      if (race.bytes > 0) adapter_.feed(race.bytes);
      const bool stopped = co_await cancelled();
      if (stopped) co_return adapter_.cancelled_error();

      Adapter& adapter = adapter_;
      auto arrived = [&adapter]() { return adapter.has_next() || adapter.take_ready(); };
      delivered_ = false;
      for (const Step step : race_steps(race, arrived)) {
        std::optional<SessionEnd> end;
        switch (step) {
          case Step::Chunk:
          case Step::Late:
            end = co_await drain();
            break;
          case Step::Inject: {
            auto text = inject_.try_receive();
            if (!text) break;  // the queue has ended
            delivered_ = true;
            adapter_.log_injected(*text);
            end = co_await publish(one(std::move(*text)));
            break;
          }
          case Step::PeerClosed:
            end = co_await take_rest();
            break;
          case Step::ReadFailed:
            end = adapter_.read_failed(race.read_ec);
            break;
          case Step::TimedOut:
            end = adapter_.timed_out();
            break;
        }
        if (end) co_return std::move(*end);
      }
      if (delivered_) timer.expires_at(deadline_after(timing_.read_timeout_s));
    }
  }

  Task<RaceEnd> next_race(asio::steady_timer& timer) {
    namespace ex = asio::experimental;
    auto& queue = inject_.ended() ? idle_rx_.channel() : inject_.channel();
    auto read = asio::async_initiate<const asio::deferred_t, void(error_code, std::size_t)>(
        StartRead{&adapter_}, asio::deferred);
    auto [order, read_ec, n, wait_ec, timer_ec] =
        co_await ex::make_parallel_group(std::move(read), queue.async_wait_ready(asio::deferred),
                                         timer.async_wait(asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    co_return RaceEnd{order, read_ec, n, wait_ec, timer_ec};
  }

  // Publishes every payload the adapter has, together (the client writes
  // them in one go); then an ending, if one came.
  Task<std::optional<SessionEnd>> drain() {
    std::vector<std::string> payloads;
    std::optional<SessionEnd> end;
    while (auto piece = adapter_.next()) {
      if (auto* ending = std::get_if<Ending>(&*piece)) {
        end = std::move(*ending);
        break;
      }
      payloads.push_back(std::get<std::string>(std::move(*piece)));
    }
    if (!payloads.empty()) {
      delivered_ = true;
      auto failed = co_await publish_received(std::move(payloads));
      if (failed) co_return failed;
    }
    co_return end;
  }

  Task<SessionEnd> take_rest() {
    auto last = adapter_.rest();
    if (last) {
      if (auto* end = std::get_if<Ending>(&*last)) co_return std::move(*end);
      auto result = co_await publish_received(one(std::get<std::string>(std::move(*last))));
      if (result) co_return std::move(*result);
    }
    co_return adapter_.closed();
  }

  static std::vector<std::string> one(std::string payload) {
    std::vector<std::string> payloads;
    payloads.push_back(std::move(payload));
    return payloads;
  }

  Task<std::optional<SessionEnd>> publish_received(std::vector<std::string> payloads) {
    for (const auto& payload : payloads)
      LOG_DEBUG(adapter_.target(), "{}", payload);
    const bool shown = report_.shown && report_.shown(SourceState::Receiving);
    if (!shown) co_await report_.show(SourceState::Receiving);
    co_return co_await publish(std::move(payloads));
  }

  Task<std::optional<SessionEnd>> publish(std::vector<std::string> payloads) {
    auto published =
        co_await client_.publish_batch(topic_, mqtt::QoS::AtLeastOnce, false, std::move(payloads));
    if (published) {
      // A payload the broker cannot take is lost alone; the rest flows.
      for (const auto& dropped : *published)
        LOG_ERROR(adapter_.target(), "Dropping a publication: {}", dropped.text);
      co_return std::nullopt;
    }
    const bool stopped = co_await cancelled();
    if (stopped) co_return adapter_.cancelled_error();
    co_return AgentError::mqtt(std::move(published.error().text));
  }

  Executor ex_;
  Adapter& adapter_;
  mqtt::ClientHandle client_;
  mqtt::Topic topic_;
  StateReport report_;
  Receiver<std::string> inject_;
  Timing timing_;
  Sender<std::string> idle_tx_;
  Receiver<std::string> idle_rx_;
  bool delivered_ = false;  // this round gave something: the limit restarts
};

}  // namespace

StateReport show_on(SharedLeds leds) {
  auto show = [leds](SourceState state) { return show_source_state(*leds, state); };
  auto shown = [leds](SourceState state) {
    const LedChange change = source_state_led(state);
    return leds->shows(change.led, change.state);
  };
  return StateReport(std::move(show), std::move(shown));
}

Task<bool> pause(std::uint64_t seconds) {
  const Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline_after(seconds));
  auto [ec] = co_await timer.async_wait(use_nothrow);
  co_return !ec;
}

Task<Status> run(Adapter& adapter, Sink sink, StateReport report, Receiver<std::string> inject,
                 Timing timing) {
  const Executor ex = co_await asio::this_coro::executor;
  Runner runner(ex, adapter, std::move(sink), std::move(report), std::move(inject), timing);
  try {
    co_return co_await runner.run();
  } catch (const boost::system::system_error&) {
    // A wait started after cancellation throws; the task simply ends.
  }
  co_return adapter.cancelled_error();
}

}  // namespace vireo::source
