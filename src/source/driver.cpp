#include "source/driver.hpp"

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/log.hpp"

namespace vireo::source {

namespace {

using Clock = std::chrono::steady_clock;
using Do = Session::Do;

// Reads in a row without a wait for readiness.
constexpr int kDirectReads = 16;

// The three waits of one connection: the device's readiness, the inject
// queue and the time limit. They stay outstanding from one round to the
// next, so a line costs one readiness wait and one read, and the alarm is
// set again only when it goes off before the limit that moved meanwhile.
// Everything a completion touches lives here, held by the completion.
class Waits : public std::enable_shared_from_this<Waits> {
 public:
  enum Branch : std::size_t { kRead = 0, kInject = 1, kLimit = 2 };

  Waits(const Executor& ex, mqtt::Clock& clock) : ex_(ex), limit_(clock.make_alarm(ex)) {}

  bool outstanding(Branch b) const { return out_[b]; }
  bool any_done() const { return done_[kRead] || done_[kInject] || done_[kLimit]; }
  bool take(Branch b) { return std::exchange(done_[b], false); }

  void start_read(asio::posix::stream_descriptor& device) {
    out_[kRead] = true;
    auto ready = [self = shared_from_this()](error_code ec) { self->completed(kRead, ec); };
    device.async_wait(asio::posix::stream_descriptor::wait_read, std::move(ready));
  }

  void start_inject(Channel<std::string>& queue) {
    out_[kInject] = true;
    auto ready = [self = shared_from_this()](error_code ec) { self->completed(kInject, ec); };
    queue.async_wait_ready(asio::bind_cancellation_slot(inject_cancel_.slot(), std::move(ready)));
  }

  void start_limit(TimePoint at) {
    out_[kLimit] = true;
    std::weak_ptr<Waits> weak = weak_from_this();
    limit_->set(at, [weak] {
      if (auto self = weak.lock()) self->completed(kLimit, {});
    });
  }

  // Completes once something completed (at once if it has), with
  // operation_aborted when the caller was cancelled; every wait in flight
  // is then cancelled too.
  auto wait() {
    return asio::async_initiate<decltype(use_nothrow), void(error_code)>(
        [this](auto handler) {
          waiter_.emplace(std::move(handler), ex_);
          if (any_done()) return wake(error_code{});
          if (waiter_->slot().is_connected()) {
            std::weak_ptr<Waits> weak = weak_from_this();
            waiter_->slot().assign([weak](asio::cancellation_type) {
              if (auto self = weak.lock()) self->wake(asio::error::operation_aborted);
            });
          }
        },
        use_nothrow);
  }

  // The connection ends: nothing may be left waiting on the queue or the
  // timer (the device's wait ends with the device).
  void end() {
    if (out_[kInject]) inject_cancel_.emit(asio::cancellation_type::all);
    limit_->cancel();
  }

 private:
  void completed(Branch b, error_code ec) {
    out_[b] = false;
    // A cancelled wait reports nothing: it belonged to a connection that
    // has ended.
    if (ec == asio::error::operation_aborted) return;
    done_[b] = true;
    // Called last by each completion: the task goes on in this turn.
    wake<true>(error_code{});
  }

  template <bool Now = false>
  void wake(error_code ec) {
    if (!waiter_) return;
    auto w = std::move(*waiter_);
    waiter_.reset();
    if constexpr (Now) {
      w.complete_now(ec);
    } else {
      w.complete(ec);
    }
  }

  Executor ex_;
  std::unique_ptr<mqtt::Alarm> limit_;
  asio::cancellation_signal inject_cancel_;
  std::array<bool, 3> out_{};
  std::array<bool, 3> done_{};
  std::optional<detail::Waiter<void(error_code)>> waiter_;
};

class Driver {
 public:
  Driver(const Executor& ex, Link& link, Sink sink, SharedLeds leds, Receiver<std::string> inject,
         Timing timing, std::shared_ptr<mqtt::Clock> clock)
      : ex_(ex),
        clock_(std::move(clock)),
        link_(link),
        session_(link.endings(), link.framing(), timing),
        client_(sink.client.with_origin(link.endings().target)),
        topic_(std::move(sink.topic)),
        leds_(std::move(leds)),
        inject_(std::move(inject)),
        buffer_(link.read_size()) {}

  ~Driver() { end_connection(); }

  // Awaited results are bound to a local before they are tested (g++ 12).
  Task<Status> run() {
    const auto state = co_await asio::this_coro::cancellation_state;
    for (;;) {
      switch (session_.next()) {
        case Do::Show: {
          const LedChange change = source_state_led(session_.shown());
          if (!leds_->shows(change.led, change.state)) {
            co_await show_source_state(*leds_, session_.shown());
          }
          break;
        }
        case Do::Publish: {
          // Waits only when the request queue is full.
          if (auto now = client_.publish_batch_now(topic_, mqtt::QoS::AtLeastOnce, false,
                                                   session_.outbox())) {
            session_.on_published(*now);
            break;
          }
          auto published = co_await client_.publish_batch(topic_, mqtt::QoS::AtLeastOnce, false,
                                                          std::move(session_.outbox()));
          if (!published && is_cancelled(state)) co_return cancelled_error();
          session_.on_published(published);
          break;
        }
        case Do::Open: {
          end_connection();
          device_.reset();
          auto opened = co_await link_.open();
          if (is_cancelled(state)) co_return cancelled_error();
          if (!opened) {
            session_.on_open_failed(std::move(opened).error());
            break;
          }
          device_.emplace(std::move(opened).value());
          waits_ = std::make_shared<Waits>(ex_, *clock_);
          more_ = false;
          session_.on_opened(clock_->now());
          break;
        }
        case Do::Read: {
          // Reading on while reads fill the buffer, the task still yields
          // now and then, as a publish into the spool need not.
          if (more_ && ++direct_reads_ == kDirectReads) more_ = false;
          if (!more_) {
            direct_reads_ = 0;
            arm();
            if (!waits_->any_done()) {
              auto [ec] = co_await waits_->wait();
              if (ec || is_cancelled(state)) co_return cancelled_error();
            }
          }
          handle_round();
          if (!session_.reading()) end_connection();
          break;
        }
        case Do::Pause: {
          const bool slept = co_await pause(session_.pause_s());
          if (!slept) co_return cancelled_error();
          session_.on_paused();
          break;
        }
        case Do::End:
          co_return session_.error();
      }
    }
  }

  AgentError cancelled_error() const {
    return AgentError::general(std::string(link_.endings().cancelled));
  }

 private:
  // Starts each wait that is not in flight. The read waits only when the
  // last read did not fill the buffer: after a full one, more is likely
  // there and is read at once. A readiness wait rather than an
  // asynchronous read: Asio tries a descriptor's read before it waits, and
  // after a short read that try is sure to find nothing.
  void arm() {
    Waits& w = *waits_;
    if (!w.outstanding(Waits::kRead)) w.start_read(*device_);
    if (!w.outstanding(Waits::kInject) && !inject_.ended()) w.start_inject(inject_.channel());
    const TimePoint deadline = session_.deadline();
    if (!w.outstanding(Waits::kLimit) && deadline != TimePoint::max()) w.start_limit(deadline);
  }

  // One round: what the device holds, the injected texts, the time limit.
  void handle_round() {
    const TimePoint now = clock_->now();
    const bool more = std::exchange(more_, false);
    if (waits_->take(Waits::kRead) || more) read_once(now);
    if (waits_->take(Waits::kInject)) {
      while (session_.reading()) {
        auto text = inject_.try_receive();
        if (!text) break;
        session_.on_injected(std::move(*text), now);
      }
    }
    if (waits_->take(Waits::kLimit) && session_.reading() && now >= session_.deadline()) {
      // What the device delivered before the limit ran out still counts (a
      // limit of 0 relies on this).
      while (session_.reading() && read_once(now) == buffer_.size()) {
      }
      session_.on_tick(now);
    }
  }

  // One non-blocking read, reported to the session. The count read.
  std::size_t read_once(TimePoint now) {
    for (;;) {
      const ssize_t n = ::read(device_->native_handle(), buffer_.data(), buffer_.size());
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        more_ = got == buffer_.size();
        session_.on_bytes(std::string_view(buffer_.data(), got), now);
        return got;
      }
      more_ = false;
      if (n == 0) {
        session_.on_end_of_stream();
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        session_.on_read_failed(os_error_text(errno));
      }
      return 0;
    }
  }

  // The device stays open until the next open; its wait and the others end
  // now.
  void end_connection() {
    if (device_) {
      error_code ignored;
      device_->cancel(ignored);
    }
    if (waits_) waits_->end();
    waits_.reset();
    more_ = false;
  }

  Executor ex_;
  std::shared_ptr<mqtt::Clock> clock_;
  Link& link_;
  Session session_;
  mqtt::ClientHandle client_;
  mqtt::Topic topic_;
  SharedLeds leds_;
  Receiver<std::string> inject_;
  std::vector<char> buffer_;
  std::optional<asio::posix::stream_descriptor> device_;
  std::shared_ptr<Waits> waits_;
  bool more_ = false;  // the last read filled the buffer
  int direct_reads_ = 0;
};

}  // namespace

Task<bool> pause(std::uint64_t seconds) {
  const Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, after(Clock::now(), seconds));
  auto [ec] = co_await timer.async_wait(use_nothrow);
  co_return !ec;
}

Task<Status> drive(Link& link, Sink sink, SharedLeds leds, Receiver<std::string> inject,
                   Timing timing, std::shared_ptr<mqtt::Clock> clock) {
  const Executor ex = co_await asio::this_coro::executor;
  Driver driver(ex, link, std::move(sink), std::move(leds), std::move(inject), timing,
                std::move(clock));
  try {
    co_return co_await driver.run();
  } catch (const boost::system::system_error&) {
    // A wait started after cancellation throws; the task simply ends.
  }
  co_return driver.cancelled_error();
}

}  // namespace vireo::source
