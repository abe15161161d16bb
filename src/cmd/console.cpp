/*
 * Lets an operator type messages that enter the agent's queues as if they had come from outside.
 * Each line passes through the command buffer, and a completed command is interpreted and its
 * payload sent to the matching queue. The serial and TCP queues are optional, and their presence
 * decides both the help shown and which commands are accepted. Commands run one at a time, since
 * the loop waits for each send before it reads on.
 */
#include "cmd/console.hpp"

#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include "base/log.hpp"
#include "cmd/command.hpp"
#include "cmd/line_input.hpp"

namespace vireo {

namespace {

constexpr std::string_view kTarget = "vireo::cmd";

void log_usage(bool serial_enabled, bool tcp_enabled) {
  LOG_INFO(kTarget, "🎮 Interactive mode enabled. Enter commands:");
  LOG_INFO(
      kTarget,
      "  - 🟢 rpc <json-rpc-request> → Simulate JSON-RPC message coming from MQTT broker.");
  if (tcp_enabled) {
    LOG_INFO(kTarget,
             "  - 🔵 tcp <message>          → Inject TCP message as if received from network.");
  }
  if (serial_enabled) {
    LOG_INFO(
        kTarget,
        "  - 🟠 serial <message>       → Inject serial message as if received from device.");
  }
  LOG_INFO(kTarget, "  - ⏹️ exit                   → Quit the application.");
  LOG_INFO(kTarget, " ℹ️  Multi-line input: Use `\\` at the end of a line to continue.");
}

// Owns nothing: the sender and the texts must outlive the send that uses them. Here the sender
// lives in the console coroutine's frame and the texts are literals.
struct Route {
  const Sender<std::string>* sender;
  std::string_view injecting;  // info line before the send
  std::string_view failed;     // warning when the send fails
};

// False when cancelled while waiting for room in a queue.
Task<bool> inject(const Route& route, std::string payload) {
  // Logged before the send, which moves the payload away.
  LOG_INFO(kTarget, "{}{}", route.injecting, payload);
  const error_code ec = co_await route.sender->send(std::move(payload));
  if (ec == asio::error::operation_aborted) co_return false;
  // Any other failure costs only this message; the result is still true and the console reads on.
  if (ec) LOG_WARN(kTarget, "{}{}", route.failed, ec.message());
  co_return true;
}

}  // namespace

Task<Status> run_console_on(int fd, Sender<std::string> rpc_inject,
                            std::optional<Sender<std::string>> serial_inject,
                            std::optional<Sender<std::string>> tcp_inject) {
  log_usage(serial_inject.has_value(), tcp_inject.has_value());
  cmd::LineInput input(co_await asio::this_coro::executor, fd);
  cmd::CommandBuffer pending;
  try {
    for (;;) {
      auto line = co_await input.next_line();
      // No line means the end of input, a read failure, cancellation or text that is not UTF-8.
      // Each ends the console with success.
      if (!line) break;
      auto command = pending.add_line(*line);
      if (!command) continue;

      auto what = cmd::interpret(*command, serial_inject.has_value(), tcp_inject.has_value());
      if (std::holds_alternative<cmd::Exit>(what)) {
        LOG_INFO(kTarget, "🛑 Exiting...");
        // Exit travels as an error, the only way a Status can carry the request out to the caller.
        co_return AgentError::exit_request(0);
      }
      if (std::holds_alternative<cmd::Unknown>(what)) {
        LOG_WARN(kTarget, "⚠️ Unknown or disabled command: `{}`", *command);
        continue;
      }
      auto& [target, payload] = std::get<cmd::Inject>(what);
      // RPC is the default because its queue is always there.
      Route route{&rpc_inject,
                  "📡 Injecting simulated RPC over MQTT: ", "⚠️ Failed to send MQTT message: "};
      // The optional can be dereferenced because interpret returns this target only when told that
      // the queue exists; the same holds for serial below. Passing other flags to interpret would
      // break this.
      if (target == cmd::Target::Tcp) {
        route = {&*tcp_inject, "🌐 Injecting TCP message: ", "⚠️ Failed to send TCP message: "};
      } else if (target == cmd::Target::Serial) {
        route = {&*serial_inject,
                 "🔌 Injecting Serial message: ", "⚠️ Failed to send Serial message: "};
      }
      const bool sent = co_await inject(route, std::move(payload));
      // A cancelled send ends the loop and counts as success.
      if (!sent) break;
    }
  } catch (const boost::system::system_error&) {
    // A wait started after cancellation throws; the console simply ends.
  }
  co_return Status();
}

Task<Status> run_console(Sender<std::string> rpc_inject,
                         std::optional<Sender<std::string>> serial_inject,
                         std::optional<Sender<std::string>> tcp_inject) {
  // Hands back the inner task directly. The senders are moved into its by-value parameters, so
  // they do not depend on this call's frame.
  return run_console_on(STDIN_FILENO, std::move(rpc_inject), std::move(serial_inject),
                        std::move(tcp_inject));
}

}  // namespace vireo
