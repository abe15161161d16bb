/*
 * Reads JSON text in one forward pass and reports the first problem with its line and column.
 * Next_token yields a scalar whole or just opens an array or object; the caller then calls
 * next_element or next_member until End, reading or skipping exactly one value after each Item,
 * and ends the document with finish. These calls share the byte position, the nesting depth and a
 * failure flag. Once the flag is set, later steps return failure without moving, so the first
 * error text survives. The typed read overloads, skip_value and the nlohmann::json reader are all
 * built on these steps.
 */
#include "config/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <system_error>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace vireo::json {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Encodes one code point in one to four bytes: the lead byte carries the length mark and top bits,
// each further byte six bits. 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC. Surrogates are not
// checked here; read_string_body rejects or joins them before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Shortest round-trip digits written out without an exponent, always with a
// decimal point: 8883.0, 0.0000001, 18446744073709552000.0.
std::string float_text(double value) {
  char buf[64];
  // Scientific form gives one digit before the point and an explicit exponent, so the digits and
  // the scale can be separated and laid out again. With no precision given, to_chars writes the
  // shortest digits that read back as the same double, which fit easily in 64 bytes.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so the plus that to_chars writes has to go
  // first or exp would stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Below one: 1e-07 has the digit 1 and exp -7, so six zeros follow "0." and give 0.0000001.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    // Whole numbers: 8.883e+03 has four digits and exp 3, so no zeros are added and ".0" gives
    // 8883.0. With fewer digits than places, zeros fill the gap.
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 1.5e+00 keeps exp + 1 = 1 digit before it and gives 1.5.
    out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

// Decimal exponent of the leading non-zero digit of a JSON number that does
// not fit a double: positive means it is too large, otherwise too small.
long long magnitude(std::string_view number) {
  // The sign has no bearing on size, and leaving it in would add one to the count of integer
  // digits.
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view t = number.substr(e + 1);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    for (char c : t) {
      // The cap stops the sum from growing once it reaches a thousand million, so an exponent of
      // any length cannot overflow long long, while its sign and rough size still decide the
      // answer.
      if (exp < 1'000'000'000) exp = exp * 10 + (c - '0');
    }
    if (negative) exp = -exp;
  }
  const std::size_t dot = mantissa.find('.');
  const long long int_len =
      static_cast<long long>(dot == std::string_view::npos ? mantissa.size() : dot);
  // Counts the zeros before the first non-zero digit, across the point.
  long long index = 0;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') break;
    ++index;
  }
  // For 1e400 this is 1 - 1 - 0 + 400 = 400, too large. For 0.001e-400 it is 1 - 1 - 3 - 400 =
  // -403, too small.
  return int_len - 1 - index + exp;
}

}  // namespace

// Names what was found, for the "invalid type" and "invalid value" texts. Scalars show their
// value; arrays and objects show only their kind, since just their opening bracket has been read
// by then.
std::string describe(const Token& token) {
  switch (token.kind) {
    case Token::Kind::Null:
      return "null";
    case Token::Kind::Bool:
      return token.boolean ? "boolean `true`" : "boolean `false`";
    case Token::Kind::Unsigned:
      return fmt::format("integer `{}`", token.unsigned_value);
    case Token::Kind::Signed:
      return fmt::format("integer `{}`", token.signed_value);
    case Token::Kind::Float:
      return fmt::format("floating point `{}`", float_text(token.float_value));
    case Token::Kind::String:
      return "string " + debug_quote(token.text);
    case Token::Kind::BeginArray:
      return "sequence";
    case Token::Kind::BeginObject:
      return "map";
  }
  return "value";
}

// Turns a byte count into a position by rescanning the text from the start, a cost paid only once
// because a second failure returns early. The column is that of the last consumed character,
// counted from 1; it is 0 when that character was a line break. Returning false lets callers fail
// in a single return statement.
bool Reader::fail_at(std::size_t consumed, std::string_view text) {
  if (failed_) return false;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Count characters, not bytes; a cut or broken sequence counts as one.
  const std::string_view current = text_.substr(line_start, consumed - line_start);
  std::size_t column = 0;
  for (std::size_t i = 0; i < current.size(); ++column) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = utf8::decode(current, i, cp, bad);
    i += n != 0 ? n : bad;
  }
  error_ = fmt::format("{} at line {} column {}", text, line, column);
  failed_ = true;
  return false;
}

// Blames the last consumed character. That is why callers step over an offending character before
// failing, but not at the end of the input.
bool Reader::fail(std::string_view text) {
  return fail_at(pos_, text);
}

bool Reader::fail_type(const Token& found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

bool Reader::fail_value(const Token& found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

// Points at the closing quote of the key, since next_member has by then moved past the colon. Call
// it before reading the member's value: a nested object would overwrite key_end_ with its own
// keys.
bool Reader::fail_duplicate(std::string_view key) {
  return fail_at(key_end_, fmt::format("duplicate field `{}`", key));
}

void Reader::skip_ws() {
  while (!at_end()) {
    const char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Steps over one whole character, so that an error column does not land inside a multi-byte
// sequence. A malformed sequence is passed by the length decode reports in bad.
void Reader::consume_char() {
  if (at_end()) return;
  if (static_cast<unsigned char>(peek()) < 0x80) {
    ++pos_;
    return;
  }
  char32_t cp = 0;
  std::size_t bad = 0;
  const std::size_t n = utf8::decode(text_, pos_, cp, bad);
  pos_ += n != 0 ? n : bad;
}

// Counts a newly opened array or object. The matching decrement happens where the closing bracket
// is consumed, in next_element, next_member or end_record_array.
bool Reader::enter() {
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return true;
}

// Matches the rest of a literal whose first letter the caller has consumed. What follows the
// literal is not looked at, so "nullx" passes here and the x is refused by whichever step comes
// next.
bool Reader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != expected) {
      consume_char();
      return fail("expected ident");
    }
    ++pos_;
  }
  return true;
}

// Reads exactly four hex digits in either case, so 00e9 gives 233. The result can be a surrogate
// half, which the caller must sort out.
bool Reader::read_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail("EOF while parsing a string");
    const char c = peek();
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      consume_char();
      return fail("invalid escape");
    }
    ++pos_;
    out = out * 16 + digit;
  }
  return true;
}

// Expects the opening quote to be consumed already, and consumes the closing one. Text is appended
// to out, so callers clear it first; after a failure out holds the part decoded so far.
bool Reader::read_string_body(std::string& out) {
  for (;;) {
    // Plain ASCII runs are copied in one go.
    std::size_t run = pos_;
    // Stops at the four things that need care: a quote, a backslash, a control character or the
    // first byte of a non-ASCII character.
    while (run < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (at_end()) return fail("EOF while parsing a string");
    const auto b = static_cast<unsigned char>(peek());
    if (b == '"') {
      ++pos_;
      return true;
    }
    if (b < 0x20) {
      ++pos_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (b >= 0x80) {
      char32_t cp = 0;
      std::size_t bad = 0;
      const std::size_t n = utf8::decode(text_, pos_, cp, bad);
      if (n == 0) {
        // A sequence cut short by the end of the input is an unfinished string.
        const bool cut = pos_ + bad == text_.size() && b >= 0xC2 && b <= 0xF4;
        // The range 0xC2 to 0xF4 holds the bytes that can begin a multi-byte sequence. A lone 0xC3
        // at the very end could still have been completed and counts as unfinished, while 0xFF
        // there is an invalid code point.
        pos_ += bad;
        return fail(cut ? "EOF while parsing a string" : "invalid unicode code point");
      }
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    // A backslash.
    ++pos_;
    if (at_end()) return fail("EOF while parsing a string");
    const char e = peek();
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u':
        break;
      default:
        consume_char();
        return fail("invalid escape");
    }
    ++pos_;
    if (e != 'u') continue;
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (at_end()) return fail("EOF while parsing a string");
      if (peek() != '\\') return fail("lone leading surrogate in hex escape");
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      if (peek() != 'u') {
        consume_char();
        return fail("lone leading surrogate in hex escape");
      }
      ++pos_;
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The sum cannot exceed 0x10FFFF, so append_utf8 needs at most four bytes.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
  }
}

// Must be entered on a minus sign or a digit, as it looks at the current character without an end
// check. The grammar is checked by hand first, because from_chars alone would stop quietly at the
// first character it could not use. A fraction or exponent makes the number a Float even when its
// value is whole.
bool Reader::read_number(Token& out) {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  const auto digits = [&] {
    while (!at_end() && is_digit(peek()))
      ++pos_;
  };
  // At least one digit must come next.
  const auto need_digit = [&] {
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(peek())) {
      consume_char();
      return fail("invalid number");
    }
    return true;
  };
  if (!need_digit()) return false;
  if (peek() == '0') {
    ++pos_;
    // A leading zero must stand alone: 0 and 0.5 are accepted, 012 fails at the 1.
    if (!at_end() && is_digit(peek())) {
      ++pos_;
      return fail("invalid number");
    }
  } else {
    digits();
  }
  bool integer = true;
  if (!at_end() && peek() == '.') {
    integer = false;
    ++pos_;
    if (!need_digit()) return false;
    digits();
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    integer = false;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (!need_digit()) return false;
    digits();
  }
  const std::string_view number = text_.substr(start, pos_ - start);
  if (integer) {
    std::uint64_t magnitude_value = 0;
    const std::string_view body = number.substr(negative ? 1 : 0);
    const auto res = std::from_chars(body.data(), body.data() + body.size(), magnitude_value);
    if (res.ec == std::errc{}) {
      if (!negative || magnitude_value == 0) {
        // -0 is the integer 0, not a negative number.
        out.kind = Token::Kind::Unsigned;
        out.unsigned_value = magnitude_value;
        return true;
      }
      // The negative range reaches one further than the positive one. Magnitude 2^63 is therefore
      // mapped to min() directly, since negating it as a signed value would overflow.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude_value <= kMinMagnitude) {
        out.kind = Token::Kind::Signed;
        out.signed_value = magnitude_value == kMinMagnitude
                               ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude_value);
        return true;
      }
    }
    // Beyond 64 bits: the value is kept as a floating-point number.
  }
  double value = 0;
  const auto res = std::from_chars(number.data(), number.data() + number.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code, and magnitude tells them
    // apart: 1e400 is refused, 1e-400 becomes zero and keeps its sign.
    if (magnitude(number) > 0) return fail("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc{}) {
    return fail("invalid number");
  }
  out.kind = Token::Kind::Float;
  out.float_value = value;
  return true;
}

// Sets the kind and only the field that belongs to it, so a reused token may hold old values in
// its other fields. For an array or object only the opening bracket is consumed.
bool Reader::next_token(Token& out) {
  if (failed_) return false;
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  switch (peek()) {
    case '{':
      ++pos_;
      out.kind = Token::Kind::BeginObject;
      return enter();
    case '[':
      ++pos_;
      out.kind = Token::Kind::BeginArray;
      return enter();
    case '"':
      ++pos_;
      out.kind = Token::Kind::String;
      out.text.clear();
      return read_string_body(out.text);
    case 'n':
      ++pos_;
      out.kind = Token::Kind::Null;
      return read_ident("ull");
    case 't':
      ++pos_;
      out.kind = Token::Kind::Bool;
      out.boolean = true;
      return read_ident("rue");
    case 'f':
      ++pos_;
      out.kind = Token::Kind::Bool;
      out.boolean = false;
      return read_ident("alse");
    default:
      if (peek() == '-' || is_digit(peek())) return read_number(out);
      consume_char();
      return fail("expected value");
  }
}

namespace {

// Lets the iteration steps report a failure in one statement.
Reader::Next error_next(bool) {
  // The argument is ignored: evaluating it has already recorded the error.
  return Reader::Next::Error;
}

}  // namespace

// Returns Item with the position just before an element, which the caller must then read. The
// caller sets first to true for each new array; it allows an element without a comma before it. In
// [1,2] the calls yield Item, Item, End.
Reader::Next Reader::next_element(bool& first) {
  if (failed_) return Next::Error;
  skip_ws();
  if (at_end()) return error_next(fail("EOF while parsing a list"));
  if (peek() == ']') {
    ++pos_;
    --depth_;
    return Next::End;
  }
  if (first) {
    first = false;
    return Next::Item;
  }
  if (peek() != ',') {
    consume_char();
    return error_next(fail("expected `,` or `]`"));
  }
  ++pos_;
  skip_ws();
  if (at_end()) return error_next(fail("EOF while parsing a value"));
  // Without this check the bracket would be taken for the start of a value and reported as
  // "expected value".
  if (peek() == ']') {
    ++pos_;
    return error_next(fail("trailing comma"));
  }
  return Next::Item;
}

// Works like next_element, but also reads the key and the colon, leaving the position before the
// value. Repeated keys are not noticed here; each caller decides what they mean.
Reader::Next Reader::next_member(bool& first, std::string& key) {
  if (failed_) return Next::Error;
  skip_ws();
  if (at_end()) return error_next(fail("EOF while parsing an object"));
  if (peek() == '}') {
    ++pos_;
    --depth_;
    return Next::End;
  }
  if (!first) {
    if (peek() != ',') {
      consume_char();
      return error_next(fail("expected `,` or `}`"));
    }
    ++pos_;
    skip_ws();
    if (at_end()) return error_next(fail("EOF while parsing a value"));
    if (peek() == '}') {
      ++pos_;
      return error_next(fail("trailing comma"));
    }
  }
  first = false;
  if (peek() != '"') {
    consume_char();
    return error_next(fail("key must be a string"));
  }
  ++pos_;
  key.clear();
  if (!read_string_body(key)) return Next::Error;
  // Saved before the colon is passed, for fail_duplicate.
  key_end_ = pos_;
  skip_ws();
  if (at_end()) return error_next(fail("EOF while parsing an object"));
  if (peek() != ':') {
    consume_char();
    return error_next(fail("expected `:`"));
  }
  ++pos_;
  return Next::Item;
}

// True means a null was consumed. False covers both "something else is next", with only whitespace
// skipped, and a failure such as "nul"; in the latter case the next read also returns false, so
// the error is not lost. At the end of the input no error is set, leaving that to the following
// read.
bool Reader::take_null() {
  if (failed_) return false;
  skip_ws();
  if (at_end() || peek() != 'n') return false;
  ++pos_;
  return read_ident("ull");
}

// Closes an array after the caller has read all the elements it wants. A further element is an
// error, not something to skip: with 5 left over in ",5]" the failure is reported at the 5.
bool Reader::end_record_array() {
  if (failed_) return false;
  skip_ws();
  if (at_end()) return fail("EOF while parsing a list");
  if (peek() == ']') {
    ++pos_;
    --depth_;
    return true;
  }
  if (peek() == ',') {
    ++pos_;
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return fail("trailing comma");
    }
  }
  consume_char();
  return fail("trailing characters");
}

// Without this call, text after the top-level value would go unnoticed; only whitespace may
// follow.
bool Reader::finish() {
  if (failed_) return false;
  skip_ws();
  if (at_end()) return true;
  consume_char();
  return fail("trailing characters");
}

// Discards one value of any kind, yet still checks its syntax, strings and nesting in full, so a
// broken value fails even when nobody wants it.
bool Reader::skip_value() {
  struct Level {
    bool array;
    bool first;
  };
  Token token;
  if (!next_token(token)) return false;
  if (token.kind != Token::Kind::BeginArray && token.kind != Token::Kind::BeginObject) {
    return true;
  }
  // An explicit stack: the depth limit bounds it, and it needs no recursion.
  std::vector<Level> stack{{token.kind == Token::Kind::BeginArray, true}};
  std::string key;
  while (!stack.empty()) {
    // This reference is valid only until the stack changes. The push below may move the levels, so
    // top must not be used after it.
    Level& top = stack.back();
    const Next next = top.array ? next_element(top.first) : next_member(top.first, key);
    if (next == Next::Error) return false;
    if (next == Next::End) {
      stack.pop_back();
      continue;
    }
    if (!next_token(token)) return false;
    if (token.kind == Token::Kind::BeginArray || token.kind == Token::Kind::BeginObject) {
      stack.push_back({token.kind == Token::Kind::BeginArray, true});
    }
  }
  return true;
}

bool Reader::read(std::string& out) {
  Token token;
  if (!next_token(token)) return false;
  // On a mismatch out keeps its old value, as it does in the integer and boolean reads.
  if (token.kind != Token::Kind::String) return fail_type(token, "a string");
  out = std::move(token.text);
  return true;
}

template <class Int>
bool Reader::read_uint(Int& out, std::string_view expected) {
  Token token;
  if (!next_token(token)) return false;
  // A Signed token is below zero, since -0 arrives as Unsigned. It has the right type but the
  // wrong range, hence "invalid value", while 1.0 is a Float and gives "invalid type".
  if (token.kind == Token::Kind::Signed) return fail_value(token, expected);
  if (token.kind != Token::Kind::Unsigned) return fail_type(token, expected);
  // For a u16, 65535 passes and 70000 fails. A number beyond 64 bits does not get this far: it
  // arrives as a Float and was refused above.
  if (token.unsigned_value > std::numeric_limits<Int>::max()) return fail_value(token, expected);
  out = static_cast<Int>(token.unsigned_value);
  return true;
}

bool Reader::read(std::uint16_t& out) {
  return read_uint(out, "u16");
}
bool Reader::read(std::uint32_t& out) {
  return read_uint(out, "u32");
}
bool Reader::read(std::uint64_t& out) {
  return read_uint(out, "u64");
}

bool Reader::read(bool& out) {
  Token token;
  if (!next_token(token)) return false;
  if (token.kind != Token::Kind::Bool) return fail_type(token, "a boolean");
  out = token.boolean;
  return true;
}

bool Reader::read(std::unordered_map<std::string, std::string>& out) {
  Token token;
  if (!next_token(token)) return false;
  if (token.kind != Token::Kind::BeginObject) return fail_type(token, "a map");
  // Earlier entries are replaced, not merged. If a later member fails, the entries read up to then
  // remain.
  out.clear();
  bool first = true;
  std::string key;
  for (;;) {
    const Next next = next_member(first, key);
    if (next == Next::Error) return false;
    if (next == Next::End) return true;
    std::string value;
    if (!read(value)) return false;
    // With a repeated key the last value wins.
    out.insert_or_assign(key, std::move(value));
  }
}

bool Reader::read(nlohmann::json& out) {
  return read_value_at(out);
}

// Recursion here is bounded by the nesting limit that next_token enforces.
bool Reader::read_value_at(nlohmann::json& out) {
  Token token;
  if (!next_token(token)) return false;
  switch (token.kind) {
    case Token::Kind::Null:
      out = nullptr;
      return true;
    case Token::Kind::Bool:
      out = token.boolean;
      return true;
    case Token::Kind::Unsigned:
      out = token.unsigned_value;
      return true;
    case Token::Kind::Signed:
      out = token.signed_value;
      return true;
    case Token::Kind::Float:
      out = token.float_value;
      return true;
    case Token::Kind::String:
      out = std::move(token.text);
      return true;
    case Token::Kind::BeginArray: {
      out = nlohmann::json::array();
      bool first = true;
      for (;;) {
        const Next next = next_element(first);
        if (next == Next::Error) return false;
        if (next == Next::End) return true;
        // A fresh value for each element, moved in only once it is complete, so a failed element
        // is not added.
        nlohmann::json element;
        if (!read_value_at(element)) return false;
        out.push_back(std::move(element));
      }
    }
    case Token::Kind::BeginObject: {
      out = nlohmann::json::object();
      bool first = true;
      std::string key;
      for (;;) {
        const Next next = next_member(first, key);
        if (next == Next::Error) return false;
        if (next == Next::End) return true;
        nlohmann::json value;
        if (!read_value_at(value)) return false;
        // A repeated key overwrites the earlier value, as in the string map.
        out[key] = std::move(value);
      }
    }
  }
  return false;
}

}  // namespace vireo::json
