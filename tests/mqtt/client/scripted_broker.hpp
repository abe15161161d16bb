#pragma once

// A broker scripted in the test, reached through an in-memory stream, and a
// virtual clock: event-loop tests run a whole exchange, keep-alive and
// limits included, without sockets, TLS or waiting.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "mqtt/client/byte_stream.hpp"
#include "mqtt/client/client.hpp"
#include "mqtt/client/clock.hpp"
#include "mqtt/client/codec.hpp"

namespace vireo::mqtt::test_env {

class VirtualClock final : public Clock, public std::enable_shared_from_this<VirtualClock> {
 public:
  TimePoint now() const override { return now_; }
  std::unique_ptr<Alarm> make_alarm(Executor ex) override {
    return std::make_unique<VirtualAlarm>(shared_from_this(), std::move(ex));
  }

  // The earliest alarm still set.
  std::optional<TimePoint> next_alarm() const {
    std::optional<TimePoint> next;
    for (auto* a : alarms_) {
      if (a->fn_ && (!next || a->at_ < *next)) next = a->at_;
    }
    return next;
  }

  // Moves time to `t` and posts every alarm due by then.
  void advance_to(TimePoint t) {
    now_ = std::max(now_, t);
    for (auto* a : alarms_) {
      if (a->fn_ && a->at_ <= now_) asio::post(a->ex_, std::exchange(a->fn_, nullptr));
    }
  }

 private:
  class VirtualAlarm final : public Alarm {
   public:
    VirtualAlarm(std::shared_ptr<VirtualClock> clock, Executor ex)
        : clock_(std::move(clock)), ex_(std::move(ex)) {
      clock_->alarms_.push_back(this);
    }
    ~VirtualAlarm() override { std::erase(clock_->alarms_, this); }
    void set(TimePoint at, std::function<void()> fn) override {
      at_ = at;
      fn_ = std::move(fn);
    }
    void cancel() override { fn_ = nullptr; }

   private:
    friend class VirtualClock;
    std::shared_ptr<VirtualClock> clock_;
    Executor ex_;
    TimePoint at_{};
    std::function<void()> fn_;
  };

  // Far from zero: nothing may mistake it for "never".
  TimePoint now_ = TimePoint{} + std::chrono::hours(1000);
  std::vector<VirtualAlarm*> alarms_;
};

// Every connection the client makes reaches this broker. It answers each
// packet it receives through `on_packet` (default: CONNACK to CONNECT).
class ScriptedBroker {
 public:
  using Answer = std::function<void(ScriptedBroker&, int connection, const Packet&)>;

  ScriptedBroker() : state_(std::make_shared<State>()) {
    state_->answer = [](ScriptedBroker& b, int, const Packet& p) {
      if (std::holds_alternative<Connect>(p)) b.send(ConnAck{});
    };
    state_->broker = this;
  }
  ~ScriptedBroker() { state_->broker = nullptr; }
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  void on_packet(Answer answer) { state_->answer = std::move(answer); }

  StreamFactory streams() {
    return [state = state_](Executor ex) -> std::unique_ptr<ByteStream> {
      return std::make_unique<Stream>(state, std::move(ex));
    };
  }

  // To the client on the newest connection.
  void send(const Packet& packet) { send_raw(encode(packet).value()); }
  void send_raw(const Bytes& bytes) {
    auto& c = state_->connections.back();
    c.to_client.insert(c.to_client.end(), bytes.begin(), bytes.end());
    if (c.stream) c.stream->serve_read();
  }
  // The newest connection ends: its reads see the end of the stream.
  void drop() {
    auto& c = state_->connections.back();
    c.dropped = true;
    if (c.stream) c.stream->serve_read();
  }

  // Fails the n-th read or write from now on (1-based, counted over every
  // connection); 0 fails none.
  void fail_step(int n) {
    state_->fail_at = n;
    state_->steps = 0;
    state_->failed.clear();
  }
  int steps() const { return state_->steps; }
  // What the failed step was: "read" or "write", empty when none failed yet.
  const std::string& failed_step() const { return state_->failed; }

  int connections() const { return static_cast<int>(state_->connections.size()); }
  const std::vector<Packet>& received(int connection) const {
    return state_->connections.at(connection).received;
  }
  // Writes the client made on a connection (a write may carry many packets).
  int writes(int connection) const { return state_->connections.at(connection).writes; }
  // Streams not yet destroyed.
  int live_streams() const { return state_->live; }

 private:
  class Stream;
  struct Connection {
    Stream* stream = nullptr;
    Bytes to_client;
    Framer from_client{1u << 24};
    std::vector<Packet> received;
    int writes = 0;
    bool dropped = false;
  };
  struct State {
    ScriptedBroker* broker = nullptr;
    Answer answer;
    std::deque<Connection> connections;
    int fail_at = 0;
    int steps = 0;
    std::string failed;
    int live = 0;
  };

  class Stream final : public ByteStream {
   public:
    Stream(std::shared_ptr<State> state, Executor ex)
        : state_(std::move(state)), ex_(std::move(ex)), index_(state_->connections.size()) {
      state_->connections.emplace_back().stream = this;
      ++state_->live;
    }
    ~Stream() override {
      state_->connections[index_].stream = nullptr;
      --state_->live;
    }

    Task<Result<void, ConnectionError>> open(std::string, std::uint16_t) override {
      co_return Result<void, ConnectionError>();
    }

    void read_some(std::span<std::uint8_t> into, Done done) override {
      if (failing("read")) return complete(std::move(done), asio::error::connection_reset, 0);
      into_ = into;
      reader_ = std::move(done);
      serve_read();
    }

    void write(std::span<const std::uint8_t> bytes, Done done) override {
      if (failing("write")) return complete(std::move(done), asio::error::broken_pipe, 0);
      if (closed_) return complete(std::move(done), asio::error::operation_aborted, 0);
      auto& c = conn();
      ++c.writes;
      c.from_client.feed(bytes);
      complete(std::move(done), {}, bytes.size());
      for (;;) {
        auto frame = c.from_client.next();
        if (!frame || !frame->has_value()) break;
        auto packet = decode((*frame)->first_byte, (*frame)->body);
        if (!packet) break;
        conn().received.push_back(*packet);
        if (state_->broker) state_->answer(*state_->broker, static_cast<int>(index_), *packet);
      }
    }

    void close() override {
      closed_ = true;
      serve_read();
    }

    // Completes a waiting read when there is something to report.
    void serve_read() {
      if (!reader_) return;
      auto& c = conn();
      if (closed_)
        return complete(std::exchange(reader_, nullptr), asio::error::operation_aborted, 0);
      if (!c.to_client.empty()) {
        const std::size_t n = std::min(into_.size(), c.to_client.size());
        std::copy_n(c.to_client.begin(), n, into_.begin());
        c.to_client.erase(c.to_client.begin(), c.to_client.begin() + static_cast<long>(n));
        return complete(std::exchange(reader_, nullptr), {}, n);
      }
      if (c.dropped) return complete(std::exchange(reader_, nullptr), asio::error::eof, 0);
    }

   private:
    Connection& conn() { return state_->connections[index_]; }
    bool failing(const char* what) {
      if (++state_->steps != state_->fail_at) return false;
      state_->failed = what;
      return true;
    }
    void complete(Done done, error_code ec, std::size_t n) {
      asio::post(ex_, [done = std::move(done), ec, n] { done(ec, n); });
    }

    std::shared_ptr<State> state_;
    Executor ex_;
    std::size_t index_;
    std::span<std::uint8_t> into_;
    Done reader_;
    bool closed_ = false;
  };

  std::shared_ptr<State> state_;
};

// Runs io until `done`, moving virtual time to the next alarm whenever
// nothing else can happen. False when nothing can happen and no alarm is
// set: the client hangs.
inline bool settle(asio::io_context& io, VirtualClock& clock, const std::function<bool()>& done) {
  for (int turns = 0; turns < 10000; ++turns) {
    io.restart();
    io.poll();
    if (done()) return true;
    auto next = clock.next_alarm();
    if (!next) return false;
    clock.advance_to(*next);
  }
  return false;
}

// One poll on virtual time; a hang fails the test and comes back as an Io
// error "hung".
inline Result<Event, ConnectionError> poll_virtual(asio::io_context& io, VirtualClock& clock,
                                                   EventLoop& loop) {
  auto result = std::make_shared<std::optional<Result<Event, ConnectionError>>>();
  auto task = [](EventLoop& l, auto out) -> Task<void> { out->emplace(co_await l.poll()); };
  asio::co_spawn(io, task(loop, result), asio::detached);
  if (!settle(io, clock, [&] { return result->has_value(); })) {
    ADD_FAILURE() << "the poll hung";
    return ConnectionError{ConnectionError::Kind::Io, "hung", {}};
  }
  return std::move(**result);
}

}  // namespace vireo::mqtt::test_env
