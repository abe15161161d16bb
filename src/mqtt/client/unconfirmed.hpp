#pragma once

// Which publication a broker's "packet too large" DISCONNECT is about. The
// broker answers in order, so the packet it refused is the oldest PUBLISH or
// PINGREQ handed out on this connection that no later answer has shown it
// to have processed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "mqtt/client/topic.hpp"

namespace vireo::mqtt {

class Unconfirmed {
 public:
  struct Publication {
    Topic topic;
    std::size_t size;
    std::string_view origin;
    std::uint16_t packet_id;  // 0 for QoS 0
    // The handle of what the outbound queue keeps in flight (QoS 1 and 2).
    std::optional<std::uint64_t> in_flight;
  };

  void sent(Publication publication);
  void sent_ping();
  // A PUBACK or PUBREC: it and everything sent before it were processed.
  void answered(std::uint16_t packet_id);
  // A PINGRESP: the same for the oldest PINGREQ.
  void ping_answered();
  // The oldest not yet confirmed, taken, if it is a publication.
  std::optional<Publication> take_oldest_publication();
  void clear() { sent_.clear(); }
  std::size_t size() const { return sent_.size(); }

  // Only a broker that answers nothing lets the record grow to this; past it
  // the oldest entries were almost surely processed.
  static constexpr std::size_t kLimit = 4096;

 private:
  struct Entry {
    std::optional<Publication> publication;  // nullopt: a PINGREQ
  };
  void add(Entry entry);
  template <class Match>
  void confirm_through(Match match);

  std::deque<Entry> sent_;
};

}  // namespace vireo::mqtt
