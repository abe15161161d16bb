/*
 * Supplies the async helpers' error category for closed channels, the mutex hand-over, a
 * cancellable sleep and the pool for blocking work.
 */
#include "lib/async.hpp"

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

// With a waiter queued, locked_ stays true across the hand-over, so a newcomer cannot take the
// lock in between.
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
  // True after the full time; false when the wait was cut short, as by cancellation.
  co_return !ec;
}

asio::thread_pool& blocking_pool() {
  if (!g_pool) {
    static asio::thread_pool fallback(2);
    return fallback;
  }
  return *g_pool;
}

// The pool is not owned and must outlive its use here. Null brings back the two-thread fallback.
void set_blocking_pool(asio::thread_pool* pool) {
  g_pool = pool;
}

}  // namespace vireo
