#include "base/exit.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>

#include <cstdio>
#include <exception>

namespace vireo {

namespace {

// One receiver per execution context; used only on that context's thread.
class OutcomeReceiver final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit OutcomeReceiver(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  std::function<void(Status)> receiver;

 private:
  void shutdown() override { receiver = nullptr; }
};

}  // namespace

void exit_now(int status) {
  std::fflush(stdout);
  ::_exit(status);
}

void spawn_beside_tasks(Executor ex, Task<Status> task) {
  auto& context = asio::query(ex, asio::execution::context);
  auto deliver = [&context](std::exception_ptr e, Status status) {
    if (e) return;
    // A copy: the receiver may remove itself while it runs.
    const auto receiver = asio::use_service<OutcomeReceiver>(context).receiver;
    if (receiver) {
      receiver(std::move(status));
    } else if (!status.ok() && status.error().kind() == AgentError::Kind::ExitRequest) {
      // The procedure is done and the platform must act on it (a reboot):
      // with the task set already gone, nothing else would end the process.
      exit_now(status.error().exit_status());
    }
  };
  asio::co_spawn(ex, std::move(task), std::move(deliver));
}

void set_outcome_receiver(asio::execution_context& context, std::function<void(Status)> receiver) {
  asio::use_service<OutcomeReceiver>(context).receiver = std::move(receiver);
}

}  // namespace vireo
