/*
 * Pins down the JSON reader's results and its error texts, down to line and column. Table
 * documents go through a helper that parses them and folds the result into one string, so that
 * success and failure are compared the same way. The first tests read free-form values and single
 * scalars; the later ones read a small record defined here, to check member rules, the nesting
 * limit and truncated input.
 */
#include "config/json_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/exact_buffer.hpp"

namespace vireo::json {
namespace {

using test::ExactBuffer;

// The reader's outcome as one text: "ok {value}" or the error text.
template <class T>
std::string outcome(std::string_view text) {
  // The buffer is a named local because the parser works on a view of it; it has to live until the
  // result has been turned into text.
  ExactBuffer buf(text);
  auto r = parse<T>(buf.view());
  if (!r) return r.error();
  // A free-form value is dumped as compact JSON and anything else goes through std::to_string,
  // which has no overload for strings. That is why parse<std::string> is called directly further
  // down.
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return "ok " + r->dump();
  } else {
    return "ok " + std::to_string(*r);
  }
}

struct Case {
  std::string text;
  std::string expected;
};

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1\n", "EOF while parsing an object at line 2 column 0"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\xC3", "EOF while parsing a string at line 1 column 2"},  // cut inside a character
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1, }", "trailing comma at line 1 column 9"},
      {"x", "expected value at line 1 column 1"},
      {"[}", "expected value at line 1 column 2"},
      {"[1,\n\n  @]", "expected value at line 3 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-123.5e999", "number out of range at line 1 column 10"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      // Columns count characters: the two-byte e-acute is one column.
      {"\"\xC3\xA9\" x", "trailing characters at line 1 column 5"},
      {"[\"\xC3\xA9\" \xE2\x82\xAC]", "expected `,` or `]` at line 1 column 6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<nlohmann::json>(c.text), c.expected) << "document: " << c.text;
  }
}

TEST(JsonReader, ReadsAnyValue) {
  const Case cases[] = {
      {" {\"a\": [1, -2, 2.5, true, false, null, \"x\"], \"b\": {}} \r\n\t",
       R"(ok {"a":[1,-2,2.5,true,false,null,"x"],"b":{}})"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00")",
       "ok \"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "ok \"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"\\u0000\"", "ok \"\\u0000\""},
      {"18446744073709551615", "ok 18446744073709551615"},
      {"-9223372036854775808", "ok -9223372036854775808"},
      {"18446744073709551616", "ok 1.8446744073709552e+19"},  // past 64 bits: a float
      {"-0", "ok 0"},
      {"1e-400", "ok 0.0"},
      {"1E2", "ok 100.0"},
      // Free-form objects keep their keys; a repeated key: the later value wins.
      {R"({"k": 1, "k": {"x": 2}})", R"(ok {"k":{"x":2}})"},
      {"[]", "ok []"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<nlohmann::json>(c.text), c.expected) << "document: " << c.text;
  }
}

TEST(JsonReader, ScalarTypesAndRanges) {
  // "invalid value" is for an integer outside the target's range, "invalid type" for a token of
  // another kind. A fraction or exponent makes a number a float even when its value is whole, so
  // 8883.0 and 1e3 are refused. For a scalar the position is its last character, such as column 5
  // for 70000.
  const Case u16[] = {
      {"8883", "ok 8883"},
      {"65535", "ok 65535"},
      {"0", "ok 0"},
      {"70000", "invalid value: integer `70000`, expected u16 at line 1 column 5"},
      {"-1", "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"8883.0", "invalid type: floating point `8883.0`, expected u16 at line 1 column 6"},
      {"1e3", "invalid type: floating point `1000.0`, expected u16 at line 1 column 3"},
      {"0.0000001", "invalid type: floating point `0.0000001`, expected u16 at line 1 column 9"},
      {"\"8883\"", "invalid type: string \"8883\", expected u16 at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected u16 at line 1 column 4"},
      {"null", "invalid type: null, expected u16 at line 1 column 4"},
      // Only the opening bracket of a container has been read.
      {" [1]", "invalid type: sequence, expected u16 at line 1 column 2"},
      {"{\"a\":1}", "invalid type: map, expected u16 at line 1 column 1"},
  };
  for (const auto& c : u16) {
    EXPECT_EQ(outcome<std::uint16_t>(c.text), c.expected) << "document: " << c.text;
  }
  const Case u32[] = {
      {"4294967295", "ok 4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
  };
  for (const auto& c : u32) {
    EXPECT_EQ(outcome<std::uint32_t>(c.text), c.expected) << "document: " << c.text;
  }
  // Past 64 bits the number is already a float when it meets the target type, so the complaint is
  // about type and not value. Its digits are the shortest that give the same double back, padded
  // with zeros.
  const Case u64[] = {
      {"18446744073709551615", "ok 18446744073709551615"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {"-9223372036854775809",
       "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 20"},
  };
  for (const auto& c : u64) {
    EXPECT_EQ(outcome<std::uint64_t>(c.text), c.expected) << "document: " << c.text;
  }
  auto text = parse<std::string>(ExactBuffer("5").view());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "invalid type: integer `5`, expected a string at line 1 column 1");
  // How an unexpected string is quoted.
  auto quoted = parse<std::uint16_t>(ExactBuffer("\"a\\\"b\\n\"").view());
  ASSERT_FALSE(quoted);
  // The message escapes the decoded string again. The column counts the raw text, where a
  // backslash is a character too: quote, a, \", b, \n and quote make 8.
  EXPECT_EQ(quoted.error(), "invalid type: string \"a\\\"b\\n\", expected u16 at line 1 column 8");
}

// The expected columns follow from a limit of 128 open containers. The 129th [ stands at column
// 129. Each {"a": takes 5 characters, so the 129th { stands at 128 * 5 + 1 = 641.
TEST(JsonReader, NestingLimit) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_EQ(outcome<nlohmann::json>(nested(kMaxDepth)).substr(0, 4), "ok [");
  EXPECT_EQ(outcome<nlohmann::json>(nested(kMaxDepth + 1)),
            "recursion limit exceeded at line 1 column 129");
  // Far too deep input fails at the same place without exhausting the stack.
  EXPECT_EQ(outcome<nlohmann::json>(std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (std::size_t i = 0; i <= kMaxDepth; ++i)
    objects += "{\"a\":";
  EXPECT_EQ(outcome<nlohmann::json>(objects), "recursion limit exceeded at line 1 column 641");
}

// A request reader built only from the public primitives, as the JSON-RPC
// code uses them.
struct Request {
  std::string jsonrpc;
  std::string method;
  // An absent key and a null both leave the optional empty, while [null] is a value and is kept.
  std::optional<nlohmann::json> params;
  std::optional<std::uint64_t> id;
};

// Lets parse<Request> fill a Request; the bool from read_members is handed back unchanged.
bool read_json(Reader& r, Request& out) {
  // The order matters: a request may also be given as a list, whose elements are assigned by
  // position, so ["2.0","m",null,7] puts 7 into id. The names are the object keys and also appear
  // in messages, such as the one for a missing method.
  static constexpr std::tuple kMembers{
      Member{"jsonrpc", &Request::jsonrpc},
      Member{"method", &Request::method},
      Member{"params", &Request::params},
      Member{"id", &Request::id},
  };
  return r.read_members("JsonRpcRequest", kMembers, out);
}

// An empty optional prints as a bare dash. A params string holding a dash would be dumped with its
// quotes, so the two cannot be confused.
std::string request_outcome(std::string_view text) {
  ExactBuffer buf(text);
  auto r = parse<Request>(buf.view());
  if (!r) return r.error();
  return "ok " + r->jsonrpc + " " + r->method + " params=" + (r->params ? r->params->dump() : "-") +
         " id=" + (r->id ? std::to_string(*r->id) : "-");
}

TEST(JsonReader, RecordRulesOnARequest) {
  // A repeated key fails at its closing quote, column 38, before its value is read. A missing
  // member is reported at the closing brace, column 24, once no more keys can come. A list that is
  // too short fails at its closing bracket, and one that is too long at the first extra element,
  // column 19.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"factoryReset","params":{"a":[1]},"id":42})",
       R"(ok 2.0 factoryReset params={"a":[1]} id=42)"},
      {R"( {"method":"m","jsonrpc":"1","params":null,"id":null} )", "ok 1 m params=- id=-"},
      {R"({"jsonrpc":"2.0","method":"m","params":[null]})", "ok 2.0 m params=[null] id=-"},
      // Unknown keys are skipped at any depth; ignored keys are not checked
      // for repeats.
      {R"({"x":{"y":[1,{"z":null}]},"jsonrpc":"2.0","x":1,"method":"m"})",
       "ok 2.0 m params=- id=-"},
      {R"(["2.0","m",null,7])", "ok 2.0 m params=- id=7"},
      {R"({"jsonrpc":"2.0","method":"m","id":"7"})",
       "invalid type: string \"7\", expected u64 at line 1 column 38"},
      {R"({"jsonrpc":"2.0","method":"m","id":-7})",
       "invalid value: integer `-7`, expected u64 at line 1 column 37"},
      {R"({"jsonrpc":"2.0","method":"m","id":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 38"},
      {R"({"jsonrpc":"2.0","method":"m"} x)", "trailing characters at line 1 column 32"},
      {R"({"jsonrpc":"2.0","method":"m","method":"n"})",
       "duplicate field `method` at line 1 column 38"},
      {R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 24"},
      {R"({"jsonrpc":"2.0","method":7})",
       "invalid type: integer `7`, expected a string at line 1 column 27"},
      {R"("req")",
       "invalid type: string \"req\", expected struct JsonRpcRequest at line 1 column 5"},
      {R"(["2.0","m"])",
       "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 11"},
      {R"(["2.0","m",null,1,2])", "trailing characters at line 1 column 19"},
      {R"(["2.0","m",null,1,])", "trailing comma at line 1 column 19"},
      {R"({"jsonrpc":"2.0","method":"m","id":1)",
       "EOF while parsing an object at line 1 column 36"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_outcome(c.text), c.expected) << "document: " << c.text;
  }
  // The nesting limit counts from the document root, skipped values included.
  const auto deep = [](std::string_view key, std::size_t depth) {
    return R"({"jsonrpc":"2.0","method":"m",")" + std::string(key) +
           "\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The request object itself takes one level, so 127 lists inside it still fit.
  EXPECT_EQ(request_outcome(deep("params", kMaxDepth - 1)).substr(0, 2), "ok");
  // With the key params, 39 characters stand before the lists, so the 128th [ is at 39 + 128 =
  // 167. The key unknown is one letter longer, hence 168.
  EXPECT_EQ(request_outcome(deep("params", kMaxDepth)),
            "recursion limit exceeded at line 1 column 167");
  EXPECT_EQ(request_outcome(deep("unknown", kMaxDepth)),
            "recursion limit exceeded at line 1 column 168");
}

// Every cut of a valid document ends in an EOF error right at the cut.
TEST(JsonReader, EveryTruncationFailsAtItsEnd) {
  // The outer value is an object, so no shorter prefix is complete; a bare 17 would already be
  // valid after its 1. The text is plain ASCII, which lets byte offsets stand for columns, and it
  // mixes line feeds, escapes, a float and keywords so that cuts fall inside many kinds of token.
  const std::string doc =
      "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"m\\u00e9\",\n"
      "  \"params\": {\"list\": [1, -2.5e3, true, null], \"s\": \"\\\"\"},\n  \"id\": 17\n}";
  ASSERT_EQ(request_outcome(doc).substr(0, 2), "ok");
  for (std::size_t n = 0; n < doc.size(); ++n) {
    const std::string_view cut(doc.data(), n);
    const std::size_t last_lf = cut.rfind('\n');
    const std::size_t line = static_cast<std::size_t>(std::count(cut.begin(), cut.end(), '\n')) + 1;
    const std::size_t column = last_lf == std::string_view::npos ? n : n - last_lf - 1;
    const std::string error = request_outcome(cut);
    // rfind with position 0 tests for a prefix. The kind of value being parsed varies with the
    // cut, so that part of the text is left open.
    EXPECT_EQ(error.rfind("EOF while parsing", 0), 0u) << error;
    EXPECT_TRUE(
        error.ends_with(" at line " + std::to_string(line) + " column " + std::to_string(column)))
        << "cut at " << n << ": " << error;
  }
}

}  // namespace
}  // namespace vireo::json
