#pragma once

// Packet identifiers of one client session.

#include <cstdint>
#include <optional>
#include <vector>

namespace vireo::mqtt {

// Hands identifiers out in turn from 1 to 65535, wrapping and skipping those
// still in use, so an identifier just released is the last to come back.
class PacketIds {
 public:
  // nullopt while all 65535 are in use.
  std::optional<std::uint16_t> allocate();
  void release(std::uint16_t id) { in_use_[id] = false; }
  bool in_use(std::uint16_t id) const { return in_use_[id]; }

 private:
  std::vector<bool> in_use_ = std::vector<bool>(65536, false);
  std::uint16_t last_ = 0;
};

}  // namespace vireo::mqtt
