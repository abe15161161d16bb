// The spool's record reader on arbitrary bytes (a damaged segment): it
// never reads past the input, the records it accepts account for exactly
// the valid prefix, and framing them again gives that prefix back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "spool/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const vireo::spool::Scan scan = vireo::spool::scan_records(input);
  if (scan.valid_bytes > input.size()) std::abort();
  std::string again;
  for (const auto& r : scan.records)
    vireo::spool::append_record(again, r.seq, r.payload);
  if (again != input.substr(0, scan.valid_bytes)) std::abort();
  // The valid prefix alone scans the same.
  if (vireo::spool::scan_records(again).records.size() != scan.records.size()) std::abort();
  return 0;
}
