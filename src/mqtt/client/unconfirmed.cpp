/*
 * Keeps sent publications and pings in sending order until an answer shows the broker got that
 * far. An answer confirms its own entry and all before it, so the front is the oldest one still in
 * doubt.
 */
#include "mqtt/client/unconfirmed.hpp"

#include <algorithm>

namespace vireo::mqtt {

void Unconfirmed::add(Entry entry) {
  if (sent_.size() >= kLimit) sent_.pop_front();
  sent_.push_back(std::move(entry));
}

void Unconfirmed::sent(Publication publication) {
  add(Entry{std::move(publication)});
}

void Unconfirmed::sent_ping() {
  add(Entry{std::nullopt});
}

template <class Match>
void Unconfirmed::confirm_through(Match match) {
  auto it = std::find_if(sent_.begin(), sent_.end(), match);
  if (it == sent_.end()) return;
  // Usually the oldest: popping is cheaper than erasing a range.
  for (auto n = it - sent_.begin() + 1; n > 0; --n)
    sent_.pop_front();
}

// Identifier 0 never matches. With an entry without identifier, then 5, then 6, an answer to 5
// removes two and leaves 6.
void Unconfirmed::answered(std::uint16_t packet_id) {
  confirm_through([&](const Entry& e) {
    return e.publication && e.publication->packet_id == packet_id && packet_id != 0;
  });
}

void Unconfirmed::ping_answered() {
  confirm_through([](const Entry& e) { return !e.publication; });
}

std::optional<Unconfirmed::Publication> Unconfirmed::take_oldest_publication() {
  // A ping at the front yields nothing and stays.
  if (sent_.empty() || !sent_.front().publication) return std::nullopt;
  auto oldest = std::move(sent_.front().publication);
  sent_.pop_front();
  return oldest;
}

}  // namespace vireo::mqtt
