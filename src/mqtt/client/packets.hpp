#pragma once

// MQTT 5 control packets as plain values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mqtt/client/topic.hpp"

namespace vireo::mqtt {

enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

// Every MQTT 5 property; a packet may carry only those the standard allows it.
struct Properties {
  std::optional<std::uint32_t> session_expiry_interval;
  std::optional<std::uint16_t> receive_maximum;
  std::optional<std::uint32_t> maximum_packet_size;
  std::optional<std::uint16_t> topic_alias_maximum;
  std::optional<std::uint16_t> topic_alias;
  std::optional<std::uint16_t> server_keep_alive;
  std::optional<std::string> assigned_client_identifier;
  std::optional<std::string> reason_string;
  std::optional<std::uint8_t> maximum_qos;
  std::optional<bool> retain_available;
  std::optional<std::uint8_t> payload_format_indicator;
  std::optional<std::uint32_t> message_expiry_interval;
  std::optional<std::string> content_type;
  std::optional<std::string> response_topic;
  std::optional<std::string> correlation_data;
  std::vector<std::uint32_t> subscription_identifiers;
  std::vector<std::pair<std::string, std::string>> user_properties;
  std::optional<std::string> authentication_method;
  std::optional<std::string> authentication_data;
  std::optional<std::uint8_t> request_problem_information;
  std::optional<std::uint32_t> will_delay_interval;
  std::optional<std::uint8_t> request_response_information;
  std::optional<std::string> response_information;
  std::optional<std::string> server_reference;
  std::optional<bool> wildcard_subscription_available;
  std::optional<bool> subscription_identifier_available;
  std::optional<bool> shared_subscription_available;
  friend bool operator==(const Properties&, const Properties&) = default;
};

// A packet's properties, kept out of line. Most packets carry none, and a
// packet is moved several times between the wire and its handler: empty, the
// box is one null pointer to move and nothing to destroy. Reading an empty box
// gives the empty set; edit() makes room for values.
class PropertyBox {
 public:
  PropertyBox() = default;
  PropertyBox(Properties p);  // NOLINT: packets are built from a Properties value
  PropertyBox(const PropertyBox& other);
  PropertyBox(PropertyBox&&) noexcept = default;
  PropertyBox& operator=(const PropertyBox& other);
  PropertyBox& operator=(PropertyBox&&) noexcept = default;
  ~PropertyBox() = default;

  const Properties& operator*() const { return p_ ? *p_ : none(); }
  const Properties* operator->() const { return &**this; }
  Properties& edit();
  // No property set (an allocated but empty set counts as empty).
  bool empty() const;

  friend bool operator==(const PropertyBox& a, const PropertyBox& b) { return *a == *b; }

 private:
  static const Properties& none();
  std::unique_ptr<Properties> p_;
};

struct Will {
  std::string topic;
  std::string payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  PropertyBox properties;
  friend bool operator==(const Will&, const Will&) = default;
};

struct Connect {
  std::string client_id;
  std::uint16_t keep_alive = 0;
  bool clean_start = true;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<Will> will;
  PropertyBox properties;
  friend bool operator==(const Connect&, const Connect&) = default;
};

struct ConnAck {
  bool session_present = false;
  std::uint8_t reason_code = 0;
  PropertyBox properties;
  friend bool operator==(const ConnAck&, const ConnAck&) = default;
};

struct Publish {
  bool dup = false;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  std::string topic;
  std::uint16_t packet_id = 0;  // 0 for QoS 0
  PropertyBox properties;
  std::string payload;  // raw bytes
  friend bool operator==(const Publish&, const Publish&) = default;
};

// A publication of ours: its topic was checked when the Topic was made, so
// the writer trusts it, and it carries no properties. Decoded publications
// are Publish.
struct OutgoingPublish {
  Topic topic;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;  // 0 for QoS 0
  std::string payload;
};

// The same publication as the decoder would give it.
Publish as_publish(const OutgoingPublish& p);

// PUBACK, PUBREC, PUBREL, PUBCOMP share one shape.
struct PubAck {
  std::uint16_t packet_id = 0;
  std::uint8_t reason_code = 0;
  PropertyBox properties;
  friend bool operator==(const PubAck&, const PubAck&) = default;
};
struct PubRec : PubAck {};
struct PubRel : PubAck {};
struct PubComp : PubAck {};

struct SubscribeFilter {
  std::string filter;
  QoS qos = QoS::AtMostOnce;
  bool no_local = false;
  bool retain_as_published = false;
  std::uint8_t retain_handling = 0;
  friend bool operator==(const SubscribeFilter&, const SubscribeFilter&) = default;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  PropertyBox properties;
  std::vector<SubscribeFilter> filters;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct SubAck {
  std::uint16_t packet_id = 0;
  PropertyBox properties;
  std::vector<std::uint8_t> reason_codes;
  friend bool operator==(const SubAck&, const SubAck&) = default;
};

struct Unsubscribe {
  std::uint16_t packet_id = 0;
  PropertyBox properties;
  std::vector<std::string> filters;
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};

struct UnsubAck {
  std::uint16_t packet_id = 0;
  PropertyBox properties;
  std::vector<std::uint8_t> reason_codes;
  friend bool operator==(const UnsubAck&, const UnsubAck&) = default;
};

struct PingReq {
  friend bool operator==(const PingReq&, const PingReq&) = default;
};
struct PingResp {
  friend bool operator==(const PingResp&, const PingResp&) = default;
};

struct Disconnect {
  std::uint8_t reason_code = 0;
  PropertyBox properties;
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

struct Auth {
  std::uint8_t reason_code = 0;
  PropertyBox properties;
  friend bool operator==(const Auth&, const Auth&) = default;
};

using Packet = std::variant<Connect, ConnAck, Publish, PubAck, PubRec, PubRel, PubComp, Subscribe,
                            SubAck, Unsubscribe, UnsubAck, PingReq, PingResp, Disconnect, Auth>;

}  // namespace vireo::mqtt
