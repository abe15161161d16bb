#include "net/lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vireo {
namespace {

using namespace std::chrono_literals;

// A system resolver that hangs until the test lets it answer.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};

  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

BlockingLookup gated(std::shared_ptr<Gate> gate) {
  return [gate](const std::string&, const std::string& service, LookupFlags, error_code& ec) {
    ++gate->calls;
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->open; });
    return system_lookup()("127.0.0.1", service, LookupFlags::numeric_host, ec);
  };
}

struct Outcome {
  int completions = 0;
  error_code ec;
  std::size_t found = 0;
};

void start(asio::io_context& io, std::string host, Outcome& out, asio::cancellation_signal& cancel,
           const BlockingLookup& blocking) {
  auto done = [&out](error_code ec, Endpoints found) {
    ++out.completions;
    out.ec = ec;
    out.found = found.size();
  };
  async_lookup(io.get_executor(), std::move(host), "1883", LookupFlags(),
               asio::bind_cancellation_slot(cancel.slot(), std::move(done)), blocking);
}

template <class Pred>
bool run_until(asio::io_context& io, Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(10ms);
  }
  return pred();
}

TEST(Lookup, AnAbandonedLookupEndsAtOnceAndOthersShareTheRunningOne) {
  asio::io_context io;
  auto gate = std::make_shared<Gate>();
  Outcome first, second;
  asio::cancellation_signal cancel_first, cancel_second;
  start(io, "hangs.test", first, cancel_first, gated(gate));
  start(io, "hangs.test", second, cancel_second, gated(gate));
  ASSERT_TRUE(run_until(io, [&] { return gate->calls.load() == 1; }));

  // The resolver hangs; the first caller walks away.
  cancel_first.emit(asio::cancellation_type::all);
  ASSERT_TRUE(run_until(io, [&] { return first.completions == 1; }));
  EXPECT_EQ(first.ec, asio::error::operation_aborted);
  EXPECT_EQ(second.completions, 0);

  // A new attempt while it still hangs joins it instead of starting a thread.
  Outcome third;
  asio::cancellation_signal cancel_third;
  start(io, "hangs.test", third, cancel_third, gated(gate));
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(gate->calls.load(), 1);

  // The late answer reaches those still waiting, and only them.
  gate->release();
  ASSERT_TRUE(run_until(io, [&] { return second.completions == 1 && third.completions == 1; }));
  EXPECT_FALSE(second.ec);
  EXPECT_EQ(second.found, 1u);
  EXPECT_FALSE(third.ec);
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(first.completions, 1);

  // Once it ended, the next lookup of the name starts anew.
  Outcome fourth;
  asio::cancellation_signal cancel_fourth;
  start(io, "hangs.test", fourth, cancel_fourth, gated(gate));
  ASSERT_TRUE(run_until(io, [&] { return fourth.completions == 1; }));
  EXPECT_EQ(gate->calls.load(), 2);
  // The lookup threads may still be inside post() on io.
  EXPECT_TRUE(wait_for_offloads(5s));
}

TEST(Lookup, AddressesAndEmptyHostsAreAnsweredWithoutTheResolver) {
  const struct {
    const char* host;
    error_code ec;
    std::size_t found;
  } cases[] = {
      {"", asio::error::host_not_found, 0},
      {"192.0.2.7", {}, 1},
      {"::1", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    asio::io_context io;
    auto gate = std::make_shared<Gate>();  // never opens: asking it would hang
    Outcome out;
    asio::cancellation_signal cancel;
    start(io, c.host, out, cancel, gated(gate));
    ASSERT_TRUE(run_until(io, [&] { return out.completions == 1; }));
    EXPECT_EQ(out.ec, c.ec);
    EXPECT_EQ(out.found, c.found);
    EXPECT_EQ(gate->calls.load(), 0);
    EXPECT_TRUE(wait_for_offloads(5s));
  }
}

}  // namespace
}  // namespace vireo
