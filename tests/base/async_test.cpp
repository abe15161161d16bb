#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/async.hpp"
#include "support/death_test.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, FifoAndEndOfStream) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>(io.get_executor(), 10);
  auto body = [](Sender<std::string> tx,
                 Receiver<std::string> rx) -> Task<std::vector<std::string>> {
    co_await tx.send("a");
    co_await tx.send("b");
    tx.reset();  // last sender gone: the receiver sees the end after the queue
    std::vector<std::string> got;
    for (;;) {
      auto v = co_await rx.receive();
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  };
  EXPECT_EQ(test::run(io, body(std::move(tx), std::move(rx))),
            (std::vector<std::string>{"a", "b"}));
}

TEST(ChannelTest, SendWaitsWhileFullAndFailsOnceReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 2);
  auto body = [](Sender<int> tx, Receiver<int> rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> log;
    auto ex = co_await asio::this_coro::executor;
    co_await tx.send(1);
    co_await tx.send(2);
    // The third send must wait until the receiver takes one.
    bool third_done = false;
    auto third = [](Sender<int> tx, bool& done) -> Task<void> {
      co_await tx.send(3);
      done = true;
    };
    asio::co_spawn(ex, third(tx, third_done), asio::detached);
    co_await sleep_for(20ms);
    log.push_back(third_done ? "sent early" : "waiting");
    log.push_back(std::to_string(*rx.try_receive()));
    co_await sleep_for(5ms);
    log.push_back(third_done ? "sent" : "still waiting");
    rx.close();
    const auto ec = co_await tx.send(4);
    log.push_back(ec.message());
    co_return log;
  };
  EXPECT_EQ(test::run(io, body(std::move(tx), std::move(rx))),
            (std::vector<std::string>{"waiting", "1", "sent", "channel closed"}));
}

// A receive that loses a race must not consume anything.
TEST(ChannelTest, CancelledWaitNeverConsumesAMessage) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 10);
  auto body = [](Sender<int> tx, Receiver<int> rx) -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<int> got;
    for (int round = 0; round < 50; ++round) {
      // The sender fires in the same turn the timer does, now and then.
      asio::steady_timer timer(ex, 0ms);
      auto send_now = [](Sender<int> tx, int v) -> Task<void> { co_await tx.send(v); };
      asio::co_spawn(ex, send_now(tx, round), asio::detached);
      auto [order, ready_ec, timer_ec] =
          co_await asio::experimental::make_parallel_group(
              rx.channel().async_wait_ready(asio::deferred), timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)ready_ec;
      (void)timer_ec;
      while (auto v = rx.try_receive())
        got.push_back(*v);
    }
    co_await sleep_for(5ms);
    while (auto v = rx.try_receive())
      got.push_back(*v);
    co_return got;
  };
  const auto got = test::run(io, body(std::move(tx), std::move(rx)));
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(ChannelTest, CancelledSendIsNotQueuedAndUnboundedNeverWaits) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 1);
  auto body = [](Sender<int> tx, Receiver<int> rx) -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    co_await tx.send(1);
    asio::steady_timer timer(ex, 10ms);
    auto [order, send_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(tx.channel().async_send(2, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    std::vector<int> got;
    got.push_back(static_cast<int>(order[0]));  // the timer won
    got.push_back(send_ec == asio::error::operation_aborted ? -1 : 0);
    rx.channel().set_unbounded(true);
    co_await tx.send(3);
    co_await tx.send(4);
    while (auto v = rx.try_receive())
      got.push_back(*v);
    co_return got;
  };
  EXPECT_EQ(test::run(io, body(std::move(tx), std::move(rx))), (std::vector<int>{1, -1, 1, 3, 4}));
}

// A send with no completion: queued only when an ordinary send would not
// wait, so it never jumps a waiting sender, and the message stays with the
// caller otherwise.
TEST(ChannelTest, TrySendQueuesOnlyWhenThereIsRoom) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>(io.get_executor(), 1);
  Channel<std::string>& ch = rx.channel();
  auto drain = [&io] {
    io.restart();
    io.poll();
  };
  bool woken = false;
  ch.async_wait_ready([&](error_code) { woken = true; });

  std::string first = "first";
  EXPECT_TRUE(ch.try_send(first));
  drain();
  EXPECT_TRUE(woken);

  std::string second = "second";
  EXPECT_FALSE(ch.try_send(second));  // full
  EXPECT_EQ(second, "second");
  bool third_sent = false;
  ch.async_send("third", [&](error_code ec) { third_sent = !ec; });
  EXPECT_EQ(*rx.try_receive(), "first");  // admits the waiting send
  drain();
  EXPECT_TRUE(third_sent);
  EXPECT_FALSE(ch.try_send(second));  // full again, behind "third"
  EXPECT_EQ(*rx.try_receive(), "third");
  EXPECT_TRUE(ch.try_send(second));
  EXPECT_EQ(*rx.try_receive(), "second");

  rx.close();
  std::string late = "late";
  EXPECT_FALSE(ch.try_send(late));
  EXPECT_EQ(late, "late");
}

// complete_now runs the handler inside the call on the handler's own
// thread, and is an ordinary post from anywhere else.
TEST(WaiterTest, CompleteNowRunsInTheCallOnlyOnTheHandlersThread) {
  asio::io_context io;
  std::vector<std::string> order;
  auto park = [&](const char* name) {
    return detail::Waiter<void(error_code)>([&order, name](error_code) { order.push_back(name); },
                                            io.get_executor());
  };
  {
    auto outside = park("outside");      // holds work until it is gone
    outside.complete_now(error_code{});  // io is not running here
    order.push_back("after outside");
  }
  asio::post(io, [&] {
    auto inside = park("inside");
    inside.complete_now(error_code{});
    order.push_back("after inside");
  });
  io.run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"after outside", "outside", "inside", "after inside"}));
}

TEST(AsyncMutexTest, WaitersGetTheLockInOrder) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  std::vector<int> order;
  auto worker = [](AsyncMutex& m, std::vector<int>& order, int id) -> Task<void> {
    co_await m.async_lock();
    AsyncLockGuard guard(m);
    order.push_back(id);
    co_await sleep_for(2ms);  // holding the lock across a suspension
    order.push_back(id);
  };
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, worker(mutex, order, i), asio::detached);
  io.run_for(2s);
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2}));
  EXPECT_FALSE(mutex.locked());
}

// Threads come with work and go after a while without it; work beyond the
// thread limit waits its turn, and what is still queued at the end is
// dropped without hanging.
TEST(BlockingPoolTest, ThreadsStartWithWorkAndEndWhenIdle) {
  asio::io_context io;
  auto made = BlockingPool::start(2, std::chrono::milliseconds(50));
  ASSERT_TRUE(made.ok());
  BlockingPool& pool = *made.value();
  EXPECT_EQ(pool.threads(), 0u);

  std::atomic<int> done{0};
  auto body = [](BlockingPool& pool, std::atomic<int>& done) -> Task<int> {
    int total = 0;
    for (int i = 0; i < 5; ++i) {
      auto work = [&done, i] {
        done.fetch_add(1);
        return i;
      };
      total += co_await offload(pool, std::move(work));
    }
    co_return total;
  };
  EXPECT_EQ(test::run(io, body(pool, done)), 0 + 1 + 2 + 3 + 4);
  EXPECT_EQ(done.load(), 5);
  EXPECT_GE(pool.threads(), 1u);
  EXPECT_LE(pool.threads(), 2u);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pool.threads() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool.threads(), 0u) << "idle threads did not end";

  // Work after the threads ended starts a thread again.
  EXPECT_EQ(test::run(io, body(pool, done)), 10);

  // Three jobs for two threads: the third waits, and all finish.
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i) {
    detail::submit(pool, detail::make_pool_job([&] {
                     while (!release.load())
                       std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     ran.fetch_add(1);
                   }));
  }
  EXPECT_LE(pool.threads(), 2u);
  release = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ran.load() != 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ran.load(), 3);
}

// Sanitizers and the emulator need far more address space than a thread.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VIREO_NO_ADDRESS_LIMIT
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(VIREO_NO_ADDRESS_LIMIT) && \
    !defined(VIREO_TESTS_EMULATED)
// Without room for a thread's stack the work runs on the caller rather than
// never.
TEST(BlockingPoolDeathTest, WorkRunsOnTheCallerWhenNoThreadCanStart) {
  test::use_threadsafe_death_tests();
  auto body = [] {
    std::size_t pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages == 0) std::_Exit(3);
    const auto room = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (2u << 20);
    const rlimit limit{room, room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
    asio::io_context io;
    auto made = BlockingPool::start(1);
    if (!made.ok()) std::_Exit(5);
    BlockingPool& pool = *made.value();
    const auto caller = std::this_thread::get_id();
    auto work = [caller] { return std::this_thread::get_id() == caller; };
    const bool here = test::run(io, offload(pool, std::move(work)));
    std::_Exit(here && pool.threads() == 0 ? 0 : 6);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(OffloadTest, RunsOnThePoolAndResumesOnTheCaller) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto body = [](asio::thread_pool& pool) -> Task<bool> {
    const auto caller = std::this_thread::get_id();
    auto work = [caller] { return std::this_thread::get_id() != caller; };
    const bool elsewhere = co_await offload(pool, std::move(work));
    co_return elsewhere&& std::this_thread::get_id() == caller;
  };
  EXPECT_TRUE(test::run(io, body(pool)));
  pool.join();
}

}  // namespace
}  // namespace vireo
