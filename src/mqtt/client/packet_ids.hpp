#pragma once

// Packet identifiers of one client session.

#include <cstdint>
#include <optional>
#include <vector>

namespace vireo::mqtt {

// Hands identifiers out in turn from 1 to 65535, wrapping and skipping those
// still in use, so an identifier just released is the last to come back.
// Only the identifiers in use are kept (a few dozen at most), not a map of
// all 65535: an idle session holds none.
class PacketIds {
 public:
  // nullopt while all 65535 are in use.
  std::optional<std::uint16_t> allocate();
  void release(std::uint16_t id);
  bool in_use(std::uint16_t id) const;

 private:
  std::vector<std::uint16_t> in_use_;  // ascending
  std::uint16_t last_ = 0;
};

}  // namespace vireo::mqtt
