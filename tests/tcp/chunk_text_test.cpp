/*
 * Checks that printable_text keeps printable ASCII and some spacing and turns each other byte into
 * one dot, so the length never changes.
 */
#include "tcp/chunk_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vireo::tcp {
namespace {

TEST(PrintableText, KeepsPrintableAsciiAndTextSpacingOnly) {
  std::string all;
  for (int b = 0; b < 256; ++b)
    all.push_back(static_cast<char>(b));
  const std::string text = printable_text(all);
  ASSERT_EQ(text.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    // Vertical tab, 0x0B, is not among the kept spacing.
    const bool kept =
        (b >= 0x21 && b <= 0x7E) || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
    EXPECT_EQ(text[static_cast<std::size_t>(b)], kept ? static_cast<char>(b) : '.') << "byte " << b;
  }
}

TEST(PrintableText, Examples) {
  struct Case {
    std::string in, out;
  };
  // The two UTF-8 bytes of "é" become two dots. The explicit length 3 keeps the NUL byte inside
  // the string.
  for (const auto& c : std::vector<Case>{
           {"\xC3\xA9", ".."},
           {"hi\r\n", "hi\r\n"},
           {std::string("a\0b", 3), "a.b"},
           {"\x0B\x7F\x1B[0m", "...[0m"},
           {"", ""},
       }) {
    EXPECT_EQ(printable_text(c.in), c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vireo::tcp
