#pragma once

#include <string>
#include <string_view>

namespace vireo::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one scalar value at text[pos]; returns its length, or 0 when the
// bytes there do not start a well-formed UTF-8 sequence (the maximal invalid
// prefix is then reported through invalid_len).
std::size_t decode(std::string_view text, std::size_t pos, char32_t& cp, std::size_t& invalid_len);

bool is_valid(std::string_view text);

// Calls fn(code_point, raw_bytes) for every scalar value; an invalid
// sequence comes through as U+FFFD with the replacement's bytes.
template <class Fn>
void for_each_lossy(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode(text, pos, cp, bad);
    if (n == 0) {
      fn(char32_t{0xFFFD}, kReplacement);
      pos += bad;
    } else {
      fn(cp, text.substr(pos, n));
      pos += n;
    }
  }
}

// Invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view text);

// Unicode White_Space property.
bool is_whitespace(char32_t cp);

// Removes Unicode white space at both ends; text must be valid UTF-8.
std::string_view trim(std::string_view text);

}  // namespace vireo::utf8
