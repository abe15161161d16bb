#include "tcp/chunk_text.hpp"

namespace vireo::tcp {

namespace {
// Branch-free, so the loop below is vectorised: this runs on every byte the
// peer sends.
char shown(char c) {
  const auto b = static_cast<unsigned char>(c);
  const bool printable = static_cast<unsigned char>(b - 0x20) <= 0x7e - 0x20;
  const bool white = static_cast<unsigned char>(b - '\t') <= '\r' - '\t' && b != '\v';
  return (printable | white) ? c : '.';
}
}  // namespace

std::string printable_text(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out)
    c = shown(c);
  return out;
}

}  // namespace vireo::tcp
