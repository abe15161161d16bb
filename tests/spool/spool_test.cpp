#include "spool/spool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/run.hpp"

namespace vireo::spool {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

// The client's request queue, emptied by hand: a broker that takes and
// acknowledges everything the client holds, or (not called) one that is down.
class Bench {
 public:
  explicit Bench(asio::io_context& io) : io_(io) {}

  Task<std::shared_ptr<Spool>> open(const std::string& path, std::uint64_t max_bytes) {
    auto [tx, rx] = make_channel<mqtt::Request>(io_.get_executor(), 2);
    rx_ = std::move(rx);
    client_ = mqtt::ClientHandle(std::move(tx));
    spool_ = co_await Spool::open(path, max_bytes, client_, mqtt::Topic::make("data").value());
    asio::co_spawn(io_, spool_->run(), asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    co_return spool_;
  }

  // A link's publication of `count` numbered lines.
  Task<void> publish(int count) {
    std::vector<std::string> batch;
    for (int i = 0; i < count; ++i)
      batch.push_back(fmt::format("line {:05}", next_++));
    auto r = co_await client_.with_sink(spool_).publish_batch(
        mqtt::Topic::make("data").value(), mqtt::QoS::AtLeastOnce, false, std::move(batch));
    EXPECT_TRUE(r);
  }

  // A QoS 0 batch, as the JSON-RPC answers are published.
  Task<void> publish_qos0(std::string payload) {
    std::vector<std::string> batch{std::move(payload)};
    auto r = co_await client_.with_sink(spool_).publish_batch(
        mqtt::Topic::make("data").value(), mqtt::QoS::AtMostOnce, false, std::move(batch));
    EXPECT_TRUE(r);
  }

  void broker_takes() {
    while (auto req = rx_.try_receive()) {
      auto& batch = std::get<mqtt::PublishBatchRequest>(*req);
      for (auto& p : batch.payloads) {
        received.push_back(std::move(p));
        if (batch.qos == mqtt::QoS::AtLeastOnce)
          spool_->observe(mqtt::Event(mqtt::Incoming{mqtt::Packet(mqtt::PubAck{})}));
      }
    }
  }

  // The broker is back: it takes what the client holds every 10 ms, while
  // the link publishes `more` lines one by one, until the spool has drained.
  Task<void> until_drained(const LogCapture& log, int more = 0) {
    for (int i = 0; i < 300 && !log.contains("Spool drained"); ++i) {
      if (i < more) co_await publish(1);
      broker_takes();
      co_await sleep_for(10ms);
    }
  }

  // Cancels the spool's task and lets it end.
  Task<void> stop() {
    stop_.emit(asio::cancellation_type::all);
    co_await sleep_for(5ms);
  }
  int sent() const { return next_; }

  std::vector<std::string> received;

 private:
  asio::io_context& io_;
  Receiver<mqtt::Request> rx_;
  mqtt::ClientHandle client_;
  std::shared_ptr<Spool> spool_;
  asio::cancellation_signal stop_;
  int next_ = 0;
};

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i)
    out.push_back(fmt::format("line {:05}", i));
  return out;
}

std::size_t segment_count(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    n += e.path().extension() == ".seg";
  return n;
}

std::size_t count_lines(const LogCapture& log, const std::string& part) {
  std::size_t n = 0;
  for (const auto& line : log.lines())
    n += line.find(part) != std::string::npos;
  return n;
}

// One spool in a fresh directory, with its log captured.
class SpoolTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TempDir dir{"vireo-spool"};
  const std::string path = dir / "spool";
  LogCapture log;
  Bench bench{io};
};

// While the broker keeps up nothing is written, not even the state file.
TEST_F(SpoolTest, HealthyStreamWritesNothing) {
  test::run(io, [&]() -> Task<void> {
    auto spool = co_await bench.open(path, kDefaultMaxBytes);
    for (int i = 0; i < 120; ++i) {
      co_await bench.publish(5);
      bench.broker_takes();
      co_await sleep_for(10ms);  // past several of the spool's ticks
    }
    EXPECT_EQ(spool->bytes_written(), 0u);
    co_await bench.stop();
  }());
  EXPECT_EQ(bench.received, numbered(0, 600));
  EXPECT_TRUE(fs::is_empty(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(count_lines(log, "Spooling"), 0u);
}

// The links never wait while the broker is down; what they publish comes
// out in order, once, when it is back, and the log is emptied.
TEST_F(SpoolTest, OutageIsSpooledAndDrainedInOrder) {
  test::run(io, [&]() -> Task<void> {
    auto spool = co_await bench.open(path, kDefaultMaxBytes);
    for (int i = 0; i < 100; ++i) {
      co_await bench.publish(3);  // would wait for ever without the spool
      co_await sleep_for(5ms);
    }
    co_await sleep_for(500ms);
    EXPECT_GT(spool->bytes_written(), 0u);
    EXPECT_GT(segment_count(path), 0u);
    // The broker is back while the links go on.
    co_await bench.until_drained(log, 100);
    co_await bench.stop();
  }());
  EXPECT_EQ(bench.received, numbered(0, bench.sent()));
  EXPECT_EQ(segment_count(path), 0u);
  EXPECT_EQ(count_lines(log, "Spooling to " + path + ": the MQTT client's queue is full"), 1u);
  EXPECT_EQ(count_lines(log, "Spool drained: "), 1u);
  EXPECT_EQ(count_lines(log, "Spool full"), 0u);
}

// A spool left without an orderly stop (as after kill -9) sends what it
// held first when opened again, the lines the old client held included.
TEST_F(SpoolTest, RestartSendsSpooledLinesFirst) {
  {
    asio::io_context first_io;
    Bench first(first_io);
    test::run(first_io, [&]() -> Task<void> {
      co_await first.open(path, kDefaultMaxBytes);
      for (int i = 0; i < 10; ++i)
        co_await first.publish(5);
      co_await sleep_for(700ms);  // written within a second
      co_await first.stop();
    }());
  }
  test::run(io, [&]() -> Task<void> {
    co_await bench.open(path, kDefaultMaxBytes);
    EXPECT_TRUE(log.contains("Spooling: 50 lines kept in " + path));
    co_await bench.publish(5);  // numbered from 0 again: told apart by place
    co_await bench.until_drained(log);
    co_await bench.stop();
  }());
  auto expected = numbered(0, 50);
  for (auto& line : numbered(0, 5))
    expected.push_back(line);
  EXPECT_EQ(bench.received, expected);
  EXPECT_EQ(segment_count(path), 0u);
}

TEST_F(SpoolTest, FullBudgetDropsTheOldestWithOneWarning) {
  test::run(io, [&]() -> Task<void> {
    co_await bench.open(path, 2048);
    for (int i = 0; i < 50; ++i) {
      co_await bench.publish(10);
      co_await sleep_for(5ms);
    }
    co_await sleep_for(300ms);
    co_await bench.until_drained(log);
    co_await bench.stop();
  }());
  ASSERT_EQ(count_lines(log, "Spool full: dropped "), 1u);
  std::uint64_t dropped = 0;
  for (const auto& line : log.lines()) {
    const auto at = line.find("Spool full: dropped ");
    if (at != std::string::npos) dropped = std::stoull(line.substr(at + 20));
  }
  EXPECT_GT(dropped, 300u);
  // The newest lines arrive, in order; the oldest gave way (only the few
  // the client already held got through as well).
  ASSERT_FALSE(bench.received.empty());
  EXPECT_EQ(bench.received.back(), "line 00499");
  EXPECT_TRUE(std::is_sorted(bench.received.begin(), bench.received.end()));
  EXPECT_GE(bench.received.size() + dropped, 500u);
  EXPECT_LT(bench.received.size(), 200u);
}

// JSON-RPC answers (QoS 0) are never spooled: they go to the client at once,
// ahead of a backlog, and the acknowledgements still match the lines.
TEST_F(SpoolTest, QoS0PublicationsPassStraightThrough) {
  test::run(io, [&]() -> Task<void> {
    co_await bench.open(path, kDefaultMaxBytes);
    for (int i = 0; i < 3; ++i)
      co_await bench.publish(1);  // the third finds the queue full: spooling
    bench.broker_takes();
    co_await bench.publish_qos0("answer");
    co_await bench.publish(1);
    bench.broker_takes();
    EXPECT_EQ(bench.received, (std::vector<std::string>{"line 00000", "line 00001", "answer"}));
    co_await bench.until_drained(log);
    co_await bench.stop();
  }());
  auto expected = numbered(0, 2);
  expected.push_back("answer");
  for (auto& line : numbered(2, 4))
    expected.push_back(line);
  EXPECT_EQ(bench.received, expected);
  EXPECT_EQ(count_lines(log, "Spool drained: 2 lines sent"), 1u);
}

// A spool that stops being writable in the middle of an outage (its
// directory gone) says so once and hands what it took to the client: no
// line is dropped, and later lines go to the client as without a spool.
TEST_F(SpoolTest, WriteFailureFallsBackWithoutDroppingLines) {
  test::run(io, [&]() -> Task<void> {
    auto spool = co_await bench.open(path, kDefaultMaxBytes);
    fs::remove_all(path);
    test::write_file(path, "not a directory any more");
    for (int i = 0; i < 5; ++i)
      co_await bench.publish(2);  // from the third on: for the disk
    co_await sleep_for(300ms);
    EXPECT_FALSE(spool->takes("data"));
    for (int i = 0; i < 50 && bench.received.size() < 10; ++i) {
      bench.broker_takes();
      co_await sleep_for(10ms);
    }
    co_await bench.publish(2);  // as without a spool
    bench.broker_takes();
    co_await bench.stop();
  }());
  EXPECT_EQ(bench.received, numbered(0, 12));
  EXPECT_EQ(count_lines(log, "cannot be used"), 1u);
}

// A spool that cannot be written takes nothing: the links publish as
// without one, and one error says why.
TEST_F(SpoolTest, UnwritableSpoolFallsBack) {
  const std::string file = dir.write("file", "x");
  test::run(io, [&]() -> Task<void> {
    auto spool = co_await bench.open(file + "/spool", kDefaultMaxBytes);
    EXPECT_FALSE(spool->takes("data"));
    co_await bench.publish(2);
    bench.broker_takes();
    co_await bench.stop();
  }());
  EXPECT_EQ(bench.received, numbered(0, 2));
  EXPECT_EQ(count_lines(log, "cannot be used"), 1u);
}

}  // namespace
}  // namespace vireo::spool
