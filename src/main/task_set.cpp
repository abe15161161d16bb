#include "main/task_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <limits>
#include <memory>

#include "base/exit.hpp"

namespace vireo {

namespace {

struct Done {
  std::size_t index;  // kBeside: a task started with spawn_beside_tasks
  Status status;
};

constexpr std::size_t kBeside = std::numeric_limits<std::size_t>::max();

bool is_exit_request(const Status& s) {
  return !s.ok() && s.error().kind() == AgentError::Kind::ExitRequest;
}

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

Task<TaskSetOutcome> run_task_set(std::vector<Task<Status>> tasks, asio::signal_set& interrupt,
                                  std::function<void(int)> on_exit) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = tasks.size();
  // Room for every completion, so a finishing task never waits to report.
  auto channel = make_channel<Done>(ex, n + 1);
  Sender<Done> done_tx = std::move(channel.first);
  Receiver<Done> done_rx = std::move(channel.second);

  // An exit request is decided within the completion that carries it, so
  // no other task gets a turn first.
  auto report = [](Channel<Done>& channel, const std::function<void(int)>& on_exit, Done d) {
    if (is_exit_request(d.status)) on_exit(d.status.error().exit_status());
    channel.async_send(std::move(d), asio::detached);
  };
  // Not a sender: the channel still closes once every task is gone.
  auto beside = [channel = done_rx.channel().shared_from_this(), on_exit, report](Status s) {
    if (is_exit_request(s)) report(*channel, on_exit, Done{kBeside, std::move(s)});
  };
  auto& context = asio::query(ex, asio::execution::context);
  set_outcome_receiver(context, std::move(beside));
  struct Unset {
    asio::execution_context& context;
    ~Unset() { set_outcome_receiver(context, nullptr); }
  } unset{context};

  // Shared with the completions: after an exit request the set returns
  // while its tasks still run.
  auto signals = std::make_shared<std::vector<asio::cancellation_signal>>(n);
  std::vector<bool> running(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    auto on_done = [tx = done_tx, on_exit, report, signals, i](std::exception_ptr e, Status s) {
      if (e) s = AgentError::task_failed(describe(e));
      report(tx.channel(), on_exit, Done{i, std::move(s)});
    };
    asio::co_spawn(ex, std::move(tasks[i]),
                   asio::bind_cancellation_slot((*signals)[i].slot(), std::move(on_done)));
  }
  done_tx.reset();

  TaskSetOutcome outcome;
  std::size_t remaining = n;
  const auto take_completions = [&] {
    while (auto d = done_rx.try_receive()) {
      if (is_exit_request(d->status)) {
        outcome.end = TaskSetOutcome::End::ExitRequested;
        outcome.failure = std::move(d->status).error();
        return;
      }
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

  // The process is ending: nothing is stopped first.
  if (outcome.end == TaskSetOutcome::End::ExitRequested) co_return outcome;

  // Stop what still runs and wait until it has unwound.
  for (std::size_t i = 0; i < n; ++i) {
    if (running[i]) (*signals)[i].emit(asio::cancellation_type::terminal);
  }
  while (remaining > 0) {
    auto d = co_await done_rx.receive();
    if (!d) break;
    if (d->index == kBeside) continue;
    running[d->index] = false;
    --remaining;
  }
  co_return outcome;
}

}  // namespace vireo
