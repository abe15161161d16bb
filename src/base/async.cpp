#include "base/async.hpp"

#include <exception>
#include <thread>

namespace vireo {

namespace {

class ChannelCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vireo.channel"; }
  std::string message(int) const override { return "channel closed"; }
};

asio::thread_pool* g_pool = nullptr;

}  // namespace

const boost::system::error_category& channel_category() {
  static const ChannelCategory cat;
  return cat;
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the next waiter.
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->complete(error_code{});
}

Task<bool> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(use_nothrow);
  co_return !ec;
}

std::atomic<int>& detail::OffloadTicket::count() {
  static std::atomic<int> in_flight{0};
  return in_flight;
}

bool wait_for_offloads(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (detail::OffloadTicket::count().load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Result<std::unique_ptr<BlockingPool>, std::string> BlockingPool::start(std::size_t threads) {
  std::unique_ptr<BlockingPool> p;
  try {
    p.reset(new BlockingPool);
    p->threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      p->threads_.emplace_back([pool = &p->pool_] { pool->attach(); });
    }
  } catch (const std::exception& e) {
    // The destructor stops the pool, so the threads already attached return.
    return fail(std::string(e.what()));
  }
  return p;
}

BlockingPool::~BlockingPool() {
  pool_.stop();
  for (auto& t : threads_)
    t.join();
}

asio::thread_pool& blocking_pool() {
  if (!g_pool) {
    static asio::thread_pool fallback(2);
    return fallback;
  }
  return *g_pool;
}

void set_blocking_pool(asio::thread_pool* pool) {
  g_pool = pool;
}

}  // namespace vireo
