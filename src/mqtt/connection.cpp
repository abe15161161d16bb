#include "mqtt/connection.hpp"

#include <malloc.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <variant>

#include "base/cancellation.hpp"
#include "base/log.hpp"
#include "base/notify.hpp"
#include "mqtt/event_handler.hpp"
#include "mqtt/setup.hpp"
#include "system/hardware_watchdog.hpp"

namespace vireo {

std::chrono::seconds ReconnectDelay::after_error() {
  const auto now = current_;
  current_ = std::min(current_ * 2, maximum_);
  return now;
}

bool is_recoverable_refusal(const mqtt::ConnectionError& error) {
  if (error.kind != mqtt::ConnectionError::Kind::Refused || !error.reason_code) return false;
  // Bad user name or password, not authorized.
  return *error.reason_code == 0x86 || *error.reason_code == 0x87;
}

namespace {

constexpr std::string_view kTarget = "vireo::mqtt";

using PollResult = Result<mqtt::Event, mqtt::ConnectionError>;

// At most one poll of the event loop at a time. A poll that loses the race
// against an injected text is not cancelled but keeps running into the next
// pass, so its event is never lost and the request queue keeps draining
// while the text is published.
class PollInFlight {
 public:
  PollInFlight(Executor ex, mqtt::EventLoop loop)
      : state_(std::make_shared<State>(std::move(ex), std::move(loop))) {}

  mqtt::EventLoop& loop() { return state_->loop; }
  Channel<PollResult>& results() { return *state_->results; }

  // Starts a poll unless one runs or its result is still to be taken.
  void start() {
    if (state_->running || state_->results->size() > 0) return;
    state_->running = true;
    // A signal of its own per poll: the previous poll's spawn may still be
    // finishing, and its end clears the slot it was bound to.
    auto signal = std::make_shared<asio::cancellation_signal>();
    state_->cancel = signal;
    auto done = [state = state_, signal](std::exception_ptr) {};
    asio::co_spawn(state_->ex, poll_once(state_),
                   asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  }

  // Cancels a running poll and waits until it has ended.
  Task<void> stop() {
    if (!state_->running) co_return;
    state_->cancel->emit(asio::cancellation_type::terminal);
    auto [ec] = co_await state_->results->async_wait_ready(use_nothrow);
    (void)ec;
    (void)state_->results->try_receive();
  }

 private:
  struct State {
    State(Executor e, mqtt::EventLoop l)
        : ex(std::move(e)),
          loop(std::move(l)),
          results(std::make_shared<Channel<PollResult>>(ex, 1)),
          tx(results) {}
    Executor ex;
    mqtt::EventLoop loop;
    std::shared_ptr<Channel<PollResult>> results;
    // Keeps the channel open between polls.
    Sender<PollResult> tx;
    std::shared_ptr<asio::cancellation_signal> cancel;  // the running poll's
    bool running = false;
  };

  // Always delivers a result, so stop() never waits in vain: even a poll
  // that throws (out of memory) ends in a result.
  static Task<void> poll_once(std::shared_ptr<State> state) {
    co_await enter_cancellable();
    std::optional<PollResult> result;
    try {
      result.emplace(co_await state->loop.poll());
    } catch (const std::exception& e) {
      result.emplace(mqtt::ConnectionError{mqtt::ConnectionError::Kind::Cancelled, e.what(), {}});
    }
    state->running = false;
    // Not awaited, since a cancelled coroutine may not await. The channel
    // holds one result and only one poll runs, so this never waits.
    state->results->async_send(std::move(*result), asio::detached);
  }

  std::shared_ptr<State> state_;
};

// Requests queued while set never wait for room, so a publication made
// while the loop is not being polled cannot wait for ever.
class UnboundedRequestsScope {
 public:
  explicit UnboundedRequestsScope(mqtt::EventLoop& loop) : loop_(loop) {
    loop_.set_requests_unbounded(true);
  }
  UnboundedRequestsScope(const UnboundedRequestsScope&) = delete;
  UnboundedRequestsScope& operator=(const UnboundedRequestsScope&) = delete;
  ~UnboundedRequestsScope() { loop_.set_requests_unbounded(false); }

 private:
  mqtt::EventLoop& loop_;
};

using Next = std::variant<PollResult, std::string>;

bool is_connack(const mqtt::Event& event) {
  const auto* in = std::get_if<mqtt::Incoming>(&event);
  return in && std::holds_alternative<mqtt::ConnAck>(in->packet);
}

class ConnectionTask {
 public:
  ConnectionTask(PollInFlight& poll, mqtt::ClientHandle client, std::shared_ptr<const Mqtt> mqtt,
                 SharedLeds leds, Receiver<std::string>& rpc_inject,
                 std::optional<HardwareWatchdog>& watchdog, std::string subscribe_topic)
      : poll_(poll),
        client_(std::move(client)),
        mqtt_(std::move(mqtt)),
        leds_(std::move(leds)),
        rpc_inject_(rpc_inject),
        watchdog_(watchdog),
        inject_topic_(mqtt::Topic::make(std::move(subscribe_topic))),
        delay_(max_reconnect_delay_for(*mqtt_)),
        service_watchdog_(service_watchdog_interval()) {
    poll_.loop().set_settler([this](const mqtt::Event& event) { return settle(event); });
    poll_.loop().set_turn_end([this] { fed_in_turn_ = false; });
  }
  ConnectionTask(const ConnectionTask&) = delete;
  ConnectionTask& operator=(const ConnectionTask&) = delete;
  // The poll may outlive the task (an exit request does not wait for it).
  ~ConnectionTask() {
    poll_.loop().set_settler(nullptr);
    poll_.loop().set_turn_end(nullptr);
  }

  // Returns an error, or nothing once cancelled.
  Task<std::optional<AgentError>> serve() {
    for (;;) {
      if (watchdog_ && watchdog_->check_and_feed()) {
        LOG_ERROR(kTarget, "Rebooting due to MQTT connection failure.");
        co_await leds_->update_led(LedType::Watchdog, LedState::BlinkingRed);
        co_return AgentError::exit_request(101);
      }
      poll_.start();
      std::optional<Next> next = co_await wait_next();
      if (!next) co_return std::nullopt;
      if (auto* text = std::get_if<std::string>(&*next)) {
        std::optional<AgentError> failed = co_await inject(std::move(*text));
        if (failed) co_return failed;
      } else {
        auto& result = std::get<PollResult>(*next);
        if (result.ok()) {
          co_await handle(std::move(result).value());
        } else {
          const bool resumed = co_await back_off(std::move(result).error());
          if (!resumed) co_return std::nullopt;
        }
      }
      {
        const bool stop = co_await cancelled();
        if (stop) co_return std::nullopt;
      }
    }
  }

 private:
  // The next poll result or injected text; nullopt once cancelled. Waiting
  // consumes nothing, so the loser of the race keeps its item for the next
  // pass.
  Task<std::optional<Next>> wait_next() {
    for (;;) {
      // A cancellation that came while no wait was pending is only recorded.
      {
        const bool stop = co_await cancelled();
        if (stop) co_return std::nullopt;
      }
      if (auto result = poll_.results().try_receive()) co_return Next(std::move(*result));
      if (rpc_inject_ && !rpc_inject_.ended()) {
        auto [order, poll_ec, inject_ec] =
            co_await asio::experimental::make_parallel_group(
                poll_.results().async_wait_ready(asio::deferred),
                rpc_inject_.channel().async_wait_ready(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)poll_ec;
        if (order[0] == 1 && !inject_ec) {
          // Nothing here means the console is gone; the loop goes on alone.
          if (auto text = rpc_inject_.try_receive()) co_return Next(std::move(*text));
          continue;
        }
      } else {
        auto [ec] = co_await poll_.results().async_wait_ready(use_nothrow);
        (void)ec;
      }
    }
  }

  // An event that needs nothing but what handle() would do without waiting
  // is settled inside the poll. The watchdog is checked and fed once per
  // wake-up of the loop, before the first event settled in it, as a pass of
  // the loop would; an expired one leaves the event to a pass, which ends
  // the process.
  bool settle(const mqtt::Event& event) {
    if (is_connack(event)) return false;
    if (!leds_->shows(LedType::Network, LedState::SolidGreen)) return false;
    if (watchdog_ && !fed_in_turn_) {
      if (watchdog_->check_and_feed()) return false;
      fed_in_turn_ = true;
    }
    if (!settle_routine_event(event)) return false;
    on_routine_event();
    return true;
  }

  Task<void> handle(mqtt::Event event) {
    const bool connected = is_connack(event);
    Status handled;
    {
      UnboundedRequestsScope unbounded(poll_.loop());
      handled = co_await handle_mqtt_event(std::move(event), client_, mqtt_);
    }
    if (connected && !trimmed_) {
      // Start-up (configuration, provisioning, TLS set-up) is over: give its
      // freed heap back, so an idle gateway keeps only what it uses.
      trimmed_ = true;
      ::malloc_trim(0);
    }
    if (handled.ok()) {
      on_routine_event();
      if (!leds_->shows(LedType::Network, LedState::SolidGreen))
        co_await leds_->update_led(LedType::Network, LedState::SolidGreen);
    } else {
      LOG_ERROR(kTarget, "Error handling MQTT event: {}", handled.error().diagnostic());
      delay_.reset();
    }
  }

  // What every good event does, settled or handled: it restarts the event
  // timer and the reconnection pause, and tells the service manager.
  void on_routine_event() {
    if (watchdog_) watchdog_->reset();
    service_watchdog_.feed();
    delay_.reset();
  }

  // False when cancelled during the pause.
  Task<bool> back_off(mqtt::ConnectionError error) {
    LOG_ERROR(kTarget, "Error in MQTT event loop: {}", error.diagnostic());
    if (watchdog_) {
      if (is_recoverable_refusal(error)) {
        watchdog_->reset();
        service_watchdog_.feed();
        LOG_DEBUG(kTarget, "Watchdog reset after recoverable error");
      } else {
        LOG_WARN(kTarget, "Critical error detected; skipping watchdog reset.");
      }
    }
    co_await leds_->update_led(LedType::Network, LedState::BlinkingRed);
    {
      const bool stop = co_await cancelled();
      if (stop) co_return false;
    }
    const bool slept = co_await sleep_for(delay_.after_error());
    if (!slept) co_return false;
    co_await leds_->update_led(LedType::Network, LedState::BlinkingGreen);
    co_return true;
  }

  Task<std::optional<AgentError>> inject(std::string text) {
    LOG_INFO(kTarget, "📥 Injected MQTT Message: {}", text);
    mqtt::ClientResult published;
    if (!inject_topic_.ok()) {
      published = mqtt::ClientResult(inject_topic_.error());
    } else {
      // The poll that would make room may already have ended.
      UnboundedRequestsScope unbounded(poll_.loop());
      published = co_await client_.publish(inject_topic_.value(), mqtt::QoS::AtMostOnce, false,
                                           std::move(text));
    }
    if (published.ok()) co_return std::nullopt;
    {
      const bool stop = co_await cancelled();
      if (stop) co_return std::nullopt;
    }
    co_return AgentError::mqtt("Failed to inject MQTT event: " + published.error().text);
  }

  PollInFlight& poll_;
  mqtt::ClientHandle client_;
  std::shared_ptr<const Mqtt> mqtt_;
  SharedLeds leds_;
  Receiver<std::string>& rpc_inject_;
  std::optional<HardwareWatchdog>& watchdog_;
  // Injected texts go to the subscribe topic, checked once.
  Result<mqtt::Topic, mqtt::ClientError> inject_topic_;
  ReconnectDelay delay_;
  ServiceWatchdog service_watchdog_;
  bool trimmed_ = false;
  bool fed_in_turn_ = false;
};

AgentError cancelled_error() {
  return AgentError::general("MQTT connection task cancelled");
}

}  // namespace

Task<Status> run_mqtt_connection(mqtt::EventLoop event_loop, mqtt::ClientHandle client,
                                 std::shared_ptr<const Mqtt> mqtt, SharedLeds leds,
                                 Receiver<std::string> rpc_inject) {
  // The running poll is stopped and waited for on the way out.
  co_await enter_cancellable();

  std::optional<HardwareWatchdog> watchdog;
  if (mqtt->watchdog) {
    co_await leds->update_led(LedType::Watchdog, LedState::SolidGreen);
    watchdog.emplace(co_await HardwareWatchdog::open(*mqtt->watchdog));
  }
  co_await leds->update_led(LedType::Network, LedState::BlinkingGreen);
  if (!mqtt->topics) co_return AgentError::config("Missing MQTT topics configuration!");
  if (!mqtt->topics->subscribe) co_return AgentError::config("Missing MQTT subscribe topic!");
  {
    const bool stop = co_await cancelled();
    if (stop) co_return cancelled_error();
  }

  PollInFlight poll(co_await asio::this_coro::executor, std::move(event_loop));
  ConnectionTask task(poll, std::move(client), mqtt, std::move(leds), rpc_inject, watchdog,
                      *mqtt->topics->subscribe);
  std::optional<AgentError> failure = co_await task.serve();
  // The process ends on this at once; a poll in flight does not matter.
  if (failure && failure->kind() == AgentError::Kind::ExitRequest) co_return std::move(*failure);
  co_await poll.stop();
  if (failure) co_return std::move(*failure);
  co_return cancelled_error();
}

}  // namespace vireo
