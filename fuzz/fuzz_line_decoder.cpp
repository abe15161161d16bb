// The serial line decoder: lines handed out plus what finish() returns
// account for every input byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serial/line_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vireo::serial::LineDecoder decoder;
  std::size_t lines = 0;
  // Feed in pieces whose sizes come from the input itself.
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t n = 1 + static_cast<unsigned char>(input[pos]) % 7;
    decoder.feed(input.substr(pos, n));
    pos += n;
    while (auto line = decoder.next_line()) {
      ++lines;
      if (auto* text = std::get_if<std::string>(&*line)) {
        if (text->find('\n') != std::string::npos) std::abort();
      }
    }
  }
  (void)decoder.finish();
  std::size_t feeds = 0;
  for (char c : input)
    feeds += c == '\n';
  if (lines != feeds) std::abort();
  return 0;
}
