#pragma once

// Small asynchronous building blocks for the single-threaded io_context that
// runs every task: a bounded channel whose cancelled waits never consume a
// message, an asynchronous lock, hand-off of blocking work to the pool, and
// a sleep that reports cancellation as a value.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vireo {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

// use_awaitable that returns error codes instead of throwing them.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// "channel closed": the other side of a channel is gone.
const boost::system::error_category& channel_category();
inline error_code channel_closed_error() {
  return error_code(1, channel_category());
}
inline bool is_channel_closed(const error_code& ec) {
  return ec == channel_closed_error();
}

namespace detail {

// A parked completion handler with its cancellation slot and work guard.
template <class Signature>
class Waiter {
 public:
  template <class Handler>
  explicit Waiter(Handler&& h, const Executor& fallback)
      : slot_(asio::get_associated_cancellation_slot(h)),
        executor_(asio::prefer(asio::get_associated_executor(h, fallback),
                               asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(h)) {}

  asio::cancellation_slot& slot() { return slot_; }

  template <class... Args>
  void complete(Args&&... args) {
    finish<false>(std::forward<Args>(args)...);
  }

  // Runs the handler inside this call when on its executor's thread (else
  // posts it): one turn of the loop instead of two. Only for the end of a
  // completion handler that holds its own state alive, never from an
  // initiation or from code that goes on using what the handler may change.
  template <class... Args>
  void complete_now(Args&&... args) {
    finish<true>(std::forward<Args>(args)...);
  }

 private:
  template <bool Now, class... Args>
  void finish(Args&&... args) {
    if (slot_.is_connected()) slot_.clear();
    auto run = [handler = std::move(handler_), ... a = std::forward<Args>(args)]() mutable {
      std::move(handler)(std::move(a)...);
    };
    if constexpr (Now) {
      asio::dispatch(executor_, std::move(run));
    } else {
      asio::post(executor_, std::move(run));
    }
  }

  asio::cancellation_slot slot_;
  Executor executor_;
  asio::any_completion_handler<Signature> handler_;
};

}  // namespace detail

// Bounded FIFO of owned messages: many senders, one receiver. A send waits
// while the queue is full and fails with "channel closed" once the receiver
// is gone; the receiver sees the end once every sender is gone and the queue
// is empty. Meant for one io_context thread; not thread-safe.
template <class T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
 public:
  Channel(Executor ex, std::size_t capacity) : ex_(std::move(ex)), capacity_(capacity) {}

  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool receiver_alive() const { return receiver_alive_; }
  std::size_t senders() const { return senders_; }

  // While unbounded, sends never wait (the MQTT event loop uses it to drain
  // requests while it is not being polled).
  void set_unbounded(bool on) {
    unbounded_ = on;
    if (on) admit_waiting_senders();
  }

  // Completes with success once the send's message is queued.
  // Cancellation: a waiting send is withdrawn; its message is not queued.
  template <class Token = asio::use_awaitable_t<>>
  auto async_send(T value, Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code)>(
        [self = this->shared_from_this()](auto handler, T v) {
          self->start_send(std::move(handler), std::move(v));
        },
        token, std::move(value));
  }

  // Completes when a message can be taken with try_receive, or when the
  // channel has ended (no senders left and nothing queued).
  // Cancellation: completes with operation_aborted; nothing is consumed.
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait_ready(Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code)>(
        [self = this->shared_from_this()](auto handler) { self->start_wait(std::move(handler)); },
        token);
  }

  // A send now would be queued at once.
  bool has_room() const {
    return receiver_alive_ && send_waiters_.empty() && (unbounded_ || items_.size() < capacity_);
  }

  // Queues the message now when there is room, with no completion to run;
  // false, and the message left as it was, otherwise.
  bool try_send(T& value) {
    if (!has_room()) return false;
    items_.push_back(std::move(value));
    wake_receiver();
    return true;
  }

  std::optional<T> try_receive() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    admit_waiting_senders();
    return v;
  }

  bool ended() const { return items_.empty() && senders_ == 0; }

  // Used by Sender/Receiver handles.
  void add_sender() { ++senders_; }
  void remove_sender() {
    if (--senders_ == 0) wake_receiver();
  }
  void close_receiver() {
    receiver_alive_ = false;
    items_.clear();
    while (!send_waiters_.empty()) {
      auto w = std::move(send_waiters_.front());
      send_waiters_.pop_front();
      w->waiter.complete(channel_closed_error());
    }
  }

 private:
  struct SendWaiter {
    detail::Waiter<void(error_code)> waiter;
    T value;
  };

  template <class Handler>
  void start_send(Handler handler, T value) {
    detail::Waiter<void(error_code)> w(std::move(handler), ex_);
    if (!receiver_alive_) {
      w.complete(channel_closed_error());
      return;
    }
    if (unbounded_ || items_.size() < capacity_) {
      items_.push_back(std::move(value));
      wake_receiver();
      w.complete(error_code{});
      return;
    }
    auto entry = std::make_shared<SendWaiter>(SendWaiter{std::move(w), std::move(value)});
    send_waiters_.push_back(entry);
    if (entry->waiter.slot().is_connected()) {
      std::weak_ptr<Channel> weak = this->shared_from_this();
      std::weak_ptr<SendWaiter> weak_entry = entry;
      entry->waiter.slot().assign([weak, weak_entry](asio::cancellation_type) {
        auto self = weak.lock();
        auto e = weak_entry.lock();
        if (!self || !e) return;
        std::erase(self->send_waiters_, e);
        e->waiter.complete(error_code(asio::error::operation_aborted));
      });
    }
  }

  template <class Handler>
  void start_wait(Handler handler) {
    auto w = std::make_shared<detail::Waiter<void(error_code)>>(std::move(handler), ex_);
    if (!items_.empty() || senders_ == 0) {
      w->complete(error_code{});
      return;
    }
    if (recv_waiter_) {
      // Only one receiver; a second wait replaces nothing, it is refused.
      w->complete(error_code(asio::error::already_started));
      return;
    }
    recv_waiter_ = w;
    if (w->slot().is_connected()) {
      std::weak_ptr<Channel> weak = this->shared_from_this();
      w->slot().assign([weak](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self || !self->recv_waiter_) return;
        auto waiter = std::move(self->recv_waiter_);
        self->recv_waiter_.reset();
        waiter->complete(error_code(asio::error::operation_aborted));
      });
    }
  }

  void wake_receiver() {
    if (!recv_waiter_) return;
    auto w = std::move(recv_waiter_);
    recv_waiter_.reset();
    w->complete(error_code{});
  }

  void admit_waiting_senders() {
    while (!send_waiters_.empty() && (unbounded_ || items_.size() < capacity_)) {
      auto e = std::move(send_waiters_.front());
      send_waiters_.pop_front();
      items_.push_back(std::move(e->value));
      e->waiter.complete(error_code{});
    }
    if (!items_.empty()) wake_receiver();
  }

  Executor ex_;
  std::size_t capacity_;
  bool unbounded_ = false;
  std::deque<T> items_;
  std::deque<std::shared_ptr<SendWaiter>> send_waiters_;
  std::shared_ptr<detail::Waiter<void(error_code)>> recv_waiter_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

// The sending side; copies count as further senders.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {
    if (ch_) ch_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.ch_) {}
  Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (ch_) ch_->remove_sender();
    ch_.reset();
  }
  explicit operator bool() const { return ch_ != nullptr; }

  // Waits while the channel is full; fails with channel_closed_error() once
  // the receiver is gone. Cancellation: the message is not sent.
  Task<error_code> send(T value) const {
    if (!ch_) co_return channel_closed_error();
    auto [ec] = co_await ch_->async_send(std::move(value), use_nothrow);
    co_return ec;
  }

  Channel<T>& channel() const { return *ch_; }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

// The receiving side; move-only. Dropping it closes the channel for senders.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  void close() {
    if (ch_) ch_->close_receiver();
    ch_.reset();
  }
  explicit operator bool() const { return ch_ != nullptr; }
  bool ended() const { return !ch_ || ch_->ended(); }
  std::optional<T> try_receive() { return ch_ ? ch_->try_receive() : std::nullopt; }
  Channel<T>& channel() const { return *ch_; }

  // The next message, or nullopt at the end of the stream (or on
  // cancellation, which consumes nothing).
  Task<std::optional<T>> receive() {
    while (ch_) {
      if (auto v = ch_->try_receive()) co_return v;
      if (ch_->ended()) co_return std::nullopt;
      auto [ec] = co_await ch_->async_wait_ready(use_nothrow);
      if (ec) co_return std::nullopt;
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(Executor ex, std::size_t capacity) {
  auto ch = std::make_shared<Channel<T>>(std::move(ex), capacity);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

// An asynchronous lock for the io_context thread: waiting yields.
class AsyncMutex {
 public:
  explicit AsyncMutex(Executor ex) : ex_(std::move(ex)) {}

  // Completes once the lock is held. Cancellation: the wait is withdrawn and
  // the lock is not taken.
  template <class Token = asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code)>(
        [self = this](auto handler) { self->start_lock(std::move(handler)); }, token);
  }

  void unlock();
  bool locked() const { return locked_; }

 private:
  using W = detail::Waiter<void(error_code)>;

  template <class Handler>
  void start_lock(Handler handler) {
    auto w = std::make_shared<W>(std::move(handler), ex_);
    if (!locked_) {
      locked_ = true;
      w->complete(error_code{});
      return;
    }
    waiters_.push_back(w);
    if (w->slot().is_connected()) {
      std::weak_ptr<W> weak = w;
      w->slot().assign([this, weak](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::erase(waiters_, self);
        self->complete(error_code(asio::error::operation_aborted));
      });
    }
  }

  Executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<W>> waiters_;
};

// Holds an AsyncMutex until destroyed.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(AsyncLockGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (m_) m_->unlock();
  }

 private:
  AsyncMutex* m_;
};

namespace detail {

// Counts pool items that still hold work on their caller's context, so a
// context that is torn down as soon as its task is done (tests) can wait
// until no pool thread touches it any more.
// A move-only job for a pool thread.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() = 0;
};

template <class F>
std::unique_ptr<PoolJob> make_pool_job(F f) {
  class Of final : public PoolJob {
   public:
    explicit Of(F fn) : fn_(std::move(fn)) {}
    void run() override { fn_(); }

   private:
    F fn_;
  };
  return std::make_unique<Of>(std::move(f));
}

class OffloadTicket {
 public:
  OffloadTicket() : active_(true) { count().fetch_add(1, std::memory_order_relaxed); }
  OffloadTicket(OffloadTicket&& o) noexcept : active_(std::exchange(o.active_, false)) {}
  OffloadTicket(const OffloadTicket&) = delete;
  OffloadTicket& operator=(const OffloadTicket&) = delete;
  ~OffloadTicket() { release(); }
  void release() {
    if (std::exchange(active_, false)) count().fetch_sub(1, std::memory_order_release);
  }
  static std::atomic<int>& count();

 private:
  bool active_;
};

// Posts fn's result to the caller's executor from a pool thread, then lets
// go of the caller's context. The completion and this thread both hold work
// on it: post() still touches the context after the completion became
// runnable, so the context must not be able to finish (and be destroyed)
// before this thread is done with it.
template <class Handler, class R>
void complete_from_pool(Handler handler, R r, asio::any_io_executor& ex, OffloadTicket& ticket) {
  auto target = asio::prefer(ex, asio::execution::outstanding_work.untracked);
  asio::post(target, [handler = std::move(handler), r = std::move(r), work = ex]() mutable {
    std::move(handler)(std::move(r));
  });
  ex = asio::any_io_executor();
  ticket.release();
}

}  // namespace detail

class BlockingPool;

namespace detail {

// Hands a job to the pool's threads.
void submit(BlockingPool& pool, std::unique_ptr<PoolJob> job);
inline void submit(asio::thread_pool& pool, std::unique_ptr<PoolJob> job) {
  asio::post(pool, [job = std::move(job)] { job->run(); });
}

template <class Pool>
asio::any_io_executor fallback_executor(Pool& pool) {
  if constexpr (std::is_same_v<Pool, asio::thread_pool>) {
    return pool.get_executor();
  } else {
    return asio::system_executor();
  }
}

}  // namespace detail

// Runs fn() on the pool and completes with its result on the caller's
// executor. Not cancellable: the work always runs to its end.
template <class Pool, class Fn, class Token = asio::use_awaitable_t<>>
auto offload(Pool& pool, Fn fn, Token&& token = {}) {
  using R = std::invoke_result_t<Fn&>;
  return asio::async_initiate<Token, void(R)>(
      [&pool](auto handler, Fn f) {
        asio::any_io_executor ex =
            asio::prefer(asio::get_associated_executor(handler, detail::fallback_executor(pool)),
                         asio::execution::outstanding_work.tracked);
        auto job = [handler = std::move(handler), f = std::move(f), ex = std::move(ex),
                    ticket = detail::OffloadTicket()]() mutable {
          R r = f();
          detail::complete_from_pool(std::move(handler), std::move(r), ex, ticket);
        };
        detail::submit(pool, detail::make_pool_job(std::move(job)));
      },
      token, std::move(fn));
}

// Waits until no offloaded work holds a caller's context (false when the
// limit passed first).
bool wait_for_offloads(std::chrono::steady_clock::duration limit);

// Sleeps; returns false when cancelled.
Task<bool> sleep_for(std::chrono::steady_clock::duration d);

// Threads for blocking work, started when work comes and ended after a
// while without any, so an idle agent keeps no thread stacks. Queued work
// runs in order of arrival on at most `threads` threads at once.
class BlockingPool {
 public:
  // How long a thread waits for work before it ends, unless told otherwise.
  static constexpr std::chrono::seconds kIdleLimit{10};

  // A pool of at most `threads` threads (at least one), none started yet.
  static Result<std::unique_ptr<BlockingPool>, std::string> start(
      std::size_t threads, std::chrono::milliseconds idle_limit = kIdleLimit);

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Drops queued work and waits for the running jobs' threads to end.
  ~BlockingPool();

  void submit(std::unique_ptr<detail::PoolJob> job);

  // Threads running now.
  std::size_t threads() const;

 private:
  BlockingPool(std::size_t threads, std::chrono::milliseconds idle_limit)
      : max_threads_(threads), idle_limit_(idle_limit) {}
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::unique_ptr<detail::PoolJob>> queue_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The pool for blocking work, set once by the process entry (tests set their own).
BlockingPool& blocking_pool();
void set_blocking_pool(BlockingPool* pool);

}  // namespace vireo
