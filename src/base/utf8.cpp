/*
 * Decodes, checks, repairs and trims UTF-8 text. The strict decoder is the base for the rest:
 * validation stops at its first refusal, and the lossy copy and trimming step over bad bytes by
 * the length it reports.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vireo::utf8 {

std::size_t decode(std::string_view text, std::size_t pos, char32_t& cp, std::size_t& invalid_len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  invalid_len = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  // Only the second byte has a narrower range, which rules out overlong forms, surrogates and
  // values above U+10FFFF. E0 80 80, for example, fails at its second byte because lo is A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    // A sequence cut off by the end of the text is invalid as far as it got: E2 82 at the end
    // reports 2.
    if (pos + i >= text.size()) {
      invalid_len = i;
      return 0;
    }
    const unsigned char b = byte(pos + i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      invalid_len = i;
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII (nearly every line and topic) eight bytes at a time.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (text.size() - pos >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + pos, sizeof word);
      // One of the eight bytes is not ASCII, so the steps below advance singly up to it and decode
      // it.
      if ((word & kHighBits) != 0) break;
      pos += sizeof word;
    }
    if (pos == text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode(text, pos, cp, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_lossy(text, [&](char32_t, std::string_view raw) { out.append(raw); });
  return out;
}

bool is_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  // Forward: skip leading white space.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode(text, start, cp, bad);
    if (n == 0 || !is_whitespace(cp)) break;
    start += n;
  }
  // Backward: find the end of the last non-white-space scalar.
  std::size_t end = start;
  // Sequences decode only forwards, so the whole rest is scanned and end moves past each scalar
  // that is not white space. For " a b " start is 1 and end goes to 2, then 4, which gives "a b".
  std::size_t pos = start;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t n = decode(text, pos, cp, bad);
    if (n == 0) n = bad;
    if (n == 0 || !is_whitespace(cp)) end = pos + (n ? n : 1);
    pos += n ? n : 1;
  }
  return text.substr(start, end - start);
}

}  // namespace vireo::utf8
