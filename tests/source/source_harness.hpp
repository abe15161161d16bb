#pragma once

// Test doubles shared by the data-source tests (serial, TCP): LEDs
// that record, an MQTT client handle over a queue the test reads, and a task
// spawned the way the supervisor spawns it (cancellable, result kept).

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/co_expect.hpp"
#include "support/recording_leds.hpp"

#include "base/async.hpp"
#include "base/result.hpp"
#include "leds/led.hpp"
#include "mqtt/client/client.hpp"

namespace vireo::test {

using namespace std::chrono_literals;

struct Leds {
  explicit Leds(const Executor& ex)
      : driver(std::make_shared<RecordingLeds>()),
        controller(std::make_shared<LedController>(ex, driver)) {}
  std::shared_ptr<RecordingLeds> driver;
  SharedLeds controller;
};

// A client handle whose requests land in `requests`; closing `requests`
// makes publishes fail as when the event loop is gone.
struct FakeClient {
  explicit FakeClient(const Executor& ex, std::size_t capacity = 10) {
    auto [tx, rx] = make_channel<mqtt::Request>(ex, capacity);
    handle = mqtt::ClientHandle(std::move(tx));
    requests = std::move(rx);
  }

  std::vector<mqtt::PublishRequest> take_publishes() {
    std::vector<mqtt::PublishRequest> out;
    while (auto r = requests.try_receive()) {
      if (auto* p = std::get_if<mqtt::PublishRequest>(&*r)) out.push_back(std::move(*p));
      // A batch is its publications, in order.
      if (auto* b = std::get_if<mqtt::PublishBatchRequest>(&*r)) {
        for (auto& payload : b->payloads)
          out.push_back(
              mqtt::PublishRequest{b->topic, b->qos, b->retain, std::move(payload), b->origin});
      }
    }
    return out;
  }

  mqtt::ClientHandle handle;
  Receiver<mqtt::Request> requests;
};

// What a data-source task is given besides its configuration: a client
// handle the test reads, recording LEDs and an inject queue.
struct SourceRig {
  explicit SourceRig(const Executor& ex, std::size_t capacity = 10)
      : client(ex, capacity), leds(ex) {
    auto [tx, rx] = make_channel<std::string>(ex, 10);
    inject = std::move(tx);
    inject_rx = std::move(rx);
  }
  FakeClient client;
  Leds leds;
  Sender<std::string> inject;
  Receiver<std::string> inject_rx;  // handed to the task
};

// Polls pred until it holds or the limit passes.
inline Task<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(2ms);
  }
  co_return true;
}

// Lets the io_context run this many turns, so other tasks move on (a
// timer of 0 s included) without a wait on the clock.
inline Task<void> yield_turns(int n) {
  const Executor ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i)
    co_await asio::post(ex, asio::use_awaitable);
}

// Gathers publishes into `into` until pred(all so far) holds or the limit
// passes; both must outlive the wait.
inline Task<bool> collect_until(FakeClient& client, std::vector<mqtt::PublishRequest>& into,
                                std::function<bool(const std::vector<mqtt::PublishRequest>&)> pred,
                                std::chrono::milliseconds limit = 5000ms) {
  auto gather = [&client, &into, pred = std::move(pred)]() {
    for (auto& p : client.take_publishes())
      into.push_back(std::move(p));
    return pred(into);
  };
  return eventually(std::move(gather), limit);
}

// A task spawned with a cancellation slot, as the supervisor runs it.
class Spawned {
 public:
  Spawned(const Executor& ex, Task<Status> task) : state_(std::make_shared<State>()) {
    auto done = [st = state_](std::exception_ptr e, Status s) {
      st->exception = e;
      st->status.emplace(std::move(s));
    };
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(state_->signal.slot(), done));
  }

  bool done() const { return state_->status.has_value() || state_->exception != nullptr; }
  bool threw() const { return state_->exception != nullptr; }
  const std::optional<Status>& status() const { return state_->status; }

  // Terminal cancellation, then waits (bounded) until the task has ended.
  Task<bool> stop(std::chrono::milliseconds limit = 2000ms) {
    if (!done()) state_->signal.emit(asio::cancellation_type::terminal);
    auto st = state_;
    auto ended = [st]() { return st->status.has_value() || st->exception != nullptr; };
    co_return co_await eventually(std::move(ended), limit);
  }

 private:
  struct State {
    asio::cancellation_signal signal;
    std::optional<Status> status;
    std::exception_ptr exception;
  };
  std::shared_ptr<State> state_;
};

// The payloads that start with `tag`, in the order they were published.
inline std::vector<std::string> tagged(const std::vector<mqtt::PublishRequest>& got, char tag) {
  std::vector<std::string> out;
  for (const auto& p : got) {
    if (!p.payload.empty() && p.payload[0] == tag) out.push_back(p.payload);
  }
  return out;
}

// tag0, tag1, ... tag{n-1}.
inline std::vector<std::string> numbered(char tag, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(tag + std::to_string(i));
  return out;
}

inline std::size_t count_containing(const std::vector<std::string>& messages,
                                    const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(),
                    [&](const std::string& m) { return m.find(part) != std::string::npos; }));
}

}  // namespace vireo::test
