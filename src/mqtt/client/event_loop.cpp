#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/log.hpp"
#include "mqtt/client/client.hpp"
#include "mqtt/client/link.hpp"
#include "mqtt/client/reason.hpp"
#include "mqtt/client/session.hpp"

namespace vireo::mqtt {

namespace {

constexpr std::string_view kTarget = "vireo::mqtt";

// Events decoded ahead of the caller; more wait in the link.
constexpr std::size_t kReadyLimit = 16;

// The notification for a packet once it is written.
struct Describe {
  Outgoing operator()(const Publish& x) const { return {OutgoingKind::Publish, x.packet_id}; }
  Outgoing operator()(const PubAck& x) const { return {OutgoingKind::PubAck, x.packet_id}; }
  Outgoing operator()(const PubRec& x) const { return {OutgoingKind::PubRec, x.packet_id}; }
  Outgoing operator()(const PubRel& x) const { return {OutgoingKind::PubRel, x.packet_id}; }
  Outgoing operator()(const PubComp& x) const { return {OutgoingKind::PubComp, x.packet_id}; }
  Outgoing operator()(const Subscribe& x) const { return {OutgoingKind::Subscribe, x.packet_id}; }
  Outgoing operator()(const Unsubscribe& x) const {
    return {OutgoingKind::Unsubscribe, x.packet_id};
  }
  Outgoing operator()(const PingReq&) const { return {OutgoingKind::PingReq, 0}; }
  Outgoing operator()(const Connect&) const { return {OutgoingKind::Connect, 0}; }
  // The session sends nothing else but DISCONNECT.
  Outgoing operator()(const auto&) const { return {OutgoingKind::Disconnect, 0}; }
};

}  // namespace

class EventLoopImpl : public std::enable_shared_from_this<EventLoopImpl> {
 public:
  EventLoopImpl(Executor ex, Options options, Receiver<Request> requests,
                std::shared_ptr<BrokerLimits> limits)
      : ex_(std::move(ex)),
        options_(std::move(options)),
        requests_(std::move(requests)),
        limits_(std::move(limits)),
        session_(SessionOptions{options_.client_id, options_.keep_alive, options_.clean_start,
                                options_.max_incoming_packet_size}),
        wake_(ex_) {}

  Task<Result<Event, ConnectionError>> poll();
  void set_draining(bool on) {
    if (requests_) requests_.channel().set_unbounded(on);
  }
  void stop();

 private:
  enum class Phase { Idle, Connecting, Up };

  void start_connect();
  Task<void> connect(std::shared_ptr<Link> link);
  void advance(Session::TimePoint now);
  void take_requests();
  void flush(Session::TimePoint now);
  void fail(ConnectionError error, std::optional<std::uint8_t> disconnect_reason = std::nullopt);
  void arm_request_wait();
  void wake() { wake_.cancel(); }

  Executor ex_;
  Options options_;
  Receiver<Request> requests_;
  std::shared_ptr<BrokerLimits> limits_;
  Session session_;
  Phase phase_ = Phase::Idle;
  std::shared_ptr<Link> link_;
  std::optional<Result<ConnAck, ConnectionError>> attempt_;
  std::deque<Result<Event, ConnectionError>> ready_;
  asio::steady_timer wake_;  // never expires on its own; cancelled to wake a poll
  asio::cancellation_signal request_wait_cancel_;
  bool request_wait_armed_ = false;
  bool stopped_ = false;
};

Task<Result<Event, ConnectionError>> EventLoopImpl::poll() {
  auto self = shared_from_this();
  for (;;) {
    if (stopped_) {
      co_return ConnectionError{ConnectionError::Kind::Io, "the event loop was stopped", {}};
    }
    if (ready_.empty()) advance(Session::Clock::now());
    if (!ready_.empty()) {
      auto next = std::move(ready_.front());
      ready_.pop_front();
      co_return next;
    }
    if (phase_ == Phase::Idle) {
      start_connect();
      continue;
    }
    if (phase_ == Phase::Up && session_.ready_for_requests()) arm_request_wait();
    const auto deadline = phase_ == Phase::Up ? session_.next_deadline() : std::nullopt;
    wake_.expires_at(deadline.value_or(Session::TimePoint::max()));
    co_await wake_.async_wait(use_nothrow);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return ConnectionError{ConnectionError::Kind::Cancelled, "the poll was cancelled", {}};
    }
  }
}

void EventLoopImpl::start_connect() {
  phase_ = Phase::Connecting;
  attempt_.reset();
  if (!options_.tls || !options_.tls_error.empty()) {
    attempt_.emplace(
        ConnectionError{ConnectionError::Kind::Tls,
                        options_.tls_error.empty() ? "no TLS set-up was given" : options_.tls_error,
                        {}});
    return;
  }
  link_ = std::make_shared<Link>(ex_, *options_.tls, options_.max_incoming_packet_size);
  std::weak_ptr<EventLoopImpl> weak = shared_from_this();
  link_->set_on_activity([weak] {
    if (auto self = weak.lock()) self->wake();
  });
  auto on_done = [](std::exception_ptr) {};
  asio::co_spawn(ex_, connect(link_), std::move(on_done));
}

Task<void> EventLoopImpl::connect(std::shared_ptr<Link> link) {
  auto self = shared_from_this();
  auto connect_bytes = encode(Packet(session_.begin_connection()));
  if (!connect_bytes) {
    attempt_.emplace(
        ConnectionError{ConnectionError::Kind::Protocol,
                        fmt::format("cannot encode CONNECT: {}", connect_bytes.error().text),
                        {}});
    wake();
    co_return;
  }
  auto result = co_await link->open(options_.host, options_.port, std::move(*connect_bytes),
                                    options_.connect_timeout);
  if (stopped_ || link != link_) co_return;
  attempt_.emplace(std::move(result));
  wake();
}

void EventLoopImpl::advance(Session::TimePoint now) {
  if (phase_ == Phase::Connecting) {
    if (!attempt_) return;
    auto result = std::move(*attempt_);
    attempt_.reset();
    if (!result) return fail(std::move(result).error());
    if (auto accepted = session_.on_connack(*result, now); !accepted) {
      return fail(std::move(accepted).error());
    }
    phase_ = Phase::Up;
    limits_->maximum_packet_size = session_.broker_maximum_packet_size();
    ready_.push_back(Event(Incoming{Packet(std::move(*result))}));
    link_->start_reading();
  }
  if (phase_ != Phase::Up) return;

  auto& happened = link_->happenings();
  while (!happened.empty() && ready_.size() < kReadyLimit) {
    auto h = std::move(happened.front());
    happened.pop_front();
    if (auto* w = std::get_if<Link::Written>(&h)) {
      ready_.push_back(Event(Outgoing{w->kind, w->packet_id}));
      continue;
    }
    auto& frame = std::get<Frame>(h);
    auto packet = decode(frame.first_byte, frame.body);
    if (!packet) {
      const std::uint8_t reason = packet.error().reason_code;
      return fail(ConnectionError{ConnectionError::Kind::Protocol, packet.error().text, {}},
                  reason);
    }
    auto deliver = session_.on_packet(*packet, now);
    if (auto refused = session_.take_refused()) {
      LOG_ERROR(refused->origin,
                "Dropping a publication of {} bytes to {}: the broker refused it as too large",
                refused->size, refused->topic);
    }
    if (!deliver) {
      const auto kind = deliver.error().kind;
      return fail(std::move(deliver).error(),
                  kind == ConnectionError::Kind::Protocol
                      ? std::optional<std::uint8_t>(reason::kProtocolError)
                      : std::nullopt);
    }
    if (const auto* ack = std::get_if<SubAck>(&*packet)) {
      for (auto code : ack->reason_codes) {
        if (code >= 0x80) {
          LOG_WARN(kTarget, "The broker refused a subscription: {}", reason::text(code));
        }
      }
    }
    if (*deliver) ready_.push_back(Event(Incoming{std::move(*packet)}));
  }
  link_->start_reading();
  if (happened.empty() && link_->failure()) {
    return fail(*link_->failure(), link_->disconnect_reason());
  }
  take_requests();
  if (auto tick = session_.on_tick(now); !tick) return fail(std::move(tick).error());
  flush(now);
}

void EventLoopImpl::take_requests() {
  if (!requests_) return;
  while (session_.ready_for_requests()) {
    auto request = requests_.try_receive();
    if (!request) return;
    if (auto* p = std::get_if<PublishRequest>(&*request)) {
      Publish message;
      message.topic = std::move(p->topic);
      message.qos = p->qos;
      message.retain = p->retain;
      message.payload = std::move(p->payload);
      if (auto queued = session_.publish(std::move(message), p->origin); !queued) {
        LOG_ERROR(p->origin, "Dropping a publication: {}", queued.error());
      }
    } else {
      session_.subscribe(std::get<SubscribeRequest>(*request).filter);
    }
  }
}

void EventLoopImpl::flush(Session::TimePoint now) {
  for (auto& packet : session_.take_outgoing(now)) {
    auto bytes = encode(packet);
    if (!bytes) {
      LOG_ERROR(kTarget, "Cannot send {}: {}", packet_name(packet), bytes.error().text);
      continue;
    }
    const Outgoing what = std::visit(Describe{}, packet);
    link_->write(std::move(*bytes), what.kind, what.packet_id);
  }
}

void EventLoopImpl::fail(ConnectionError error, std::optional<std::uint8_t> disconnect_reason) {
  if (link_) {
    if (disconnect_reason && phase_ == Phase::Up) {
      auto bytes = encode(Packet(Disconnect{*disconnect_reason, {}}));
      if (bytes) {
        link_->close_after(std::move(*bytes));
      } else {
        link_->close();
      }
    } else {
      link_->close();
    }
    link_.reset();
  }
  attempt_.reset();
  session_.on_connection_lost();
  phase_ = Phase::Idle;
  ready_.push_back(std::move(error));
}

void EventLoopImpl::arm_request_wait() {
  if (request_wait_armed_ || !requests_ || requests_.ended()) return;
  request_wait_armed_ = true;
  std::weak_ptr<EventLoopImpl> weak = shared_from_this();
  auto on_ready = [weak](error_code) {
    if (auto self = weak.lock()) {
      self->request_wait_armed_ = false;
      self->wake();
    }
  };
  requests_.channel().async_wait_ready(
      asio::bind_cancellation_slot(request_wait_cancel_.slot(), std::move(on_ready)));
}

void EventLoopImpl::stop() {
  stopped_ = true;
  requests_.close();
  request_wait_cancel_.emit(asio::cancellation_type::all);
  if (link_) link_->close();
  link_.reset();
  wake();
}

EventLoop::EventLoop(std::shared_ptr<EventLoopImpl> impl) : impl_(std::move(impl)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&& other) noexcept {
  if (this != &other) {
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

void EventLoop::set_draining(bool on) {
  if (impl_) impl_->set_draining(on);
}

std::pair<ClientHandle, EventLoop> make_client(Executor ex, Options options, std::size_t capacity) {
  auto [tx, rx] = make_channel<Request>(ex, capacity);
  auto limits = std::make_shared<BrokerLimits>();
  auto impl = std::make_shared<EventLoopImpl>(ex, std::move(options), std::move(rx), limits);
  return {ClientHandle(std::move(tx), std::move(limits)), EventLoop(std::move(impl))};
}

}  // namespace vireo::mqtt
