// The console's command interpretation over arbitrary input lines.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "cmd/command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!vireo::utf8::is_valid(input)) return 0;  // the line reader stops there
  vireo::cmd::CommandBuffer buffer;
  while (!input.empty()) {
    const auto nl = input.find('\n');
    auto line = vireo::utf8::trim(input.substr(0, nl));
    // Without a newline nl is npos, and nl + 1 would wrap to 0 and yield the same input again
    // without end.
    input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    if (line.empty()) continue;
    if (auto command = buffer.add_line(line)) {
      // Masks 0 to 3 try both flags in their four combinations on the same command.
      for (int mask = 0; mask < 4; ++mask) {
        auto c = vireo::cmd::interpret(*command, mask & 1, mask & 2);
        if (auto* inject = std::get_if<vireo::cmd::Inject>(&c)) {
          // An injected payload must be strictly shorter than its command; equal length aborts
          // too.
          if (inject->payload.size() >= command->size()) std::abort();
        }
      }
    }
  }
  return 0;
}
