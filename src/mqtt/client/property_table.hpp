/*
 * Ties the wire facts of each property to a pointer to the Properties member that holds its value.
 * To write a list that is not empty, the writer visits the field of every row and masks the row's
 * packets with the bit of the list at hand; a value set outside them fails the packet. The
 * member's C++ type picks the encoding there, so type and kind must agree in each row. Lookup by
 * identifier goes the other way, from a number to its row.
 */
#pragma once

// Every MQTT 5 property, once: its identifier, wire type, the packets that
// may carry it, its value rules and its field in Properties. The codec reads
// and writes properties only through this table, in its order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mqtt/client/packets.hpp"

namespace vireo::mqtt::property {

// Where a property may appear.
enum Ctx : std::uint16_t {
  // One bit per place, so a row can name several and a single AND tests one. A will has its own
  // bit: a Will Delay Interval set in the CONNECT's own list is refused.
  kInConnect = 1 << 0,
  kInConnAck = 1 << 1,
  kInPublish = 1 << 2,
  kInPubAcks = 1 << 3,  // PUBACK, PUBREC, PUBREL, PUBCOMP
  kInSubscribe = 1 << 4,
  kInSubAck = 1 << 5,
  kInUnsubscribe = 1 << 6,
  kInUnsubAck = 1 << 7,
  kInDisconnect = 1 << 8,
  kInAuth = 1 << 9,
  kInWill = 1 << 10,
};

inline constexpr std::uint16_t kReasonCarriers =
    kInConnAck | kInPubAcks | kInSubAck | kInUnsubAck | kInDisconnect | kInAuth;
// Bits 0 to 10 all set: 2^11 - 1 = 0x7FF. A context added above must be added here too, or User
// Property would be refused in it.
inline constexpr std::uint16_t kEverywhere = 0x7FF;

// String and Binary share std::string as their member type, so the writer needs the kind to tell
// them apart: only String is checked for UTF-8 and U+0000.
enum class Kind { Byte, Bool, U16, U32, VarInt, String, Binary, Pair };

// Value rules checked when reading.
enum Rule : std::uint8_t {
  kAny = 0,
  kNonZero = 1,
  kZeroOrOne = 2,
};

using Field =
    std::variant<std::optional<std::uint8_t> Properties::*, std::optional<bool> Properties::*,
                 std::optional<std::uint16_t> Properties::*,
                 std::optional<std::uint32_t> Properties::*,
                 std::optional<std::string> Properties::*, std::vector<std::uint32_t> Properties::*,
                 std::vector<std::pair<std::string, std::string>> Properties::*>;

struct Def {
  std::uint8_t id;
  Kind kind;
  std::uint16_t where;
  // A subset of the packets above, nonzero only where the field is a vector. Subscription
  // Identifier repeats in PUBLISH but not in SUBSCRIBE, where the writer refuses a second one.
  std::uint16_t repeatable_in;
  Rule rule;
  std::string_view name;
  // The writer's put() is overloaded on the member type; a new alternative that is not a
  // std::optional needs its own overload.
  Field field;
};

using P = Properties;

// The member's size sets the width written: a Receive Maximum of 10, a 16-bit field, goes out as
// 21 00 0A.
inline constexpr Def kTable[] = {
    {0x01, Kind::Byte, kInPublish | kInWill, 0, kZeroOrOne, "Payload Format Indicator",
     &P::payload_format_indicator},
    {0x02, Kind::U32, kInPublish | kInWill, 0, kAny, "Message Expiry Interval",
     &P::message_expiry_interval},
    {0x03, Kind::String, kInPublish | kInWill, 0, kAny, "Content Type", &P::content_type},
    {0x08, Kind::String, kInPublish | kInWill, 0, kAny, "Response Topic", &P::response_topic},
    {0x09, Kind::Binary, kInPublish | kInWill, 0, kAny, "Correlation Data", &P::correlation_data},
    {0x0B, Kind::VarInt, kInPublish | kInSubscribe, kInPublish, kNonZero, "Subscription Identifier",
     &P::subscription_identifiers},
    {0x11, Kind::U32, kInConnect | kInConnAck | kInDisconnect, 0, kAny, "Session Expiry Interval",
     &P::session_expiry_interval},
    {0x12, Kind::String, kInConnAck, 0, kAny, "Assigned Client Identifier",
     &P::assigned_client_identifier},
    {0x13, Kind::U16, kInConnAck, 0, kAny, "Server Keep Alive", &P::server_keep_alive},
    {0x15, Kind::String, kInConnect | kInConnAck | kInAuth, 0, kAny, "Authentication Method",
     &P::authentication_method},
    {0x16, Kind::Binary, kInConnect | kInConnAck | kInAuth, 0, kAny, "Authentication Data",
     &P::authentication_data},
    {0x17, Kind::Byte, kInConnect, 0, kZeroOrOne, "Request Problem Information",
     &P::request_problem_information},
    {0x18, Kind::U32, kInWill, 0, kAny, "Will Delay Interval", &P::will_delay_interval},
    {0x19, Kind::Byte, kInConnect, 0, kZeroOrOne, "Request Response Information",
     &P::request_response_information},
    {0x1A, Kind::String, kInConnAck, 0, kAny, "Response Information", &P::response_information},
    {0x1C, Kind::String, kInConnAck | kInDisconnect, 0, kAny, "Server Reference",
     &P::server_reference},
    {0x1F, Kind::String, kReasonCarriers, 0, kAny, "Reason String", &P::reason_string},
    {0x21, Kind::U16, kInConnect | kInConnAck, 0, kNonZero, "Receive Maximum", &P::receive_maximum},
    {0x22, Kind::U16, kInConnect | kInConnAck, 0, kAny, "Topic Alias Maximum",
     &P::topic_alias_maximum},
    {0x23, Kind::U16, kInPublish, 0, kNonZero, "Topic Alias", &P::topic_alias},
    {0x24, Kind::Byte, kInConnAck, 0, kZeroOrOne, "Maximum QoS", &P::maximum_qos},
    {0x25, Kind::Bool, kInConnAck, 0, kZeroOrOne, "Retain Available", &P::retain_available},
    {0x26, Kind::Pair, kEverywhere, kEverywhere, kAny, "User Property", &P::user_properties},
    {0x27, Kind::U32, kInConnect | kInConnAck, 0, kNonZero, "Maximum Packet Size",
     &P::maximum_packet_size},
    {0x28, Kind::Bool, kInConnAck, 0, kZeroOrOne, "Wildcard Subscription Available",
     &P::wildcard_subscription_available},
    {0x29, Kind::Bool, kInConnAck, 0, kZeroOrOne, "Subscription Identifier Available",
     &P::subscription_identifier_available},
    {0x2A, Kind::Bool, kInConnAck, 0, kZeroOrOne, "Shared Subscription Available",
     &P::shared_subscription_available},
};

// Takes 32 bits so that a larger number is compared whole: 0x101 gives null, where a cut to 8 bits
// would match 0x01.
constexpr const Def* find(std::uint32_t id) {
  for (const auto& def : kTable) {
    if (def.id == id) return &def;
  }
  return nullptr;
}

}  // namespace vireo::mqtt::property
