#pragma once

// JSON-RPC 2.0 records as they travel over MQTT: the request reader and the
// compact response writer.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vireo::rpc {

struct JsonRpcRequest {
  std::string jsonrpc;  // not examined
  std::string method;
  std::optional<nlohmann::json> params;  // null reads as absent
  std::optional<std::uint64_t> id;       // null reads as absent
};

struct JsonRpcResult {
  std::string message;
  std::string status = "success";
};

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  JsonRpcResult result;
  std::uint64_t id = 0;
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<std::string> data;  // written as null when absent
};

struct JsonRpcErrorResponse {
  std::string jsonrpc = "2.0";
  JsonRpcError error;
  std::uint64_t id = 0;
};

// One request object, only white space around it. The error is the reader's
// positioned text.
Result<JsonRpcRequest, std::string> parse_request(std::string_view text);

// The writer's description of why a record could not be written.
struct WriteError {
  std::string text;
};

// Compact JSON. Fails only for text that is not valid UTF-8.
Result<std::string, WriteError> to_json(const JsonRpcResponse& response);
Result<std::string, WriteError> to_json(const JsonRpcErrorResponse& response);

// The record with its field names, for logs:
// JsonRpcErrorResponse { jsonrpc: "2.0", error: JsonRpcError { ... }, id: 42 }
std::string describe(const JsonRpcErrorResponse& response);

}  // namespace vireo::rpc
