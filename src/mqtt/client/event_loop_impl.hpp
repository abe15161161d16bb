#pragma once

// The event loop's state, shared by its flows, one per file:
//   connect_flow.cpp    open a connection within the connect limit, take CONNACK
//   dispatch_flow.cpp   read and dispatch: frames to the session, events out
//   write_flow.cpp      requests into the session, packets onto the wire
//   keep_alive_flow.cpp the session's clock and the one alarm that wakes a poll
// event_loop.cpp drives them from poll() and owns failure and stop.

#include <deque>
#include <memory>
#include <optional>

#include "base/async.hpp"
#include "mqtt/client/broker_connection.hpp"
#include "mqtt/client/client.hpp"
#include "mqtt/client/clock.hpp"
#include "mqtt/client/doorbell.hpp"
#include "mqtt/client/session.hpp"

namespace vireo::mqtt {

class EventLoopImpl : public std::enable_shared_from_this<EventLoopImpl> {
 public:
  EventLoopImpl(Executor ex, Options options, Receiver<Request> requests,
                std::shared_ptr<BrokerLimits> limits);

  Task<Result<Event, ConnectionError>> poll();
  void set_settler(std::function<bool(const Event&)> settle) { settle_ = std::move(settle); }
  void set_observer(std::function<void(const Event&)> observe) { observe_ = std::move(observe); }
  void set_turn_end(std::function<void()> turn_end) { turn_end_ = std::move(turn_end); }
  void set_requests_unbounded(bool on) {
    if (requests_) requests_.channel().set_unbounded(on);
  }
  void stop();

 private:
  enum class Phase { Idle, Connecting, Up };

  // One turn: whatever the connection, the queue and the clock allow now.
  void advance(TimePoint now);
  void fail(ConnectionError error, std::optional<std::uint8_t> disconnect_reason = std::nullopt);
  void wake() { doorbell_.ring(); }
  // An event for the caller, unless the settler takes it.
  void emit(Event event);
  std::function<void()> waker();

  // Connect flow.
  void start_connect(TimePoint now);
  Task<void> open_connection(std::shared_ptr<BrokerConnection> connection);
  void settle_attempt(TimePoint now);
  void accept(ConnAck ack, TimePoint now);

  // Read and dispatch flow; false once the connection failed.
  bool dispatch(TimePoint now);
  bool deliver(const Frame& frame, TimePoint now);

  // Write flow.
  void take_requests();
  void queue_publish(Topic topic, QoS qos, bool retain, std::string payload,
                     std::string_view origin);
  void flush(TimePoint now);
  void arm_request_wait();

  // Keep-alive flow; false once the connection failed.
  bool keep_alive(TimePoint now);
  void set_alarm();

  Executor ex_;
  Options options_;
  StreamFactory streams_;  // empty when TLS could not be set up
  std::shared_ptr<Clock> clock_;
  Receiver<Request> requests_;
  std::shared_ptr<BrokerLimits> limits_;
  Session session_;
  Phase phase_ = Phase::Idle;
  std::shared_ptr<BrokerConnection> connection_;
  std::optional<Result<ConnAck, ConnectionError>> attempt_;
  TimePoint connect_deadline_{};
  std::deque<Result<Event, ConnectionError>> ready_;
  std::function<bool(const Event&)> settle_;
  std::function<void(const Event&)> observe_;
  std::function<void()> turn_end_;
  bool settler_asked_ = false;  // in this turn
  Doorbell doorbell_;
  std::unique_ptr<Alarm> alarm_;
  asio::cancellation_signal request_wait_cancel_;
  bool request_wait_armed_ = false;
  bool stopped_ = false;
};

}  // namespace vireo::mqtt
