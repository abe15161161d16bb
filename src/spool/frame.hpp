#pragma once

// One spooled line on disk: a 16-byte header (payload length, CRC-32C of
// everything after the CRC field, sequence number; little-endian) and the
// payload. A record whose length or checksum does not hold ends the valid
// part of a segment: what follows is a torn or corrupt tail.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::spool {

inline constexpr std::size_t kHeaderBytes = 16;
// Larger than any publication the client sends; a longer length is damage.
inline constexpr std::uint32_t kMaxPayload = 16u << 20;

std::uint32_t crc32c(std::uint32_t crc, std::string_view bytes);

// Appends one framed record to `out`.
void append_record(std::string& out, std::uint64_t seq, std::string_view payload);

struct RecordView {
  std::uint64_t seq;
  std::string_view payload;  // into the scanned bytes
};

struct Scan {
  std::vector<RecordView> records;
  std::size_t valid_bytes = 0;  // the records' bytes; the rest is a bad tail
};

// The records from the start of `bytes` up to the first damaged one.
Scan scan_records(std::string_view bytes);

}  // namespace vireo::spool
