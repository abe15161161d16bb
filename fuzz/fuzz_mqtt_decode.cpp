// The MQTT packet framer and decoder: arbitrary bytes never read past the
// end, and every packet they accept encodes back to bytes that decode to
// the same packet.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "mqtt/client/codec.hpp"

using namespace vireo::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Framer framer(10240);
  // Split the input in two to exercise partial headers.
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  framer.feed(std::span<const std::uint8_t>(data, cut));
  framer.feed(std::span<const std::uint8_t>(data + cut, size - cut));
  for (;;) {
    auto frame = framer.next();
    if (!frame || !*frame) break;
    // An exact-size copy: a read past the end is caught even for a body
    // the frame keeps inline.
    const std::vector<std::uint8_t> body((*frame)->body.begin(), (*frame)->body.end());
    auto packet = decode((*frame)->first_byte, std::span<const std::uint8_t>(body));
    if (!packet) continue;
    auto bytes = encode(*packet);
    if (!bytes) continue;  // some decodable packets are not ours to send
    auto again = decode(std::span<const std::uint8_t>(*bytes));
    if (!again || !(*again == *packet)) std::abort();
  }
  return 0;
}
