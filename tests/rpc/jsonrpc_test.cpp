/*
 * Checks the JSON-RPC records in both directions: parse_request on incoming text, to_json and
 * describe on outgoing responses. The parser tests are tables that pair a text with the fields it
 * must yield or with the complete error message, position included. The writer tests compare whole
 * output strings, so field order, spacing and escaping are all fixed by them. Error responses are
 * built through one helper, which leaves the protocol version at its default.
 */
#include "rpc/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vireo::rpc {
namespace {

using nlohmann::json;

// nested_arrays(2) gives "[[]]". The tests use it on both sides of the depth limit.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The version's value is not compared with "2.0": "1.0" and an empty string pass. A missing id and
// a null id both give no id, while 0 is an id like others, up to 2^64 - 1.
TEST(ParseRequest, Accepted) {
  const struct {
    std::string text;
    std::string method;
    std::optional<json> params;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"factoryReset","id":1})", "factoryReset", std::nullopt, 1},
      // Nulls count as absent; white space around the object is fine.
      {" \n\t{\"jsonrpc\":\"1.0\",\"method\":\"x\",\"params\":null,\"id\":null}\r\n ", "x",
       std::nullopt, std::nullopt},
      {R"({"method":"m","jsonrpc":"","id":0,"params":"text"})", "m", json("text"), 0},
      {R"({"jsonrpc":"2.0","method":"m","id":18446744073709551615,"params":[1,{"a":null}]})", "m",
       json::parse(R"([1,{"a":null}])"), std::numeric_limits<std::uint64_t>::max()},
      // Unknown keys are ignored, even twice.
      {R"({"jsonrpc":"2.0","method":"m","x":{"k":[true]},"x":2,"params":{"version":"1"}})", "m",
       json::parse(R"({"version":"1"})"), std::nullopt},
      // The request object is the first level: 127 more are allowed.
      {R"({"jsonrpc":"2.0","method":"deep","params":)" + nested_arrays(127) + "}", "deep",
       json::parse(nested_arrays(127)), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_request(c.text);
    // Must hold before the checks below, which read the value through got.
    ASSERT_TRUE(got.ok()) << c.text << "\n" << got.error();
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->params, c.params) << c.text;
    EXPECT_EQ(got->id, c.id) << c.text;
  }
}

// Columns count from 1 and name the last character read when the error is certain. In the first
// case the value "7" fills columns 36 to 38, so 38 is reported. A duplicate is known at the
// closing quote of its key, before the value is read; a missing field only at the closing brace.
// In the last case 42 characters precede the arrays and the 128th bracket is one level too many:
// 42 + 128 = 170.
TEST(ParseRequest, RejectedWithPositionedErrors) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"m","id":"7"})",
       R"(invalid type: string "7", expected u64 at line 1 column 38)"},
      {R"({"jsonrpc":"2.0","method":"m","id":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 37"},
      {R"({"jsonrpc":"2.0","method":"m","id":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 38"},
      {R"({"jsonrpc":"2.0","method":7})",
       "invalid type: integer `7`, expected a string at line 1 column 27"},
      {"{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1\n}", "missing field `method` at line 4 column 1"},
      {R"({"method":"m"})", "missing field `jsonrpc` at line 1 column 14"},
      {R"({"jsonrpc":"2.0","method":"a","method":"b"})",
       "duplicate field `method` at line 1 column 38"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","id":2})",
       "duplicate field `id` at line 1 column 41"},
      {R"({"jsonrpc":"2.0","method":"m"} x)", "trailing characters at line 1 column 32"},
      {R"({"jsonrpc":"2.0","method":"m"}{})", "trailing characters at line 1 column 31"},
      {R"("factoryReset")",
       R"(invalid type: string "factoryReset", expected struct JsonRpcRequest at line 1 column 14)"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"jsonrpc":"2.0","method":"m")", "EOF while parsing an object at line 1 column 29"},
      {R"({"jsonrpc":"2.0","method":"deep","params":)" + nested_arrays(128) + "}",
       "recursion limit exceeded at line 1 column 170"},
  };
  for (const auto& c : cases) {
    auto got = parse_request(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

JsonRpcErrorResponse error_response(std::int64_t code, std::string message,
                                    std::optional<std::string> data, std::uint64_t id) {
  JsonRpcErrorResponse r;
  r.error = JsonRpcError{code, std::move(message), std::move(data)};
  r.id = id;
  return r;
}

TEST(WriteResponse, CompactRecordsInFieldOrder) {
  // Neither the version nor the status is set here, yet the expected text has "2.0" and "success":
  // both are defaults.
  JsonRpcResponse ok;
  ok.result.message = "Factory reset complete. Rebooting now.";
  ok.id = 1;
  EXPECT_EQ(*to_json(ok),
            R"({"jsonrpc":"2.0","result":{"message":"Factory reset complete. Rebooting now.",)"
            R"("status":"success"},"id":1})");
  // Missing data is written as null, the key is not left out.
  EXPECT_EQ(
      *to_json(error_response(-32601, "Method not found", std::nullopt, 42)),
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":null},"id":42})");
  EXPECT_EQ(
      *to_json(error_response(-32000, "System update failed", "General error: Missing version",
                              std::numeric_limits<std::uint64_t>::max())),
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"System update failed",)"
      R"("data":"General error: Missing version"},"id":18446744073709551615})");
}

TEST(WriteResponse, EscapesOnlyWhatJsonRequires) {
  const struct {
    std::string data;
    std::string written;
  } cases[] = {
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Grüße, 中文, 😀", "\"Grüße, 中文, 😀\""},
  };
  for (const auto& c : cases) {
    auto text = to_json(error_response(-32002, "Factory reset failed", c.data, 0));
    ASSERT_TRUE(text.ok()) << text.error().text;
    EXPECT_EQ(*text, R"({"jsonrpc":"2.0","error":{"code":-32002,"message":"Factory reset failed",)"
                     R"("data":)" +
                         c.written + R"(},"id":0})");
  }
}

// The byte 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte sequence that is cut short
// here. Both kinds of response report the failure instead of writing a replacement character.
TEST(WriteResponse, InvalidUtf8IsASerializationError) {
  auto text = to_json(error_response(-32000, "System update failed", "bad \xff byte", 3));
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().text.find("invalid UTF-8"), std::string::npos) << text.error().text;
  JsonRpcResponse ok;
  ok.result.message = "\xc3";
  EXPECT_FALSE(to_json(ok).ok());
}

// This form differs from the JSON: absent data reads None, present data Some(...), with quotes and
// line breaks escaped so that the text stays on one line.
TEST(DescribeErrorResponse, NamesRecordsAndFields) {
  EXPECT_EQ(describe(error_response(-32601, "Method not found", std::nullopt, 42)),
            R"(JsonRpcErrorResponse { jsonrpc: "2.0", error: JsonRpcError { code: -32601, )"
            R"(message: "Method not found", data: None }, id: 42 })");
  EXPECT_EQ(describe(error_response(-32002, "Factory reset failed", "say \"no\"\n", 0)),
            R"(JsonRpcErrorResponse { jsonrpc: "2.0", error: JsonRpcError { code: -32002, )"
            R"(message: "Factory reset failed", data: Some("say \"no\"\n") }, id: 0 })");
}

}  // namespace
}  // namespace vireo::rpc
