#include "source/runner.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "base/cancellation.hpp"
#include "base/log.hpp"
#include "mqtt/client/clock.hpp"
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

// The three waits of one connection: a read, the inject queue and the time
// limit. They stay outstanding from one round to the next, so a line costs
// one read and no timer or queue work; a round ends when one completes.
// Everything a completion touches lives here, held by the completion.
class Waits : public std::enable_shared_from_this<Waits> {
 public:
  enum Branch : std::size_t { kRead = 0, kInject = 1, kLimit = 2 };

  Waits(Executor ex, Clock::time_point deadline)
      : ex_(ex), limit_(mqtt::steady_clock()->make_alarm(ex)), deadline_(deadline) {}

  bool outstanding(Branch b) const { return slots_[b].out; }
  bool done(Branch b) const { return slots_[b].done; }

  void start_read(Adapter& adapter) {
    slots_[kRead].out = true;
    adapter.async_read_some(asio::bind_cancellation_slot(
        read_cancel_.slot(), [self = shared_from_this()](error_code ec, std::size_t n) {
          self->completed(kRead, ec, n);
        }));
  }
  // A signal is only emitted while its wait is in flight: a finished wait
  // may have left its handler in the slot.
  void cancel_read() {
    if (slots_[kRead].out) read_cancel_.emit(asio::cancellation_type::all);
  }

  void start_inject_wait(Channel<std::string>& queue) {
    slots_[kInject].out = true;
    queue.async_wait_ready(asio::bind_cancellation_slot(
        inject_cancel_.slot(),
        [self = shared_from_this()](error_code ec) { self->completed(kInject, ec, 0); }));
  }

  // The limit moves with each delivery; the alarm's timer only follows it
  // when it fires, once per limit rather than once per payload.
  void extend_limit(Clock::time_point deadline) {
    deadline_ = deadline;
    if (slots_[kLimit].out) start_limit();
  }
  void start_limit() {
    slots_[kLimit].out = true;
    std::weak_ptr<Waits> weak = weak_from_this();
    limit_->set(deadline_, [weak] {
      if (auto self = weak.lock()) self->completed(kLimit, {}, 0);
    });
  }

  // Completes once something completed (at once if it has), with
  // operation_aborted when the caller was cancelled; the waits in flight are
  // then cancelled too.
  auto wait() {
    return asio::async_initiate<decltype(use_nothrow), void(error_code)>(
        [this](auto handler) {
          waiter_.emplace(std::move(handler), ex_);
          if (count_ > 0) return wake(error_code{});
          if (waiter_->slot().is_connected()) {
            std::weak_ptr<Waits> weak = weak_from_this();
            waiter_->slot().assign([weak](asio::cancellation_type) {
              if (auto self = weak.lock()) self->cancel_all();
            });
          }
        },
        use_nothrow);
  }

  // What completed since the last take, in completion order, as a race of
  // the three in which the rest were cancelled.
  RaceEnd take() {
    RaceEnd race;
    std::array<bool, 3> listed{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      race.order[at++] = order_[i];
      listed[order_[i]] = true;
    }
    for (std::size_t b = 0; b < 3; ++b)
      if (!listed[b]) race.order[at++] = b;
    const auto result = [this](Branch b) {
      return slots_[b].done ? slots_[b].ec : error_code(asio::error::operation_aborted);
    };
    race.read_ec = result(kRead);
    race.bytes = slots_[kRead].done ? slots_[kRead].bytes : 0;
    race.wait_ec = result(kInject);
    race.timer_ec = result(kLimit);
    for (auto& slot : slots_)
      slot.done = false;
    count_ = 0;
    return race;
  }

  // The connection ends: nothing may be left waiting on it, the queue or
  // the timer.
  void end() {
    cancel_read();
    if (slots_[kInject].out) inject_cancel_.emit(asio::cancellation_type::all);
    limit_->cancel();
  }

 private:
  struct Slot {
    bool out = false;
    bool done = false;
    error_code ec;
    std::size_t bytes = 0;
  };

  void completed(Branch b, error_code ec, std::size_t bytes) {
    slots_[b] = Slot{false, true, ec, bytes};
    order_[count_++] = b;
    wake(error_code{});
  }

  void wake(error_code ec) {
    if (!waiter_) return;
    auto w = std::move(*waiter_);
    waiter_.reset();
    w.complete(ec);
  }

  void cancel_all() {
    end();
    wake(asio::error::operation_aborted);
  }

  Executor ex_;
  std::unique_ptr<mqtt::Alarm> limit_;
  Clock::time_point deadline_;
  asio::cancellation_signal read_cancel_;
  asio::cancellation_signal inject_cancel_;
  std::array<Slot, 3> slots_{};
  std::array<std::size_t, 3> order_{};
  std::size_t count_ = 0;
  std::optional<detail::Waiter<void(error_code)>> waiter_;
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
    auto waits = std::make_shared<Waits>(ex_, deadline_after(timing_.read_timeout_s));
    struct EndWaits {
      Waits& waits;
      ~EndWaits() { waits.end(); }
    } end_waits{*waits};
    for (;;) {
      const RaceEnd race = co_await next_round(*waits);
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
      if (delivered_) waits->extend_limit(deadline_after(timing_.read_timeout_s));
    }
  }

  // Waits until the source, the inject queue or the limit has something.
  // An injection or the limit ends the read in flight first, and takes what
  // it still delivered: a read is only left running while nothing else is
  // handled, so nothing is read that cannot be queued at once.
  Task<RaceEnd> next_round(Waits& waits) {
    if (!waits.outstanding(Waits::kRead)) waits.start_read(adapter_);
    if (!waits.outstanding(Waits::kInject)) {
      waits.start_inject_wait(inject_.ended() ? idle_rx_.channel() : inject_.channel());
    }
    if (!waits.outstanding(Waits::kLimit)) waits.start_limit();
    auto [ec] = co_await waits.wait();
    if (ec) co_return waits.take();  // cancelled: the caller sees it
    if (waits.outstanding(Waits::kRead) &&
        (waits.done(Waits::kInject) || waits.done(Waits::kLimit))) {
      waits.cancel_read();
      while (waits.outstanding(Waits::kRead)) {
        auto [rec] = co_await waits.wait();
        if (rec) break;
      }
    }
    co_return waits.take();
  }

  // Publishes every payload the adapter has, together (the client writes
  // them in one go); then an ending, if one came.
  Task<std::optional<SessionEnd>> drain() {
    std::vector<std::string> payloads;
    std::optional<SessionEnd> end;
    if (auto ending = adapter_.take_all(payloads)) end = std::move(*ending);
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

std::optional<Ending> Adapter::take_all(std::vector<std::string>& payloads) {
  while (auto piece = next()) {
    if (auto* ending = std::get_if<Ending>(&*piece)) return std::move(*ending);
    payloads.push_back(std::get<std::string>(std::move(*piece)));
  }
  return std::nullopt;
}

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
