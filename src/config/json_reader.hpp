#pragma once

// Strict JSON reader for typed records and free-form values.
//
// Every failure is one text ending in " at line L column C": the position of
// the last character the reader had consumed when it found the fault (lines
// and columns from 1; a consumed line feed moves to column 0 of the next
// line; columns count UTF-8 characters, an invalid byte sequence counting as
// one). Typed faults use the texts "missing field `k`", "duplicate field
// `k`", "invalid type: {found}, expected {expected}", "invalid value: {found},
// expected {expected}", "invalid length {n}, expected struct X with N
// elements" and "trailing characters".
//
// Reading a record (the same machinery the configuration records use): one
// table of members, in order, holds each key and where its value goes; a
// member is required unless it is a std::optional.
//
//   struct Request { std::string jsonrpc, method;
//                    std::optional<nlohmann::json> params;
//                    std::optional<std::uint64_t> id; };
//
//   // In Request's namespace (found by ADL), declared before any read of a
//   // Request, also from another record's reader.
//   bool read_json(vireo::json::Reader& r, Request& out) {
//     static constexpr std::tuple kMembers{
//         vireo::json::Member{"jsonrpc", &Request::jsonrpc},
//         vireo::json::Member{"method", &Request::method},
//         vireo::json::Member{"params", &Request::params},  // null -> absent
//         vireo::json::Member{"id", &Request::id}};         // u64 or null
//     return r.read_members("JsonRpcRequest", kMembers, out);
//   }
//
//   auto req = vireo::json::parse<Request>(payload);  // Result<Request, std::string>
//
// `read_record` accepts the object form and the array form (all fields in
// order, optional ones as null). In the object form unknown keys are skipped
// (syntax-checked, but a repeated unknown key is no error: ignored keys are
// ignored entirely), a known key twice is rejected at the key's closing quote,
// and required keys are checked at the closing brace. `parse` allows only
// white space after the value. Nesting deeper than `kMaxDepth` containers is
// rejected anywhere in the document, skipped values included.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vireo::json {

inline constexpr std::size_t kMaxDepth = 128;

// One field of a record, in the record's field order.
struct Field {
  std::string_view key;
  bool required;
};

// One scalar value read whole, or the opening bracket of a container.
struct Token {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, BeginArray, BeginObject };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;  // only for negative integers
  double float_value = 0;         // fractions, exponents, integers beyond 64 bits
  std::string text;               // unescaped
};

// How an unexpected value is named in "invalid type/value" texts:
// integer `-1`, floating point `8883.0`, string "abc", boolean `true`, null,
// sequence, map.
std::string describe(const Token& token);

// One member of a record: its key and where its value lives.
template <class R, class T>
struct Member {
  std::string_view key;
  T R::*member;
};
// Spelled out: clang 14 deduces no aggregate's arguments by itself.
template <class R, class T>
Member(std::string_view, T R::*) -> Member<R, T>;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

class Reader;

template <class T>
concept JsonRecord = requires(Reader& r, T& v) {
  { read_json(r, v) } -> std::same_as<bool>;
};

// The reader over one text; it never reads outside `text`. All read functions
// skip leading white space, return false on failure and keep the first error:
// once failed, the reader is spent.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }
  // The positioned error text; empty unless failed().
  const std::string& error() const { return error_; }

  // Scalars: anything else is "invalid type" (expected "a string", "u16",
  // "u32", "u64", "a boolean"); a negative or too large integer is
  // "invalid value".
  bool read(std::string& out);
  bool read(std::uint16_t& out);
  bool read(std::uint32_t& out);
  bool read(std::uint64_t& out);
  bool read(bool& out);
  // Any value. Objects keep their keys; a key twice in one free-form object
  // is no error, the later value wins.
  bool read(nlohmann::json& out);

  // null -> absent; anything else is read as T.
  template <class T>
  bool read(std::optional<T>& out);
  // An array of T (expected "a sequence").
  template <class T>
  bool read(std::vector<T>& out);
  // An object of strings (expected "a map"); a member name twice: later wins.
  bool read(std::unordered_map<std::string, std::string>& out);
  // A record type with an ADL `bool read_json(Reader&, T&)`.
  template <JsonRecord T>
  bool read(T& out) {
    return read_json(*this, out);
  }

  // A value that is syntax-checked and dropped.
  bool skip_value();

  // A record named `name` ("Mqtt" -> "struct Mqtt") with `fields` in order;
  // read_field(i) reads the value of field i and returns false on failure.
  // Fields absent from the object form are left untouched; at most 64 fields.
  template <class ReadField>
  bool read_record(std::string_view name, std::span<const Field> fields, ReadField&& read_field);

  // read_record over a tuple of members (anything with a `key`), in order;
  // slot(member) names the value to read into, and a member is required
  // unless that value is a std::optional.
  template <class Members, class Slot>
  bool read_members(std::string_view name, const Members& members, Slot&& slot);
  // The same into `out.*member.member`.
  template <class Members, class R>
  bool read_members(std::string_view name, const Members& members, R& out) {
    return read_members(
        name, members, [&](const auto& m) -> auto& { return out.*m.member; });
  }

  // After the top-level value: only white space may follow.
  bool finish();

  // Building blocks for the templates above and for other shapes.
  enum class Next { Item, End, Error };
  // Skips white space and reads one scalar whole, or only the opening
  // bracket of a container (which then counts towards the nesting limit).
  bool next_token(Token& out);
  // Inside an array whose '[' was read: Item when an element follows (the
  // reader is before it), End after consuming ']'.
  Next next_element(bool& first);
  // Inside an object whose '{' was read: Item after reading a member's key
  // and its colon (the reader is before the value), End after consuming '}'.
  Next next_member(bool& first, std::string& key);
  // Consumes "null" when it is the next value: true if it did; false when
  // another value follows (nothing consumed) or on failure (see failed()).
  bool take_null();

  // Failures at the current position (or, for duplicate_field, at the end of
  // the key just read). All return false.
  bool fail(std::string_view text);
  bool fail_type(const Token& found, std::string_view expected);
  bool fail_value(const Token& found, std::string_view expected);
  bool fail_duplicate(std::string_view key);

 private:
  template <class Int>
  bool read_uint(Int& out, std::string_view expected);
  bool end_record_array();
  bool fail_at(std::size_t consumed, std::string_view text);
  bool read_string_body(std::string& out);
  bool read_hex4(std::uint32_t& out);
  bool read_number(Token& out);
  bool read_ident(std::string_view rest);
  bool read_value_at(nlohmann::json& out);
  bool enter();
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  // Consumes the character at pos_ (a whole UTF-8 sequence when valid).
  void consume_char();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t key_end_ = 0;
  bool failed_ = false;
  std::string error_;
};

template <class T>
bool Reader::read(std::optional<T>& out) {
  if (take_null()) {
    out.reset();
    return true;
  }
  if (failed_) return false;
  T value{};
  if (!read(value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool Reader::read(std::vector<T>& out) {
  Token token;
  if (!next_token(token)) return false;
  if (token.kind != Token::Kind::BeginArray) return fail_type(token, "a sequence");
  out.clear();
  bool first = true;
  for (;;) {
    switch (next_element(first)) {
      case Next::Error:
        return false;
      case Next::End:
        return true;
      case Next::Item:
        break;
    }
    T value{};
    if (!read(value)) return false;
    out.push_back(std::move(value));
  }
}

template <class ReadField>
bool Reader::read_record(std::string_view name, std::span<const Field> fields,
                         ReadField&& read_field) {
  assert(fields.size() <= 64);
  Token token;
  if (!next_token(token)) return false;
  if (token.kind == Token::Kind::BeginArray) {
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      switch (next_element(first)) {
        case Next::Error:
          return false;
        case Next::End:
          return fail("invalid length " + std::to_string(i) + ", expected struct " +
                      std::string(name) + " with " + std::to_string(fields.size()) +
                      (fields.size() == 1 ? " element" : " elements"));
        case Next::Item:
          break;
      }
      if (!read_field(i)) return false;
    }
    return end_record_array();
  }
  if (token.kind != Token::Kind::BeginObject) {
    return fail_type(token, "struct " + std::string(name));
  }
  std::uint64_t seen = 0;
  bool first = true;
  std::string key;
  for (;;) {
    const Next next = next_member(first, key);
    if (next == Next::Error) return false;
    if (next == Next::End) break;
    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != key)
      ++index;
    // Unknown keys are skipped without a duplicate check, as they are ignored.
    if (index == fields.size()) {
      if (!skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return fail_duplicate(key);
    seen |= bit;
    if (!read_field(index)) return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen & (std::uint64_t{1} << i))) {
      return fail("missing field `" + std::string(fields[i].key) + "`");
    }
  }
  return true;
}

template <class Members, class Slot>
bool Reader::read_members(std::string_view name, const Members& members, Slot&& slot) {
  return std::apply(
      [&](const auto&... m) {
        const Field fields[] = {{m.key, !kIsOptional<std::remove_cvref_t<decltype(slot(m))>>}...};
        return read_record(name, fields, [&](std::size_t i) {
          std::size_t at = 0;
          bool ok = false;
          // Only the member at position i is read.
          (void)((at++ == i && (ok = read(slot(m)), true)) || ...);
          return ok;
        });
      },
      members);
}

// One whole document: a value of T followed by nothing but white space.
template <class T>
Result<T, std::string> parse(std::string_view text) {
  Reader reader(text);
  T value{};
  if (!reader.read(value) || !reader.finish()) return vireo::fail(reader.error());
  return Result<T, std::string>(std::move(value));
}

// Any JSON value, e.g. for free-form payloads.
inline Result<nlohmann::json, std::string> parse_value(std::string_view text) {
  return parse<nlohmann::json>(text);
}

}  // namespace vireo::json
