// The JSON-RPC request reader on arbitrary payloads.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = vireo::rpc::parse_request(text);
  // A refused request must say where it went wrong: an error text without a line position counts
  // as a failure.
  if (!request && request.error().find(" at line ") == std::string::npos) std::abort();
  return 0;
}
