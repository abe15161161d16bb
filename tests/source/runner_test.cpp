/*
 * Tests source::run over an in-memory source and a fake MQTT client. A test queues open results
 * and read outcomes in a ScriptedSource, lets the runner work through them, then checks published
 * payloads, logged messages, reported states or the final status. All tests but one go through
 * with_runner, which spawns the runner, awaits the test body beside it, stops the runner and keeps
 * its status. Body and runner share one io_context and the source's plain members without locking,
 * so the body waits with eventually or collect_until for the runner to get ahead.
 */
#include "source/runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <deque>

#include "source/source_harness.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

using namespace std::chrono_literals;
using source::Ending;
using test::collect_until;
using test::count_containing;
using test::eventually;
using test::FakeClient;
using test::Spawned;
using Publishes = std::vector<mqtt::PublishRequest>;
using S = SourceState;

constexpr const char* kTopic = "gw/data";

// One read's outcome: bytes, or an error (eof ends the stream).
struct Read {
  std::string bytes;
  error_code ec;
};

// A source held in memory. Payloads end at ';'; a piece starting with '!'
// ends the connection with the rest as its text. Reads return what the test
// lets the device do, in order; opens follow `opens` and wait for ever once
// it is used up.
class ScriptedSource final : public source::Adapter {
 public:
  explicit ScriptedSource(const Executor& ex) : ex_(ex) {}

  // Used up from the front, one entry per open() call.
  std::deque<std::optional<Ending>> opens;  // nullopt: the open succeeds
  std::string waiting;                      // what take_ready finds
  int open_calls = 0;
  // Counts reads answered from the script as well as those that park, so a test can tell which
  // read the runner has reached.
  int reads_started = 0;

  std::string_view target() const override { return "vireo::scripted"; }
  AgentError cancelled_error() const override {
    return AgentError::general("scripted source cancelled");
  }

  Task<Result<void, Ending>> open() override {
    ++open_calls;
    // A new connection must not see leftovers of the last one, such as the "never" queued behind
    // "!garbled". script_ is kept, which lets a test queue reads before the source is opened.
    pending_.clear();
    pieces_.clear();
    if (opens.empty()) {
      co_await sleep_for(24h);
      co_return Ending{"never opened", std::nullopt};
    }
    auto outcome = std::move(opens.front());
    opens.pop_front();
    if (outcome) co_return std::move(*outcome);
    co_return Result<void, Ending>{};
  }

  // A read waits for the next scripted outcome.
  void async_read_some(source::ReadHandler handler) override {
    ++reads_started;
    // A read parks only when the script is empty, and device() answers a parked read at once, so a
    // parked read and a queued outcome never exist together.
    if (!script_.empty()) {
      complete(std::move(handler), take_script());
      return;
    }
    // The slot has to be fetched before the handler is moved into parked_, because the moved-from
    // handler can no longer be asked for it.
    slot_ = asio::get_associated_cancellation_slot(handler);
    parked_.emplace(std::move(handler));
    if (slot_.is_connected()) {
      auto cancel = [this](asio::cancellation_type) {
        // Cancelling gives the parked read operation_aborted and empties parked_, so a later
        // device() call queues its outcome for the next read instead of completing this one twice.
        Read aborted{{}, asio::error::operation_aborted};
        complete(std::exchange(parked_, std::nullopt).value(), std::move(aborted));
      };
      slot_.assign(std::move(cancel));
    }
  }
  // What the device does next.
  void device(Read read) {
    script_.push_back(std::move(read));
    if (!parked_) return;
    // Drops the cancel handler before the read completes. Left in place, a late cancellation would
    // find parked_ empty and value() would throw.
    if (slot_.is_connected()) slot_.clear();
    complete(std::exchange(parked_, std::nullopt).value(), take_script());
  }
  // Parses the first `bytes` bytes that complete() left in buffer_; the runner passes on only a
  // count, never the data itself.
  void feed(std::size_t bytes) override { take(buffer_.substr(0, bytes)); }
  std::optional<source::Piece> next() override {
    if (pieces_.empty()) return std::nullopt;
    auto piece = std::move(pieces_.front());
    pieces_.pop_front();
    return piece;
  }
  bool has_next() const override { return !pieces_.empty(); }
  bool take_ready() override {
    // The exchange hands the waiting bytes over once, so the next time limit finds nothing. The
    // result is true only if a whole piece is queued: "late;" counts, while "late" would just join
    // pending_.
    take(std::exchange(waiting, {}));
    return has_next();
  }

  // Gives the unterminated tail once, for use at the end of the stream. It goes through to_piece
  // like other text, so a tail of "!bad tail" becomes an Ending and not a payload.
  std::optional<source::Piece> rest() override {
    if (pending_.empty()) return std::nullopt;
    return to_piece(std::exchange(pending_, {}));
  }
  Ending closed() const override { return {"scripted closed", S::Lost}; }
  Ending read_failed(const error_code& ec) const override {
    return {"scripted read failed: " + ec.message(), S::ReadTrouble};
  }
  Ending timed_out() const override { return {"scripted timed out", S::ReadTrouble}; }
  void log_injected(const std::string& text) const override {
    LOG_INFO("vireo::scripted", "injected: {}", text);
  }

 private:
  static source::Piece to_piece(std::string text) {
    if (text.starts_with('!')) return Ending{text.substr(1), S::Lost};
    return text;
  }

  void take(std::string_view bytes) {
    pending_ += bytes;
    // Cuts off every complete piece and keeps the tail for the next read: "p1;p2" queues "p1" and
    // keeps "p2", then ";p3" queues "p2" and keeps "p3".
    for (auto end = pending_.find(';'); end != std::string::npos; end = pending_.find(';')) {
      pieces_.push_back(to_piece(pending_.substr(0, end)));
      pending_.erase(0, end + 1);
    }
  }

  Read take_script() {
    Read r = std::move(script_.front());
    script_.pop_front();
    return r;
  }

  void complete(source::ReadHandler handler, Read read) {
    // An aborted read leaves buffer_ untouched and reports 0 bytes. Any other outcome, errors
    // included, replaces buffer_ and reports its size.
    if (read.ec != asio::error::operation_aborted) buffer_ = std::move(read.bytes);
    const std::size_t n = read.ec == asio::error::operation_aborted ? 0 : buffer_.size();
    auto call = [h = std::move(handler), ec = read.ec, n]() mutable { std::move(h)(ec, n); };
    // Posted and not called directly, because Asio expects a handler never to run inside the
    // function that started the operation. It also keeps the runner from resuming in the middle of
    // device() or a cancellation.
    asio::post(ex_, std::move(call));
  }

  Executor ex_;
  std::deque<Read> script_;
  std::optional<source::ReadHandler> parked_;
  asio::cancellation_slot slot_;
  std::string buffer_;
  // Bytes received since the last ';', not yet a piece.
  std::string pending_;
  std::deque<source::Piece> pieces_;
};

// Fixture members set the conditions before with_runner (opens, closed_client) and hold what is
// checked after it (states, status, logs).
class RunnerTest : public ::testing::Test {
 protected:
  // Runs body with a runner over `src` spawned as the supervisor would.
  void with_runner(
      source::Timing timing,
      std::function<Task<void>(ScriptedSource&, FakeClient&, Spawned&, Sender<std::string>&)> body,
      std::size_t client_capacity = 10) {
    test::run(io, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      ScriptedSource src(ex);
      // A copy, so the same `opens` serves each run when a test calls with_runner in a loop.
      src.opens = opens;
      FakeClient client(ex, client_capacity);
      // With the request channel closed, a publish has nowhere to go and must fail.
      if (closed_client) client.requests.close();
      // rx goes to the runner while tx stays here, so the inject queue remains open until the body
      // resets tx or this coroutine ends.
      auto [tx, rx] = make_channel<std::string>(ex, 10);
      auto record = [this](SourceState s) -> Task<void> {
        states.push_back(s);
        co_return;
      };
      source::Sink sink{client.handle, mqtt::Topic::make(kTopic).value()};
      Spawned runner(ex,
                     source::run(src, std::move(sink), std::move(record), std::move(rx), timing));
      co_await body(src, client, runner, tx);
      // The runner has to end before this coroutine does, because src and client are its locals.
      // This stop is also the cancellation that CancellationEndsItWhereverItWaits relies on.
      CO_EXPECT_TRUE(co_await runner.stop());
      status = runner.status();
    }());
  }

  std::size_t logged(const std::string& part) const {
    return count_containing(logs.messages(), part);
  }

  std::deque<std::optional<Ending>> opens{std::nullopt, std::nullopt, std::nullopt};
  bool closed_client = false;
  // with_runner only appends, so a test that compares states over several runs clears them in
  // between.
  std::vector<SourceState> states;
  std::optional<Status> status;
  test::LogCapture logs{log::Level::Debug};
  asio::io_context io;  // last: torn down first, with any task still on it
};

// A read limit of 60 s, which no test should reach, and no pause between connections.
constexpr source::Timing kPatient{60, 0};

TEST_F(RunnerTest, PublishesPiecesAndTheRestThenStartsOver) {
  // The second Ending carries no state: its text is logged, but the expected states show nothing
  // between its Opening and the next one.
  opens = {Ending{"no device here", S::Unreachable}, Ending{"quietly absent", std::nullopt},
           std::nullopt, std::nullopt};
  with_runner(
      kPatient,
      [](ScriptedSource& src, FakeClient& client, Spawned&, Sender<std::string>&) -> Task<void> {
        src.device({"p1;p2", {}});
        src.device({";p3", {}});
        src.device({"", asio::error::eof});
        Publishes got;
        auto three = [](const Publishes& p) { return p.size() == 3; };
        CO_ASSERT_TRUE(co_await collect_until(client, got, three));
        // The third open succeeds and takes three reads, the last being eof. The fourth open then
        // starts read number four, which parks.
        auto reopened = [&src]() { return src.open_calls == 4 && src.reads_started == 4; };
        CO_ASSERT_TRUE(co_await eventually(reopened));
        for (const auto& p : got) {
          EXPECT_EQ(p.topic, kTopic);
          EXPECT_EQ(p.qos, mqtt::QoS::AtLeastOnce);
          EXPECT_FALSE(p.retain);
        }
        EXPECT_EQ(got[0].payload, "p1");
        EXPECT_EQ(got[1].payload, "p2");
        EXPECT_EQ(got[2].payload, "p3");  // left at the end of the stream
      });
  // Receiving appears once per payload, not per read: p1 and p2 come from the first two reads, and
  // p3 is the rest taken at eof.
  EXPECT_EQ(states,
            (std::vector<S>{S::Opening, S::Unreachable, S::Opening, S::Opening, S::Receiving,
                            S::Receiving, S::Receiving, S::Lost, S::Opening}));
  const std::vector<std::string> warnings = {"no device here", "quietly absent", "scripted closed"};
  for (const auto& w : warnings)
    EXPECT_EQ(logged(w), 1u) << w;
  EXPECT_EQ(logged("p2"), 1u);  // each payload once, at debug level
}

TEST_F(RunnerTest, EveryWayAConnectionEndsIsLoggedAndShownBeforeTheNext) {
  struct Case {
    const char* what;
    std::vector<Read> reads;
    // With 0 the limit runs out at once, so the silent cases need no real waiting.
    std::uint64_t read_timeout_s;
    std::string warning;
    std::vector<S> states;
  };
  const std::vector<Case> cases = {
      {"end of stream",
       {{"", asio::error::eof}},
       60,
       "scripted closed",
       {S::Opening, S::Lost, S::Opening}},
      {"read failure",
       {{"x", {}}, {"", asio::error::connection_reset}},
       60,
       "scripted read failed: Connection reset by peer",
       {S::Opening, S::ReadTrouble, S::Opening}},
      {"bytes that cannot be taken",
       {{"ok;!garbled;never;", {}}},
       60,
       "garbled",
       {S::Opening, S::Receiving, S::Lost, S::Opening}},
      {"an unusable rest",
       {{"!bad tail", {}}, {"", asio::error::eof}},
       60,
       "bad tail",
       {S::Opening, S::Lost, S::Opening}},
      {"silence", {}, 0, "scripted timed out", {S::Opening, S::ReadTrouble, S::Opening}},
      // Bytes that make no payload do not hold the limit off.
      {"no whole payload in time",
       {{"partial", {}}},
       0,
       "scripted timed out",
       {S::Opening, S::ReadTrouble, S::Opening}},
  };
  // With only one entry, the run stays in its second open, so the states end with exactly one
  // further Opening.
  opens = {std::nullopt};  // the second open waits
  for (const auto& c : cases) {
    logs.clear();
    states.clear();
    Publishes got;
    with_runner(
        {c.read_timeout_s, 0},
        [&](ScriptedSource& src, FakeClient& client, Spawned&, Sender<std::string>&) -> Task<void> {
          for (const auto& r : c.reads)
            src.device(r);
          auto again = [&src]() { return src.open_calls == 2 && src.reads_started >= 1; };
          CO_ASSERT_TRUE(co_await eventually(again));
          got = client.take_publishes();
        });
    // Logs and states were cleared for this case, so a count of 1 means the ending was reported
    // once and not repeated by the waiting second open.
    EXPECT_EQ(logged(c.warning), 1u) << c.what;
    EXPECT_EQ(states, c.states) << c.what;
    // Only "ok" may get out: not the "x" cut off by a reset, the "never" behind a bad piece, or
    // the "partial" that had no ';'.
    for (const auto& p : got)
      EXPECT_EQ(p.payload, "ok") << c.what;
  }
}

TEST_F(RunnerTest, DataWaitingWhenTheLimitRunsOutIsStillTaken) {
  // The limit of 0 expires at once, and the 60 s pause keeps a second open from adding states
  // before the test ends.
  with_runner({0, 60},
              [this](ScriptedSource& src, FakeClient& client, Spawned&,
                     Sender<std::string>&) -> Task<void> {
                src.waiting = "late;";
                Publishes got;
                auto one = [](const Publishes& p) { return p.size() == 1; };
                CO_ASSERT_TRUE(co_await collect_until(client, got, one));
                EXPECT_EQ(got[0].payload, "late");
                // After "late" is taken, the limit starts again, finds `waiting` empty and ends
                // the connection.
                auto paused = [this]() { return logged("scripted timed out") == 1; };
                CO_ASSERT_TRUE(co_await eventually(paused));
              });
  EXPECT_EQ(logged("scripted timed out"), 1u);
  EXPECT_EQ(states, (std::vector<S>{S::Opening, S::Receiving, S::ReadTrouble}));
}

TEST_F(RunnerTest, InjectionsAndReadsRacingLoseNothing) {
  with_runner(
      kPatient,
      [](ScriptedSource& src, FakeClient& client, Spawned&,
         Sender<std::string>& inject) -> Task<void> {
        constexpr int kEach = 200;
        Publishes got;
        for (int i = 0; i < kEach; ++i) {
          src.device({"L" + std::to_string(i) + ";", {}});
          // send() gives back an error on failure, so the negation asserts success. Awaiting it in
          // each round lets reads and injections interleave.
          CO_ASSERT_TRUE(!co_await inject.send("I" + std::to_string(i)));
          for (auto& p : client.take_publishes())
            got.push_back(std::move(p));
        }
        auto all = [](const Publishes& p) { return p.size() == 2 * kEach; };
        CO_ASSERT_TRUE(co_await collect_until(client, got, all, 10000ms));
        // Lines and injections are compared separately, since the order between the two kinds is
        // left open.
        EXPECT_EQ(test::tagged(got, 'L'), test::numbered('L', kEach));
        EXPECT_EQ(test::tagged(got, 'I'), test::numbered('I', kEach));
      },
      // Room for everything: the test drains only between sends.
      1000);
  const auto m = logs.messages();
  // Compares whole messages, so "injected: I70" is not counted as I7.
  EXPECT_EQ(std::count(m.begin(), m.end(), "injected: I7"), 1);
  // Injected texts are not data from the source.
  EXPECT_EQ(std::count(states.begin(), states.end(), S::Receiving), 200);
}

TEST_F(RunnerTest, EachInjectionRestartsTheTimeLimit) {
  with_runner({1, 60},
              [this](ScriptedSource&, FakeClient& client, Spawned&,
                     Sender<std::string>& inject) -> Task<void> {
                Publishes got;
                // 8 x 200 ms of injections: well past the 1 s limit in total.
                for (std::size_t i = 0; i < 8; ++i) {
                  CO_ASSERT_TRUE(!co_await inject.send("m" + std::to_string(i)));
                  auto arrived = [i](const Publishes& p) { return p.size() == i + 1; };
                  CO_ASSERT_TRUE(co_await collect_until(client, got, arrived));
                  co_await sleep_for(200ms);
                }
                // The loop lasts at least 1.6 s, yet each gap is only about 200 ms, so a limit of
                // 1 s that restarts has not run out.
                EXPECT_EQ(logged("scripted timed out"), 0u);
                auto timed_out = [this]() { return logged("scripted timed out") == 1; };
                // With injections over, the limit must still expire; 3 s leaves ample room for the
                // remaining part of the second.
                CO_EXPECT_TRUE(co_await eventually(timed_out, 3000ms));
              });
  // No Receiving here: injections are published but do not count as data from the source.
  EXPECT_EQ(states, (std::vector<S>{S::Opening, S::ReadTrouble}));
}

TEST_F(RunnerTest, AClosedInjectQueueLeavesDataFlowing) {
  with_runner(kPatient,
              [](ScriptedSource& src, FakeClient& client, Spawned& runner,
                 Sender<std::string>& inject) -> Task<void> {
                // The queue must end while the runner is already waiting on it, so the test first
                // makes sure a read is under way.
                auto reading = [&src]() { return src.reads_started == 1; };
                CO_ASSERT_TRUE(co_await eventually(reading));
                inject.reset();  // wakes the wait for the queue: it has ended
                // Gives the runner time to notice the ended queue before data arrives; otherwise
                // the read could complete first and hide a runner that stops.
                co_await sleep_for(10ms);
                src.device({"still here;", {}});
                Publishes got;
                auto one = [](const Publishes& p) { return p.size() == 1; };
                CO_ASSERT_TRUE(co_await collect_until(client, got, one));
                EXPECT_EQ(got[0].payload, "still here");
                EXPECT_FALSE(runner.done());
              });
}

TEST_F(RunnerTest, AFailedPublishEndsTheRunnerWithMqttError) {
  closed_client = true;
  // Source data and injected text must both end the runner when they cannot be published.
  for (const bool injected : {false, true}) {
    with_runner(kPatient,
                [injected](ScriptedSource& src, FakeClient&, Spawned& runner,
                           Sender<std::string>& inject) -> Task<void> {
                  if (injected) {
                    CO_ASSERT_TRUE(!co_await inject.send("hello"));
                  } else {
                    src.device({"hello;", {}});
                  }
                  auto ended = [&runner]() { return runner.done(); };
                  // The runner has to finish by itself; waiting for that before with_runner stops
                  // it keeps a cancellation from passing for the publish error.
                  CO_ASSERT_TRUE(co_await eventually(ended));
                });
    ASSERT_TRUE(status && !status->ok());
    EXPECT_EQ(status->error().kind(), AgentError::Kind::MqttError);
    EXPECT_EQ(status->error().text(), "Failed to send mqtt requests to eventloop");
  }
}

TEST_F(RunnerTest, APublicationTooLargeIsDroppedAlone) {
  // Built by hand because this test needs a client handle with its own broker limits, which
  // with_runner does not offer.
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedSource src(ex);
    src.opens = opens;
    auto [requests_tx, requests] = make_channel<mqtt::Request>(ex, 10);
    auto limits = std::make_shared<mqtt::BrokerLimits>();
    // A payload of 100 bytes cannot fit in a packet of 64, while "small" on the topic "gw/data"
    // can.
    limits->maximum_packet_size = 64;
    source::Sink sink{mqtt::ClientHandle(std::move(requests_tx), limits),
                      mqtt::Topic::make(kTopic).value()};
    auto [tx, rx] = make_channel<std::string>(ex, 10);
    auto ignore = [](SourceState) -> Task<void> { co_return; };
    Spawned runner(ex, source::run(src, std::move(sink), ignore, std::move(rx), kPatient));
    // Both payloads arrive in one read, so dropping the first must not take the second with it.
    src.device({std::string(100, 'x') + ";small;", {}});
    auto& queue = requests;  // clang 14 captures no structured binding
    auto one = [&queue]() { return queue.channel().size() == 1; };
    CO_ASSERT_TRUE(co_await eventually(one));
    auto request = requests.try_receive();
    // The queued batch must hold "small" alone; std::get throws if the request is of another kind.
    const auto& batch = std::get<mqtt::PublishBatchRequest>(*request);
    CO_EXPECT_TRUE(batch.payloads == std::vector<std::string>{"small"});
    CO_EXPECT_TRUE(!runner.done());
    CO_EXPECT_TRUE(co_await runner.stop());
  }());
  EXPECT_EQ(logged("Dropping a publication: "), 1u);
}

// Wherever the runner waits, a cancellation ends it with the adapter's
// cancelled error.
TEST_F(RunnerTest, CancellationEndsItWhereverItWaits) {
  struct Case {
    const char* what;
    std::deque<std::optional<Ending>> opens;
    source::Timing timing;
    std::size_t client_capacity;
    bool data;  // the source sends two payloads, one per read
    // Tells when the runner has reached the wait this case is about, so the stop that follows hits
    // that point.
    std::function<bool(ScriptedSource&, FakeClient&)> waiting;
  };
  const std::vector<Case> cases = {
      {"open",
       {},
       kPatient,
       10,
       false,
       [](ScriptedSource& s, FakeClient&) { return s.open_calls == 1; }},
      {"pause",
       {Ending{"gone", S::Lost}},
       {60, 3600},
       10,
       false,
       [this](ScriptedSource&, FakeClient&) { return logged("gone") == 1; }},
      {"read",
       {std::nullopt},
       kPatient,
       10,
       false,
       [](ScriptedSource& s, FakeClient&) { return s.reads_started == 1; }},
      // The queue holds one request: the second read's publish waits for
      // room, and no third read starts.
      {"publish",
       {std::nullopt},
       kPatient,
       1,
       true,
       [](ScriptedSource& s, FakeClient& c) {
         return c.requests.channel().size() == 1 && s.reads_started == 2;
       }},
  };
  for (const auto& c : cases) {
    opens = c.opens;
    // Clears the last case's result, so a run that leaves no status cannot pass on an old one.
    status.reset();
    with_runner(
        c.timing,
        [&c](ScriptedSource& src, FakeClient& client, Spawned& runner,
             Sender<std::string>&) -> Task<void> {
          if (c.data) {
            src.device({"one;", {}});
            src.device({"two;", {}});
          }
          auto there = [&c, &src, &client]() { return c.waiting(src, client); };
          CO_ASSERT_TRUE(co_await eventually(there));
          // A short delay shows that the runner really stays in this wait and does not end before
          // it is cancelled.
          co_await sleep_for(10ms);
          CO_EXPECT_TRUE(!runner.done());
        },
        c.client_capacity);
    ASSERT_TRUE(status && !status->ok()) << c.what;
    EXPECT_EQ(status->error().kind(), AgentError::Kind::Error) << c.what;
    EXPECT_EQ(status->error().text(), "scripted source cancelled") << c.what;
  }
}

}  // namespace
}  // namespace vireo
