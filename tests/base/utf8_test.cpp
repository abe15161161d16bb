#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vireo::utf8 {
namespace {

// ASCII is checked a word at a time: put the byte that decides the answer
// at every offset around the word boundaries, and at the end.
TEST(Utf8, ValidityDoesNotDependOnWhereInTheTextABadOrWideCharacterFalls) {
  struct Case {
    std::string insert;
    bool valid;
  };
  const Case cases[] = {
      {"\xC3\xA9", true},      // é
      {"\xE2\x82\xAC", true},  // €
      {"\xF0\x9F\x98\x80", true},
      {"\x80", false},          // a lone continuation byte
      {"\xC3", false},          // cut short
      {"\xC0\xAF", false},      // overlong
      {"\xED\xA0\x80", false},  // a surrogate
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + c.insert + std::string(after, 'b');
        EXPECT_EQ(is_valid(text), c.valid)
            << testing::PrintToString(c.insert) << " after " << before << " bytes";
      }
    }
  }
  for (std::size_t n = 0; n <= 33; ++n)
    EXPECT_TRUE(is_valid(std::string(n, 'x'))) << n;
}

}  // namespace
}  // namespace vireo::utf8
