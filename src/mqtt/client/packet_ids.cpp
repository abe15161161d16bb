/*
 * Keeps the identifiers in use as a sorted vector, so lookups are binary searches, while inserting
 * and erasing shift the tail.
 */
#include "mqtt/client/packet_ids.hpp"

#include <algorithm>

namespace vireo::mqtt {

std::optional<std::uint16_t> PacketIds::allocate() {
  if (in_use_.size() >= 65535) return std::nullopt;
  std::uint16_t id = last_ == 65535 ? 1 : static_cast<std::uint16_t>(last_ + 1);
  auto it = std::lower_bound(in_use_.begin(), in_use_.end(), id);
  // Identifiers in use that follow one another sit side by side in the list.
  while (it != in_use_.end() && *it == id) {
    // Past 65535 the scan restarts at the front: with 65534 last and 1 and 65535 in use, it gives
    // 2.
    if (id == 65535) {
      id = 1;
      it = in_use_.begin();
    } else {
      ++id;
      ++it;
    }
  }
  in_use_.insert(it, id);
  last_ = id;
  return id;
}

void PacketIds::release(std::uint16_t id) {
  const auto it = std::lower_bound(in_use_.begin(), in_use_.end(), id);
  if (it != in_use_.end() && *it == id) in_use_.erase(it);
}

bool PacketIds::in_use(std::uint16_t id) const {
  return std::binary_search(in_use_.begin(), in_use_.end(), id);
}

}  // namespace vireo::mqtt
