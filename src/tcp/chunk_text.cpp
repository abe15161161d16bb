#include "tcp/chunk_text.hpp"

namespace vireo::tcp {

namespace {
bool kept(unsigned char b) {
  return (b >= 0x21 && b <= 0x7e) || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}
}  // namespace

std::string printable_text(std::string_view bytes) {
  std::string out(bytes.size(), '.');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (kept(b)) out[i] = static_cast<char>(b);
  }
  return out;
}

}  // namespace vireo::tcp
