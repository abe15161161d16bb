#pragma once

// Handles one message from the subscribe topic as a JSON-RPC request and
// publishes the response on the data topic.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "mqtt/client/client.hpp"
#include "ota/system_update.hpp"
#include "provision/prov_paths.hpp"
#include "rpc/jsonrpc.hpp"
#include "rpc/reboot.hpp"
#include "rpc/update_lock.hpp"

namespace vireo::rpc {

// What the methods act on; the product runs with the defaults.
struct RpcEnvironment {
  std::chrono::steady_clock::duration update_limit = ota::kUpdateTimeLimit;
  ProvisioningPaths paths;
  // What follows a successful procedure (the reboot requests). The update
  // one receives the held update lock.
  std::function<void(Executor, UpdateLock::Guard)> after_update = start_reboot_after_update;
  std::function<void(Executor)> after_factory_reset = start_reboot_after_factory_reset;
};

// Runs the method of a parsed request and builds its response.
// Cancellation: a running update is cancelled (its files stay as they are).
Task<std::variant<JsonRpcResponse, JsonRpcErrorResponse>> dispatch(JsonRpcRequest request,
                                                                   std::shared_ptr<const Mqtt> mqtt,
                                                                   RpcEnvironment env);

// The whole handling of one incoming message: log, parse, dispatch, publish
// (QoS 0, no retain, on `publish_data`). A payload that is no request is
// logged and answered with nothing. Fails only when the response cannot be
// written or published. Cancellation: as dispatch; a waiting publish is
// withdrawn.
Task<Status> handle_rpc_message(std::string topic, std::string payload, mqtt::ClientHandle client,
                                std::shared_ptr<const Mqtt> mqtt, RpcEnvironment env);
// The same with the product's environment (an overload, not a default
// argument: README: Coroutines).
Task<Status> handle_rpc_message(std::string topic, std::string payload, mqtt::ClientHandle client,
                                std::shared_ptr<const Mqtt> mqtt);

// "b\"a/b\\x00\"": the topic as a byte-string literal for logs.
std::string byte_string_literal(std::string_view bytes);

}  // namespace vireo::rpc
