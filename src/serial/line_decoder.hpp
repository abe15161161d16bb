#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vireo::serial {

// A line the device sent, or why it could not be taken as text.
struct LineError {
  std::string text;
};
using DecodedLine = std::variant<std::string, LineError>;

// Splits a byte stream at line feeds. A line loses its line feed and one
// carriage return before it; it must be valid UTF-8. No length limit: bytes
// without a line feed are kept until one arrives or the stream ends.
class LineDecoder {
 public:
  LineDecoder();

  void feed(std::string_view bytes);

  // The next complete line, if one is buffered.
  std::optional<DecodedLine> next_line();

  // At the end of the stream: the unterminated rest as one last line, unless
  // it is empty or a lone carriage return. Consumes the rest.
  std::optional<DecodedLine> finish();

 private:
  DecodedLine take(std::size_t end, std::size_t next);

  std::string buf_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t scan_ = 0;   // bytes before this hold no line feed
};

}  // namespace vireo::serial
