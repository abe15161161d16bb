#include "serial/line_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vireo::serial {
namespace {

// Lines as texts; a decoding error shows as "!" followed by its text.
std::string show(const DecodedLine& d) {
  if (auto* e = std::get_if<LineError>(&d)) return "!" + e->text;
  return std::get<std::string>(d);
}

std::vector<std::string> drain(LineDecoder& dec) {
  std::vector<std::string> out;
  while (auto d = dec.next_line())
    out.push_back(show(*d));
  return out;
}

// Everything the decoder yields for input fed in the given pieces, the
// end-of-stream line last (marked "<eof>" when there is none).
std::vector<std::string> decode(const std::vector<std::string>& pieces) {
  LineDecoder dec;
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    dec.feed(p);
    for (auto& l : drain(dec))
      out.push_back(std::move(l));
  }
  auto last = dec.finish();
  out.push_back(last ? show(*last) : "<eof>");
  // finish consumed the rest: a second end of stream has nothing.
  EXPECT_FALSE(dec.finish().has_value());
  return out;
}

const std::string kBad = "!Unable to decode input as UTF8";

struct Case {
  std::string input;
  std::vector<std::string> expected;
};

const std::vector<Case> kCases = {
    {"abc\r\n", {"abc", "<eof>"}},
    {"abc\r\r\n", {"abc\r", "<eof>"}},
    {"\n", {"", "<eof>"}},
    {"\r\n", {"", "<eof>"}},
    {"a\nb\n\nc\n", {"a", "b", "", "c", "<eof>"}},
    {"a\rb\n", {"a\rb", "<eof>"}},
    {" padded \t\n", {" padded \t", "<eof>"}},
    {"h\xC3\xA9llo\n", {"h\xC3\xA9llo", "<eof>"}},
    {"\xFF\n", {kBad, "<eof>"}},
    {"ok\n\xC3\n", {"ok", kBad, "<eof>"}},
    {"\xED\xA0\x80\n", {kBad, "<eof>"}},  // an encoded surrogate is not UTF-8
    {"tail", {"tail"}},
    {"tail\r", {"tail"}},
    {"tail\r\r", {"tail\r"}},
    {"done\n\r", {"done", "<eof>"}},
    {"\r", {"<eof>"}},
    {"", {"<eof>"}},
    {"\xC3", {kBad}},
};

TEST(LineDecoder, WholeInput) {
  for (const auto& c : kCases) {
    EXPECT_EQ(decode({c.input}), c.expected) << "input: " << testing::PrintToString(c.input);
  }
}

TEST(LineDecoder, EverySplitPoint) {
  for (const auto& c : kCases) {
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      EXPECT_EQ(decode({c.input.substr(0, cut), c.input.substr(cut)}), c.expected)
          << "input: " << testing::PrintToString(c.input) << " cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : c.input)
      bytes.emplace_back(1, ch);
    EXPECT_EQ(decode(bytes), c.expected) << "byte by byte: " << testing::PrintToString(c.input);
  }
}

TEST(LineDecoder, NoLengthLimitAndLongSessions) {
  // A line far beyond the first buffer size, then many short ones after it,
  // fed in uneven pieces.
  std::string big(100'000, 'x');
  std::string input = big + "\n";
  for (int i = 0; i < 2000; ++i)
    input += std::to_string(i) + "\r\n";
  LineDecoder dec;
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < input.size(); pos += 777) {
    dec.feed(std::string_view(input).substr(pos, 777));
    for (auto& l : drain(dec))
      lines.push_back(std::move(l));
  }
  ASSERT_EQ(lines.size(), 2001u);
  EXPECT_EQ(lines[0], big);
  for (int i = 0; i < 2000; ++i)
    EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1], std::to_string(i));
  EXPECT_FALSE(dec.next_line());
}

}  // namespace
}  // namespace vireo::serial
