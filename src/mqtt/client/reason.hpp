#pragma once

// MQTT 5 reason codes: names for logs and the sets each packet may carry.

#include <cstdint>
#include <string_view>

namespace vireo::mqtt::reason {

inline constexpr std::uint8_t kSuccess = 0x00;
inline constexpr std::uint8_t kUnspecifiedError = 0x80;
inline constexpr std::uint8_t kMalformedPacket = 0x81;
inline constexpr std::uint8_t kProtocolError = 0x82;
inline constexpr std::uint8_t kBadUserNameOrPassword = 0x86;
inline constexpr std::uint8_t kNotAuthorized = 0x87;
inline constexpr std::uint8_t kPacketIdentifierNotFound = 0x92;
inline constexpr std::uint8_t kTopicAliasInvalid = 0x94;
inline constexpr std::uint8_t kPacketTooLarge = 0x95;

// "NotAuthorized"; the success-range codes are named as CONNACK and
// DISCONNECT know them ("Success", "DisconnectWithWillMessage", ...).
std::string_view name(std::uint8_t code);

// "Not authorized", for error texts.
std::string_view text(std::uint8_t code);

enum class In { ConnAck, PubAck, PubRec, PubRel, PubComp, SubAck, UnsubAck, Disconnect, Auth };

// Whether the standard lets `code` appear in that packet.
bool allowed(In packet, std::uint8_t code);

}  // namespace vireo::mqtt::reason
