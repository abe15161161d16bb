/*
 * Drives an MQTT client from poll(): with nothing ready it takes a turn through advance(), then
 * hands over the oldest entry of ready_, starts a connection when idle, or sleeps on the doorbell.
 * fail() drops the connection and queues the error, so the poll after that error connects again.
 * EventLoop holds the shared EventLoopImpl and stops it on destruction, while make_client() ties
 * it to a ClientHandle by a request channel and common limits.
 */
#include <utility>

#include "base/cancellation.hpp"
#include "mqtt/client/event_loop_impl.hpp"
#include "mqtt/client/tls_stream.hpp"

namespace vireo::mqtt {

namespace {

// Streams given in the options win even when tls_error is set. An empty result is no failure yet:
// start_connect() turns it into a Tls error for the caller.
StreamFactory streams_for(const Options& options) {
  if (options.streams) return options.streams;
  if (!options.tls || !options.tls_error.empty()) return nullptr;
  return tls_streams(options.tls);
}

}  // namespace

EventLoopImpl::EventLoopImpl(Executor ex, Options options, Receiver<Request> requests,
                             std::shared_ptr<BrokerLimits> limits)
    : ex_(std::move(ex)),
      options_(std::move(options)),
      streams_(streams_for(options_)),
      clock_(options_.clock ? options_.clock : steady_clock()),
      requests_(std::move(requests)),
      limits_(std::move(limits)),
      session_(SessionOptions{options_.client_id, options_.keep_alive, options_.clean_start,
                              options_.max_incoming_packet_size}),
      doorbell_(ex_),
      alarm_(clock_->make_alarm(ex_)) {}

Task<Result<Event, ConnectionError>> EventLoopImpl::poll() {
  auto self = shared_from_this();
  co_await enter_cancellable();
  // Held for the whole poll: a look at it costs nothing, where awaiting
  // cancelled() would build a coroutine frame on every wake-up.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  for (;;) {
    // Tested before ready_, so events still queued at stop() are not handed out.
    if (stopped_) {
      co_return ConnectionError{ConnectionError::Kind::Io, "the event loop was stopped", {}};
    }
    if (ready_.empty()) {
      advance(clock_->now());
      if (std::exchange(settler_asked_, false) && turn_end_) turn_end_();
    }
    if (!ready_.empty()) {
      auto next = std::move(ready_.front());
      ready_.pop_front();
      co_return next;
    }
    if (phase_ == Phase::Idle) {
      start_connect(clock_->now());
      // Go round instead of waiting: without a stream factory the attempt has already failed, and
      // the next advance() reports it.
      continue;
    }
    // Looked at only after a turn that yielded nothing, so a cancelled poll still returns an event
    // that is ready.
    if (is_cancelled(cancellation)) break;
    if (phase_ == Phase::Up && session_.ready_for_requests()) arm_request_wait();
    set_alarm();
    auto [ec] = co_await doorbell_.async_wait(use_nothrow);
    // Also set when a second poll takes over the doorbell, which keeps one waiter; this poll then
    // ends as Cancelled.
    if (ec) break;
  }
  co_return ConnectionError{ConnectionError::Kind::Cancelled, "the poll was cancelled", {}};
}

// For the connection and the alarm, which call it last in a completion
// handler: the poll goes on in that same turn.
std::function<void()> EventLoopImpl::waker() {
  // Weak, because the connection that holds this callback is itself held by the loop.
  std::weak_ptr<EventLoopImpl> weak = shared_from_this();
  return [weak] {
    if (auto self = weak.lock()) self->doorbell_.ring_now();
  };
}

void EventLoopImpl::advance(TimePoint now) {
  if (phase_ == Phase::Connecting) settle_attempt(now);
  if (phase_ != Phase::Up) return;
  // On false, fail() has already reset connection_, which the later steps need.
  if (!dispatch(now)) return;
  take_requests();
  if (!keep_alive(now)) return;
  flush(now);
  // Packets written at once are reported in this turn.
  if (!connection_->io_events().empty() || connection_->failure()) dispatch(now);
}

// The settler is asked only while ready_ is empty, so it cannot take an event ahead of an earlier
// one: with one waiting, the next is queued behind it unasked. accept() and fail() push to ready_
// directly, so their entries reach neither callback.
void EventLoopImpl::emit(Event event) {
  if (observe_) observe_(event);
  if (ready_.empty() && settle_) {
    settler_asked_ = true;
    if (settle_(event)) return;
  }
  ready_.push_back(std::move(event));
}

void EventLoopImpl::fail(ConnectionError error, std::optional<std::uint8_t> disconnect_reason) {
  if (connection_) {
    // A DISCONNECT with our reason only on a connection the broker accepted.
    std::optional<Bytes> goodbye;
    if (disconnect_reason && phase_ == Phase::Up) {
      auto bytes = encode(Packet(Disconnect{*disconnect_reason, {}}));
      if (bytes) goodbye = std::move(*bytes);
    }
    if (goodbye) {
      connection_->close_after(std::move(*goodbye), clock_->now() + std::chrono::seconds(1));
    } else {
      connection_->close();
    }
    // open_connection() compares its own connection with this member, so a late result of the
    // dropped attempt is discarded.
    connection_.reset();
  }
  attempt_.reset();
  alarm_->cancel();
  session_.on_connection_lost();
  phase_ = Phase::Idle;
  ready_.push_back(std::move(error));
}

void EventLoopImpl::stop() {
  stopped_ = true;
  requests_.close();
  request_wait_cancel_.emit(asio::cancellation_type::all);
  alarm_->cancel();
  if (connection_) connection_->close();
  connection_.reset();
  wake();
}

EventLoop::EventLoop(std::shared_ptr<EventLoopImpl> impl) : impl_(std::move(impl)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&& other) noexcept {
  if (this != &other) {
    // A poll under way holds its own reference to the old impl, so dropping ours would not end it.
    if (impl_) impl_->stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
EventLoop::~EventLoop() {
  if (impl_) impl_->stop();
}

Task<Result<Event, ConnectionError>> EventLoop::poll() {
  if (!impl_) {
    co_return ConnectionError{ConnectionError::Kind::Io, "the event loop was moved away", {}};
  }
  auto impl = impl_;
  co_return co_await impl->poll();
}

void EventLoop::set_settler(std::function<bool(const Event&)> settle) {
  if (impl_) impl_->set_settler(std::move(settle));
}

void EventLoop::set_turn_end(std::function<void()> turn_end) {
  if (impl_) impl_->set_turn_end(std::move(turn_end));
}

void EventLoop::set_observer(std::function<void(const Event&)> observe) {
  if (impl_) impl_->set_observer(std::move(observe));
}

void EventLoop::set_requests_unbounded(bool on) {
  if (impl_) impl_->set_requests_unbounded(on);
}

std::pair<ClientHandle, EventLoop> make_client(Executor ex, Options options, std::size_t capacity) {
  auto [tx, rx] = make_channel<Request>(ex, capacity);
  // accept() stores the broker's packet limit here, and the handle shares the object.
  auto limits = std::make_shared<BrokerLimits>();
  auto impl = std::make_shared<EventLoopImpl>(ex, std::move(options), std::move(rx), limits);
  return {ClientHandle(std::move(tx), std::move(limits)), EventLoop(std::move(impl))};
}

}  // namespace vireo::mqtt
