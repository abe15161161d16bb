#include "main/task_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <memory>

namespace vireo {

namespace {

struct Done {
  std::size_t index;
  Status status;
};

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Task<TaskSetOutcome> run_task_set(std::vector<Task<Status>> tasks, asio::signal_set& interrupt) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = tasks.size();
  // Room for every completion, so a finishing task never waits to report.
  auto channel = make_channel<Done>(ex, n + 1);
  Sender<Done> done_tx = std::move(channel.first);
  Receiver<Done> done_rx = std::move(channel.second);

  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<bool> running(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    auto on_done = [tx = done_tx, i](std::exception_ptr e, Status s) {
      if (e) s = AgentError::task_failed(describe(e));
      tx.channel().async_send(Done{i, std::move(s)}, asio::detached);
    };
    asio::co_spawn(ex, std::move(tasks[i]),
                   asio::bind_cancellation_slot(signals[i]->slot(), std::move(on_done)));
  }
  done_tx.reset();

  TaskSetOutcome outcome;
  std::size_t remaining = n;
  const auto take_completions = [&] {
    while (auto d = done_rx.try_receive()) {
      running[d->index] = false;
      --remaining;
      if (!d->status.ok() && !outcome.failure) {
        outcome.end = TaskSetOutcome::End::TaskFailed;
        outcome.failure = std::move(d->status).error();
      }
    }
  };

  while (remaining > 0 && !outcome.failure) {
    auto [order, ready_ec, sig_ec, signo] =
        co_await asio::experimental::make_parallel_group(
            done_rx.channel().async_wait_ready(asio::deferred),
            interrupt.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)ready_ec;
    (void)signo;
    take_completions();
    if (!sig_ec && !outcome.failure) {
      outcome.end = TaskSetOutcome::End::Interrupted;
      break;
    }
  }

  // Stop what still runs and wait until it has unwound.
  for (std::size_t i = 0; i < n; ++i) {
    if (running[i]) signals[i]->emit(asio::cancellation_type::terminal);
  }
  while (remaining > 0) {
    auto d = co_await done_rx.receive();
    if (!d) break;
    running[d->index] = false;
    --remaining;
  }
  co_return outcome;
}

}  // namespace vireo
