// The configuration reader: never crashes, and whatever it accepts is
// written and read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = vireo::parse_config(text)) {
    const auto written = vireo::write_config(*config);
    auto again = vireo::parse_config(written);
    if (!again || !(*again == *config)) std::abort();
  }
  (void)vireo::parse_partial_config(text);
  (void)vireo::parse_credentials(text);
  return 0;
}
