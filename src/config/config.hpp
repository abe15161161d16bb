#pragma once

// The configuration document: records, reading (strict, with positioned
// error texts) and the fixed written form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace vireo {

struct MqttTopics {
  std::optional<std::string> publish_data;
  std::optional<std::string> publish_response;
  std::optional<std::string> subscribe;
  friend bool operator==(const MqttTopics&, const MqttTopics&) = default;
};

struct WatchdogConfig {
  std::string device;
  std::uint64_t hardware_timeout_s = 0;
  std::uint64_t event_timeout_s = 0;
  friend bool operator==(const WatchdogConfig&, const WatchdogConfig&) = default;
};

struct Mqtt {
  std::optional<std::string> client_id;
  std::optional<std::string> addr;
  std::optional<std::uint16_t> port;
  std::string ca_path;
  std::string client_cert_path;
  std::string client_key_path;
  std::optional<std::string> device_id_path;
  std::string credentials_url;
  std::string configuration_url;
  std::optional<MqttTopics> topics;
  std::optional<WatchdogConfig> watchdog;
  friend bool operator==(const Mqtt&, const Mqtt&) = default;
};

struct Serial {
  std::optional<std::string> tty_path;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::vector<std::uint32_t>> baud_rate_list;
  std::optional<std::uint64_t> read_timeout_s;
  std::optional<std::uint64_t> retry_delay_s;
  friend bool operator==(const Serial&, const Serial&) = default;
};

struct Tcp {
  std::string addr;
  std::uint16_t port = 0;
  std::optional<std::uint64_t> read_timeout_s;
  std::optional<std::uint64_t> retry_delay_s;
  friend bool operator==(const Tcp&, const Tcp&) = default;
};

struct PppConfig {
  std::unordered_map<std::string, std::string> fields;
  friend bool operator==(const PppConfig&, const PppConfig&) = default;
};

struct Cellular {
  std::optional<PppConfig> ppp_config;
  friend bool operator==(const Cellular&, const Cellular&) = default;
};

struct Internet {
  std::optional<Cellular> cellular;
  friend bool operator==(const Internet&, const Internet&) = default;
};

// Store and forward: where lines wait while the broker cannot take them.
struct Spool {
  std::string path;
  std::optional<std::uint64_t> max_bytes;
  friend bool operator==(const Spool&, const Spool&) = default;
};

struct Config {
  Mqtt mqtt;
  std::optional<Serial> serial;
  std::optional<Tcp> tcp;
  std::optional<Internet> internet;
  std::optional<Spool> spool;
  friend bool operator==(const Config&, const Config&) = default;
};

// What the configuration service sends: every Mqtt field optional.
struct PartialMqtt {
  std::optional<std::string> client_id;
  std::optional<std::string> addr;
  std::optional<std::uint16_t> port;
  std::optional<std::string> ca_path;
  std::optional<std::string> client_cert_path;
  std::optional<std::string> client_key_path;
  std::optional<std::string> device_id_path;
  std::optional<std::string> credentials_url;
  std::optional<std::string> configuration_url;
  std::optional<MqttTopics> topics;
  std::optional<WatchdogConfig> watchdog;
  friend bool operator==(const PartialMqtt&, const PartialMqtt&) = default;
};

struct PartialConfig {
  std::optional<PartialMqtt> mqtt;
  std::optional<Serial> serial;
  std::optional<Tcp> tcp;
  std::optional<Internet> internet;
  std::optional<Spool> spool;  // read, never taken over: the spool is the device's own
  friend bool operator==(const PartialConfig&, const PartialConfig&) = default;
};

struct KeyPair {
  std::string public_key;   // "publicKey"
  std::string private_key;  // "privateKey"
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// The credentials service's answer.
struct Credentials {
  std::string thing_arn;        // "thingArn"
  std::string thing_id;         // "thingId"
  std::string serial_number;    // "serialNumber"
  std::string thing_name;       // "thingName"
  std::string certificate_arn;  // "certificateArn"
  std::string certificate_id;   // "certificateId"
  std::string certificate_pem;  // "certificatePem"
  KeyPair key_pair;             // "keyPair"
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Errors are the reader's text ending in " at line L column C".
Result<Config, std::string> parse_config(std::string_view text);
Result<PartialConfig, std::string> parse_partial_config(std::string_view text);
Result<Credentials, std::string> parse_credentials(std::string_view text);

// Takes over what the configuration service sent, as each record's table
// says: from `mqtt` the broker address and port and the two service URLs;
// `serial` and `tcp` taken whole when there is none, else member by member
// (a sent empty address or port 0 changes nothing); `internet` whole.
void merge_config(Config& config, const PartialConfig& partial);

// The written form: two-space indent, field order, absent fields left out,
// no final line break.
std::string write_config(const Config& config);

}  // namespace vireo
