// Connect flow: a connection attempt (stream, CONNECT, CONNACK) bounded by
// the connect limit, which also covers the name lookup.

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "mqtt/client/event_loop_impl.hpp"

namespace vireo::mqtt {

void EventLoopImpl::start_connect(TimePoint now) {
  phase_ = Phase::Connecting;
  attempt_.reset();
  if (!streams_) {
    attempt_.emplace(
        ConnectionError{ConnectionError::Kind::Tls,
                        options_.tls_error.empty() ? "no TLS set-up was given" : options_.tls_error,
                        {}});
    return;
  }
  connection_ = std::make_shared<BrokerConnection>(streams_(ex_), options_.max_incoming_packet_size,
                                                   clock_->make_alarm(ex_));
  connection_->set_on_activity(waker());
  connect_deadline_ = now + options_.connect_timeout;
  auto on_done = [](std::exception_ptr) {};
  asio::co_spawn(ex_, open_connection(connection_), std::move(on_done));
}

Task<void> EventLoopImpl::open_connection(std::shared_ptr<BrokerConnection> connection) {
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
  auto result = co_await connection->open(options_.host, options_.port, std::move(*connect_bytes));
  // Stopped, or abandoned at the limit: nobody waits for this any more.
  if (stopped_ || connection != connection_) co_return;
  attempt_.emplace(std::move(result));
  wake();
}

// An answer that came in the same turn as the limit still counts.
void EventLoopImpl::settle_attempt(TimePoint now) {
  if (attempt_) {
    auto result = std::move(*attempt_);
    attempt_.reset();
    if (!result) return fail(std::move(result).error());
    return accept(std::move(result).value(), now);
  }
  if (now < connect_deadline_) return;
  // Closing the stream abandons whatever step is under way.
  fail(ConnectionError{ConnectionError::Kind::Timeout,
                       fmt::format("connecting to {}:{} took longer than {} ms", options_.host,
                                   options_.port, options_.connect_timeout.count()),
                       std::nullopt});
}

void EventLoopImpl::accept(ConnAck ack, TimePoint now) {
  if (auto accepted = session_.on_connack(ack, now); !accepted) {
    return fail(std::move(accepted).error());
  }
  phase_ = Phase::Up;
  limits_->maximum_packet_size = session_.broker_maximum_packet_size();
  ready_.push_back(Event(Incoming{Packet(std::move(ack))}));
  connection_->start_reading();
}

}  // namespace vireo::mqtt
