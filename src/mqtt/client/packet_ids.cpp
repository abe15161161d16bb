#include "mqtt/client/packet_ids.hpp"

namespace vireo::mqtt {

std::optional<std::uint16_t> PacketIds::allocate() {
  for (std::uint32_t n = 0; n < 65535; ++n) {
    last_ = static_cast<std::uint16_t>(last_ == 65535 ? 1 : last_ + 1);
    if (!in_use_[last_]) {
      in_use_[last_] = true;
      return last_;
    }
  }
  return std::nullopt;
}

}  // namespace vireo::mqtt
