/*
 * Collects raw bytes and cuts them into lines. feed appends, next_line takes out one line per
 * call, and finish yields what is left when the stream ends. start_ and scan_ index into the
 * shared buffer, with start_ never past scan_.
 */
#include "serial/line_decoder.hpp"

#include "base/utf8.hpp"

namespace vireo::serial {

namespace {
constexpr std::size_t kInitialCapacity = 8 * 1024;
constexpr std::string_view kNotUtf8 = "Unable to decode input as UTF8";
}  // namespace

LineDecoder::LineDecoder() {
  buf_.reserve(kInitialCapacity);
}

void LineDecoder::feed(std::string_view bytes) {
  // Drop handed-out bytes before growing, so a long session does not keep
  // every line it ever saw.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= buf_.size() / 2)) {
    buf_.erase(0, start_);
    // Cannot wrap, since scan_ is at least start_.
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<DecodedLine> LineDecoder::next_line() {
  const std::size_t lf = buf_.find('\n', scan_);
  if (lf == std::string::npos) {
    // The next search starts at the newly fed bytes instead of rescanning a long partial line.
    scan_ = buf_.size();
    return std::nullopt;
  }
  return take(lf, lf + 1);
}

std::optional<DecodedLine> LineDecoder::finish() {
  const std::size_t end = buf_.size();
  const std::size_t len = end - start_;
  if (len == 0 || (len == 1 && buf_[start_] == '\r')) {
    start_ = scan_ = end;
    return std::nullopt;
  }
  // No line feed follows the rest, so there is nothing to skip after it.
  return take(end, end);
}

DecodedLine LineDecoder::take(std::size_t end, std::size_t next) {
  std::string_view line(buf_.data() + start_, end - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  DecodedLine out = utf8::is_valid(line) ? DecodedLine(std::string(line))
                                         : DecodedLine(LineError{std::string(kNotUtf8)});
  start_ = scan_ = next;
  return out;
}

}  // namespace vireo::serial
