/*
 * Looks up MQTT 5 reason codes in one constant table and decides which codes a given packet may
 * carry. name() and text() both go through find() and differ only in the column they return and in
 * the fallback for a code without an entry. allowed() does not consult the table but holds its own
 * code list per packet, so a new code has to be added in both places. Nothing here changes state,
 * and the returned views point at string literals, so they stay valid for the whole run.
 */
#include "mqtt/client/reason.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace vireo::mqtt::reason {

namespace {

struct Entry {
  std::uint8_t code;
  std::string_view name;
  std::string_view text;
};

// Each code has one entry, so a number that MQTT words differently per packet gets a single
// wording: 0x00 reads "Success" even in a SUBACK, where it grants QoS 0. Lookup does not depend on
// the ascending order.
constexpr std::array kEntries = {
    Entry{0x00, "Success", "Success"},
    Entry{0x01, "GrantedQoS1", "Granted QoS 1"},
    Entry{0x02, "GrantedQoS2", "Granted QoS 2"},
    Entry{0x04, "DisconnectWithWillMessage", "Disconnect with Will Message"},
    Entry{0x10, "NoMatchingSubscribers", "No matching subscribers"},
    Entry{0x11, "NoSubscriptionExisted", "No subscription existed"},
    Entry{0x18, "ContinueAuthentication", "Continue authentication"},
    Entry{0x19, "ReAuthenticate", "Re-authenticate"},
    Entry{0x80, "UnspecifiedError", "Unspecified error"},
    Entry{0x81, "MalformedPacket", "Malformed Packet"},
    Entry{0x82, "ProtocolError", "Protocol Error"},
    Entry{0x83, "ImplementationSpecificError", "Implementation specific error"},
    Entry{0x84, "UnsupportedProtocolVersion", "Unsupported Protocol Version"},
    Entry{0x85, "ClientIdentifierNotValid", "Client Identifier not valid"},
    Entry{0x86, "BadUserNameOrPassword", "Bad User Name or Password"},
    Entry{0x87, "NotAuthorized", "Not authorized"},
    Entry{0x88, "ServerUnavailable", "Server unavailable"},
    Entry{0x89, "ServerBusy", "Server busy"},
    Entry{0x8A, "Banned", "Banned"},
    Entry{0x8B, "ServerShuttingDown", "Server shutting down"},
    Entry{0x8C, "BadAuthenticationMethod", "Bad authentication method"},
    Entry{0x8D, "KeepAliveTimeout", "Keep Alive timeout"},
    Entry{0x8E, "SessionTakenOver", "Session taken over"},
    Entry{0x8F, "TopicFilterInvalid", "Topic Filter invalid"},
    Entry{0x90, "TopicNameInvalid", "Topic Name invalid"},
    Entry{0x91, "PacketIdentifierInUse", "Packet Identifier in use"},
    Entry{0x92, "PacketIdentifierNotFound", "Packet Identifier not found"},
    Entry{0x93, "ReceiveMaximumExceeded", "Receive Maximum exceeded"},
    Entry{0x94, "TopicAliasInvalid", "Topic Alias invalid"},
    Entry{0x95, "PacketTooLarge", "Packet too large"},
    Entry{0x96, "MessageRateTooHigh", "Message rate too high"},
    Entry{0x97, "QuotaExceeded", "Quota exceeded"},
    Entry{0x98, "AdministrativeAction", "Administrative action"},
    Entry{0x99, "PayloadFormatInvalid", "Payload format invalid"},
    Entry{0x9A, "RetainNotSupported", "Retain not supported"},
    Entry{0x9B, "QoSNotSupported", "QoS not supported"},
    Entry{0x9C, "UseAnotherServer", "Use another server"},
    Entry{0x9D, "ServerMoved", "Server moved"},
    Entry{0x9E, "SharedSubscriptionsNotSupported", "Shared Subscriptions not supported"},
    Entry{0x9F, "ConnectionRateExceeded", "Connection rate exceeded"},
    Entry{0xA0, "MaximumConnectTime", "Maximum connect time"},
    Entry{0xA1, "SubscriptionIdentifiersNotSupported", "Subscription Identifiers not supported"},
    Entry{0xA2, "WildcardSubscriptionsNotSupported", "Wildcard Subscriptions not supported"},
};

// A linear scan. The result points into the static table, or is null for a code without an entry,
// such as 0x03, so callers must test it before use.
const Entry* find(std::uint8_t code) {
  const auto* it = std::find_if(kEntries.begin(), kEntries.end(),
                                [code](const Entry& e) { return e.code == code; });
  return it == kEntries.end() ? nullptr : &*it;
}

bool one_of(std::uint8_t code, std::initializer_list<std::uint8_t> set) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

}  // namespace

std::string_view name(std::uint8_t code) {
  const Entry* e = find(code);
  return e ? e->name : "Unknown";
}

std::string_view text(std::uint8_t code) {
  const Entry* e = find(code);
  return e ? e->text : "Unknown reason";
}

// The answer depends on the pair: 0x92 is accepted in a PUBREL but rejected in a PUBACK, although
// the table knows it either way.
bool allowed(In packet, std::uint8_t code) {
  switch (packet) {
    case In::ConnAck:
      return one_of(code, {0x00, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
                           0x8A, 0x8C, 0x90, 0x95, 0x97, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9F});
    case In::PubAck:
    case In::PubRec:
      return one_of(code, {0x00, 0x10, 0x80, 0x83, 0x87, 0x90, 0x91, 0x97, 0x99});
    case In::PubRel:
    case In::PubComp:
      return code == 0x00 || code == 0x92;
    case In::SubAck:
      return one_of(code, {0x00, 0x01, 0x02, 0x80, 0x83, 0x87, 0x8F, 0x91, 0x97, 0x9E, 0xA1, 0xA2});
    case In::UnsubAck:
      // 0x11 lies below 0x80 and so reports no failure: unsubscribing from a filter that was not
      // subscribed is not an error.
      return one_of(code, {0x00, 0x11, 0x80, 0x83, 0x87, 0x8F, 0x91});
    case In::Disconnect:
      return one_of(code, {0x00, 0x04, 0x80, 0x81, 0x82, 0x83, 0x87, 0x89, 0x8B, 0x8D,
                           0x8E, 0x8F, 0x90, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
                           0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2});
    case In::Auth:
      return code == 0x00 || code == 0x18 || code == 0x19;
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return false;
}

}  // namespace vireo::mqtt::reason
