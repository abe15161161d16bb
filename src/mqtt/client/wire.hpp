#pragma once

// What the codec's reader and writer share: packet types and error makers.

#include <cstdint>
#include <string>

#include "mqtt/client/codec.hpp"
#include "mqtt/client/reason.hpp"

namespace vireo::mqtt::wire {

enum Type : std::uint8_t {
  kConnect = 1,
  kConnAck = 2,
  kPublish = 3,
  kPubAck = 4,
  kPubRec = 5,
  kPubRel = 6,
  kPubComp = 7,
  kSubscribe = 8,
  kSubAck = 9,
  kUnsubscribe = 10,
  kUnsubAck = 11,
  kPingReq = 12,
  kPingResp = 13,
  kDisconnect = 14,
  kAuth = 15,
};

inline CodecError malformed(std::string text) {
  return {reason::kMalformedPacket, std::move(text)};
}
inline CodecError protocol(std::string text) {
  return {reason::kProtocolError, std::move(text)};
}

}  // namespace vireo::mqtt::wire
