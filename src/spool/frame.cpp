/*
 * Turns payloads into checksummed records and back. Writer and scanner must agree on the layout:
 * length at byte 0, checksum at 4, sequence number at 8, payload at 16. Both run the checksum over
 * the length and then over everything from byte 8, leaving out the checksum field itself.
 */
#include "spool/frame.hpp"

#include <array>

namespace vireo::spool {

namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // One shift per bit of the index: 128 reaches 1 after seven shifts, and the eighth makes entry
    // 128 the polynomial itself.
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;  // Castagnoli, reflected
    table[i] = c;
  }
  return table;
}

constexpr auto kTable = make_table();

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller must have checked that the bytes are there. The unsigned cast stops bytes from 0x80
// up from sign-extending over the higher ones.
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return value;
}

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, std::string_view bytes) {
  // Undoes the inversion of the previous call's result, so feeding two pieces in turn gives the
  // checksum of both joined.
  crc = ~crc;
  for (const char ch : bytes)
    crc = kTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void append_record(std::string& out, std::uint64_t seq, std::string_view payload) {
  const std::size_t start = out.size();
  put_le(out, payload.size(), 4);
  put_le(out, 0, 4);  // the checksum, once the rest is in place
  put_le(out, seq, 8);
  out.append(payload);
  // The length is covered too: a torn length must not pass as a short record.
  std::uint32_t crc = crc32c(0, std::string_view(out).substr(start, 4));
  crc = crc32c(crc, std::string_view(out).substr(start + 8));
  for (int i = 0; i < 4; ++i)
    out[start + 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

Scan scan_records(std::string_view bytes) {
  Scan scan;
  std::size_t at = 0;
  while (bytes.size() - at >= kHeaderBytes) {
    const auto length = static_cast<std::uint32_t>(get_le(bytes, at, 4));
    // Subtracting from what is left, already at least a header, avoids the wrap that adding an
    // unchecked length could cause.
    if (length > kMaxPayload || bytes.size() - at - kHeaderBytes < length) break;
    const auto stored = static_cast<std::uint32_t>(get_le(bytes, at + 4, 4));
    std::uint32_t crc = crc32c(0, bytes.substr(at, 4));
    crc = crc32c(crc, bytes.substr(at + 8, 8 + length));
    if (crc != stored) break;
    // The payload is a view, so the scanned bytes must outlive the Scan.
    scan.records.push_back({get_le(bytes, at + 8, 8), bytes.substr(at + kHeaderBytes, length)});
    at += kHeaderBytes + length;
  }
  scan.valid_bytes = at;
  return scan;
}

}  // namespace vireo::spool
