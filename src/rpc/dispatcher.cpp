/*
 * Turns one MQTT message into a JSON-RPC call and its answer. handle_rpc_message parses the
 * payload, dispatch picks the method by name, and the resulting Reply, success or error, is
 * serialized and published. An update or a reset that succeeds starts its follow-up from env
 * before the reply is returned, so with the default environment the reboot delay is already
 * running while the response is being published. The update also hands its lock to that follow-up,
 * which keeps further updates out.
 */
#include "rpc/dispatcher.hpp"

#include <fmt/format.h>

#include <variant>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rpc/factory_reset.hpp"

namespace vireo::rpc {

namespace {

constexpr const char* kTarget = "vireo::mqtt";

using Reply = std::variant<JsonRpcResponse, JsonRpcErrorResponse>;

Reply success(std::uint64_t id, std::string message) {
  JsonRpcResponse r;
  r.result.message = std::move(message);
  r.id = id;
  return r;
}

// data stays absent unless the caller has detail to add; the writer then puts null in its place.
Reply failure(std::uint64_t id, std::int64_t code, std::string message,
              std::optional<std::string> data = std::nullopt) {
  JsonRpcErrorResponse r;
  r.error = JsonRpcError{code, std::move(message), std::move(data)};
  r.id = id;
  return r;
}

Task<Reply> system_update(std::uint64_t id, std::optional<nlohmann::json> params,
                          RpcEnvironment env) {
  // Taken before the parameters are checked, so a request without params that arrives during an
  // update gets -32001, not -32602. Once taken, the lock is freed by the guard's destructor on
  // each co_return until the guard is moved out.
  std::optional<UpdateLock::Guard> lock = UpdateLock::try_acquire();
  if (!lock) co_return failure(id, -32001, "System update already in progress");
  if (!params) co_return failure(id, -32602, "Invalid params");

  // Two layers: an empty optional means the time limit ran out, while a Status holding an error
  // means the update itself failed, and its message goes into data.
  std::optional<Status> outcome =
      co_await ota::run_system_update(std::move(*params), env.update_limit);
  if (!outcome) co_return failure(id, -32000, "System update timed out");
  if (!*outcome) co_return failure(id, -32000, "System update failed", outcome->error().message());

  const Executor ex = co_await asio::this_coro::executor;
  // Moving the guard leaves the local one owning nothing, so the end of this coroutine does not
  // release the lock.
  env.after_update(ex, std::move(*lock));
  co_return success(id, "System image prepared for installation. Rebooting now.");
}

Task<Reply> reset(std::uint64_t id, std::shared_ptr<const Mqtt> mqtt, RpcEnvironment env) {
  // Blocks every task while shred runs, as the reset is meant to.
  Status done = factory_reset(*mqtt, env.paths);
  // The credential steps have already run when this error is sent, and no reboot is requested.
  if (!done) co_return failure(id, -32002, "Factory reset failed", done.error().text());
  const Executor ex = co_await asio::this_coro::executor;
  env.after_factory_reset(ex);
  co_return success(id, "Factory reset complete. Rebooting now.");
}

Result<std::string> serialize(const Reply& reply) {
  if (const auto* ok = std::get_if<JsonRpcResponse>(&reply)) {
    auto text = to_json(*ok);
    if (!text) return AgentError::mqtt("Failed to serialize response: " + text.error().text);
    return std::move(*text);
  }
  auto text = to_json(std::get<JsonRpcErrorResponse>(reply));
  if (!text) return AgentError::mqtt("Failed to serialize error response: " + text.error().text);
  return std::move(*text);
}

}  // namespace

std::string byte_string_literal(std::string_view bytes) {
  std::string out = "b\"";
  for (const char ch : bytes) {
    // Where char is signed, a byte such as 0xe9 would be negative; as unsigned it is 233, falls
    // outside the printable range and comes out as \xe9.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(ch);
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  out.push_back('"');
  return out;
}

Task<std::variant<JsonRpcResponse, JsonRpcErrorResponse>> dispatch(JsonRpcRequest request,
                                                                   std::shared_ptr<const Mqtt> mqtt,
                                                                   RpcEnvironment env) {
  // A request without an id, or with a null one, is still answered, under id 0.
  const std::uint64_t id = request.id.value_or(0);
  if (request.method == "systemUpdate") {
    co_return co_await system_update(id, std::move(request.params), std::move(env));
  }
  if (request.method == "factoryReset") {
    co_return co_await reset(id, std::move(mqtt), std::move(env));
  }
  co_return failure(id, -32601, "Method not found");
}

Task<Status> handle_rpc_message(std::string topic, std::string payload, mqtt::ClientHandle client,
                                std::shared_ptr<const Mqtt> mqtt, RpcEnvironment env) {
  const std::string text = utf8::lossy(payload);
  LOG_DEBUG(kTarget, "Received message on topic {}: {}", byte_string_literal(topic), text);

  auto request = parse_request(text);
  if (!request) {
    LOG_ERROR(kTarget, "Failed to parse payload as JSON-RPC request: {}", request.error());
    co_return Status();
  }

  // mqtt is copied, not moved, because the topics are read from it after the call.
  Reply reply = co_await dispatch(std::move(*request), mqtt, std::move(env));
  Result<std::string> body = serialize(reply);
  if (!body) co_return std::move(body).error();

  // The supervisor refuses to start without these; still no reason to crash.
  if (!mqtt->topics) co_return AgentError::general("No topics!");
  if (!mqtt->topics->publish_data) co_return AgentError::general("No publish data topic!");

  mqtt::ClientResult sent = co_await client.publish(*mqtt->topics->publish_data,
                                                    mqtt::QoS::AtMostOnce, false, std::move(*body));
  if (!sent) co_return AgentError::mqtt(std::move(sent).error().text);

  // serialize only read the reply, so it is still whole here for the log.
  if (const auto* error = std::get_if<JsonRpcErrorResponse>(&reply)) {
    LOG_ERROR(kTarget, "Published RPC error response: {}", describe(*error));
  } else {
    LOG_DEBUG(kTarget, "Successfully published RPC success response.");
  }
  co_return Status();
}

Task<Status> handle_rpc_message(std::string topic, std::string payload, mqtt::ClientHandle client,
                                std::shared_ptr<const Mqtt> mqtt) {
  RpcEnvironment env;
  co_return co_await handle_rpc_message(std::move(topic), std::move(payload), std::move(client),
                                        std::move(mqtt), std::move(env));
}

}  // namespace vireo::rpc
