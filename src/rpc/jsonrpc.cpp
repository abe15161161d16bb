/*
 * Reads JSON-RPC requests into records and writes the two response kinds as JSON text. Both
 * to_json overloads build an ordered document and share dump, which turns the JSON library's
 * exceptions into a WriteError, so callers get a failed Result instead of a throw.
 */
#include "rpc/jsonrpc.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "config/json_reader.hpp"

namespace vireo::rpc {

bool read_json(json::Reader& r, JsonRpcRequest& out) {
  using R = JsonRpcRequest;
  // Pairs each JSON key with the member it fills; a new request field needs an entry here to be
  // read.
  static constexpr std::tuple kMembers{
      json::Member{"jsonrpc", &R::jsonrpc},
      json::Member{"method", &R::method},
      json::Member{"params", &R::params},
      json::Member{"id", &R::id},
  };
  return r.read_members("JsonRpcRequest", kMembers, out);
}

Result<JsonRpcRequest, std::string> parse_request(std::string_view text) {
  return json::parse<JsonRpcRequest>(text);
}

namespace {

Result<std::string, WriteError> dump(const nlohmann::ordered_json& doc) {
  // With the strict handler, dump throws on malformed UTF-8 rather than replacing it.
  try {
    // Compact, non-ASCII kept as UTF-8; only control characters, the quote
    // and the backslash are escaped.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return WriteError{e.what()};
  }
}

}  // namespace

Result<std::string, WriteError> to_json(const JsonRpcResponse& response) {
  // ordered_json keeps insertion order, so these assignments fix the key order:
  // {"jsonrpc":"2.0","result":{"message":"Done","status":"success"},"id":7}.
  nlohmann::ordered_json result;
  result["message"] = response.result.message;
  result["status"] = response.result.status;
  nlohmann::ordered_json doc;
  doc["jsonrpc"] = response.jsonrpc;
  doc["result"] = std::move(result);
  doc["id"] = response.id;
  return dump(doc);
}

Result<std::string, WriteError> to_json(const JsonRpcErrorResponse& response) {
  nlohmann::ordered_json error;
  error["code"] = response.error.code;
  error["message"] = response.error.message;
  error["data"] = response.error.data ? nlohmann::ordered_json(*response.error.data) : nullptr;
  nlohmann::ordered_json doc;
  doc["jsonrpc"] = response.jsonrpc;
  doc["error"] = std::move(error);
  doc["id"] = response.id;
  return dump(doc);
}

std::string describe(const JsonRpcErrorResponse& response) {
  const auto& e = response.error;
  const std::string data = e.data ? fmt::format("Some({})", debug_quote(*e.data)) : "None";
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format(
      "JsonRpcErrorResponse {{ jsonrpc: {}, error: JsonRpcError {{ code: {}, message: {}, "
      "data: {} }}, id: {} }}",
      debug_quote(response.jsonrpc), e.code, debug_quote(e.message), data, response.id);
}

}  // namespace vireo::rpc
