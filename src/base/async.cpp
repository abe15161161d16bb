/*
 * Runs blocking jobs on threads started on demand, and completes the waits of the asynchronous
 * lock and sleep. A submitted job is queued under mutex_, then a thread is woken or started for
 * it; the worker loop takes jobs from the front and runs them with the mutex released. Workers are
 * detached, so live_ is what tells the destructor that none still uses the pool.
 */
#include "base/async.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>

namespace vireo {

namespace {

class ChannelCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vireo.channel"; }
  std::string message(int) const override { return "channel closed"; }
};

BlockingPool* g_pool = nullptr;

// glibc keeps the stack of an ended thread for the next one, with every
// page the thread ever touched: give back what lies below this frame.
void release_stack_below_here() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attr, &base, &size) == 0;
  ::pthread_attr_destroy(&attr);
  if (!known) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  const char here = 0;
  // One page of room below this frame for the calls still to come.
  const auto high = (reinterpret_cast<std::uintptr_t>(&here) & ~(page - 1)) - page;
  // The stack grows down, so these pages hold nothing live; they stay mapped and read as zeros
  // when touched again. Near the low end the range is empty and nothing is released.
  if (high > low) ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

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
  // locked_ stays true through the handover, so a lock request arriving before this waiter runs
  // has to queue behind it.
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
  // The acquire load pairs with the release in OffloadTicket::release, so what the pool threads
  // did before letting go is visible here.
  while (detail::OffloadTicket::count().load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Result<std::unique_ptr<BlockingPool>, std::string> BlockingPool::start(
    std::size_t threads, std::chrono::milliseconds idle_limit) {
  try {
    return std::unique_ptr<BlockingPool>(
        new BlockingPool(std::max<std::size_t>(threads, 1), idle_limit));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  // The wait gives up mutex_, which workers need to leave their loop; a job already running is
  // waited for however long it takes.
  ended_.wait(lock, [this] { return live_ == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void detail::submit(BlockingPool& pool, std::unique_ptr<PoolJob> job) {
  pool.submit(std::move(job));
}

void BlockingPool::submit(std::unique_ptr<detail::PoolJob> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  // queue_ already counts the new job: with one idle thread and two jobs queued, a second thread
  // starts if max_threads_ allows.
  if (idle_ >= queue_.size() || live_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  ++live_;
  try {
    std::thread(&BlockingPool::work, this).detach();
  } catch (const std::exception&) {
    --live_;
    // A live thread checks the queue again before it ends, so the job left there still gets run.
    if (live_ != 0) return;
    // No thread at all: the work runs here rather than never.
    auto mine = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    mine->run();
  }
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idle_limit_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) break;
    if (!woken) {
      lock.unlock();
      release_stack_below_here();
      lock.lock();
      // Work that came meanwhile counted on this thread.
      if (stopping_ || queue_.empty()) break;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    // Destroyed before the lock is taken again, so that whatever the job owns is not torn down
    // under mutex_.
    job.reset();
    lock.lock();
  }
  // Notified with mutex_ held: the destructor cannot return and free ended_ until this thread has
  // let go.
  if (--live_ == 0) ended_.notify_all();
}

BlockingPool& blocking_pool() {
  if (!g_pool) {
    static const auto fallback = BlockingPool::start(2);
    return *fallback.value();
  }
  return *g_pool;
}

void set_blocking_pool(BlockingPool* pool) {
  g_pool = pool;
}

}  // namespace vireo
