/*
 * Converts configuration and credentials between JSON text and records. For reading, each record
 * has a read_json overload that gives the reader a field table and a callback from field index to
 * member; nested records are reached through the reader, which finds the overload for the member's
 * type. For writing, write_config builds an ordered JSON tree with one to_json per section and
 * dumps it. A new field therefore needs its table entry, its case at the same index and its line
 * in to_json, or it will be lost on one of the two ways.
 */
#include "lib/config.hpp"

#include <nlohmann/json.hpp>

#include "lib/json_reader.hpp"

namespace vireo {

// Declared up front so that every record reader sees the others.
static bool read_json(json::Reader& r, MqttTopics& out);
static bool read_json(json::Reader& r, WatchdogConfig& out);
static bool read_json(json::Reader& r, Mqtt& out);
static bool read_json(json::Reader& r, Serial& out);
static bool read_json(json::Reader& r, Tcp& out);
static bool read_json(json::Reader& r, PppConfig& out);
static bool read_json(json::Reader& r, Cellular& out);
static bool read_json(json::Reader& r, Internet& out);
static bool read_json(json::Reader& r, Config& out);
static bool read_json(json::Reader& r, PartialMqtt& out);
static bool read_json(json::Reader& r, PartialConfig& out);
static bool read_json(json::Reader& r, KeyPair& out);
static bool read_json(json::Reader& r, Credentials& out);

// The index passed to the callback is the position in kFields, so table and switch must keep the
// same order: the key "subscribe" is entry 2 and lands in the default case. The order also fixes
// the array form, where values carry no keys. Reordering one side alone would still compile and
// fill the wrong members.
static bool read_json(json::Reader& r, MqttTopics& out) {
  static constexpr json::Field kFields[] = {
      {"publish_data", false}, {"publish_response", false}, {"subscribe", false}};
  return r.read_record("MqttTopics", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read(out.publish_data);
      case 1:
        return r.read(out.publish_response);
      default:
        return r.read(out.subscribe);
    }
  });
}

// Once the section is given, its three fields must be there: an empty object fails with "missing
// field `device`", the first gap in table order.
static bool read_json(json::Reader& r, WatchdogConfig& out) {
  static constexpr json::Field kFields[] = {
      {"device", true}, {"hardware_timeout_s", true}, {"event_timeout_s", true}};
  return r.read_record("WatchdogConfig", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read(out.device);
      case 1:
        return r.read(out.hardware_timeout_s);
      default:
        return r.read(out.event_timeout_s);
    }
  });
}

// Mqtt and PartialMqtt share keys and order; only what is required differs.
template <class M>
static bool read_mqtt_fields(json::Reader& r, M& out, std::string_view name, bool partial) {
  // Built on each call because the required flags depend on `partial`. An object holding only
  // "port" is accepted as partial, but as a full record it fails with "missing field `ca_path`".
  // Both record types must name their members alike for the one switch to serve them.
  const json::Field fields[] = {
      {"client_id", false},
      {"addr", false},
      {"port", false},
      {"ca_path", !partial},
      {"client_cert_path", !partial},
      {"client_key_path", !partial},
      {"device_id_path", false},
      {"credentials_url", !partial},
      {"configuration_url", !partial},
      {"topics", false},
      {"watchdog", false},
  };
  return r.read_record(name, fields, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read(out.client_id);
      case 1:
        return r.read(out.addr);
      case 2:
        return r.read(out.port);
      case 3:
        return r.read(out.ca_path);
      case 4:
        return r.read(out.client_cert_path);
      case 5:
        return r.read(out.client_key_path);
      case 6:
        return r.read(out.device_id_path);
      case 7:
        return r.read(out.credentials_url);
      case 8:
        return r.read(out.configuration_url);
      case 9:
        return r.read(out.topics);
      default:
        return r.read(out.watchdog);
    }
  });
}

// The name passed on appears only in error texts, such as "expected struct Mqtt"; it does not
// select any fields.
static bool read_json(json::Reader& r, Mqtt& out) {
  return read_mqtt_fields(r, out, "Mqtt", false);
}

static bool read_json(json::Reader& r, PartialMqtt& out) {
  return read_mqtt_fields(r, out, "PartialMqtt", true);
}

// With no required field, an empty object is a valid section and leaves the members as they were.
// The array form still needs five elements, with null for the ones left out.
static bool read_json(json::Reader& r, Serial& out) {
  static constexpr json::Field kFields[] = {{"tty_path", false},
                                            {"baud_rate", false},
                                            {"baud_rate_list", false},
                                            {"read_timeout_s", false},
                                            {"retry_delay_s", false}};
  return r.read_record("Serial", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read(out.tty_path);
      case 1:
        return r.read(out.baud_rate);
      case 2:
        return r.read(out.baud_rate_list);
      case 3:
        return r.read(out.read_timeout_s);
      default:
        return r.read(out.retry_delay_s);
    }
  });
}

// Here the address and port are required, unlike in Mqtt, where both may be missing.
static bool read_json(json::Reader& r, Tcp& out) {
  static constexpr json::Field kFields[] = {
      {"addr", true}, {"port", true}, {"read_timeout_s", false}, {"retry_delay_s", false}};
  return r.read_record("Tcp", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read(out.addr);
      case 1:
        return r.read(out.port);
      case 2:
        return r.read(out.read_timeout_s);
      default:
        return r.read(out.retry_delay_s);
    }
  });
}

static bool read_json(json::Reader& r, PppConfig& out) {
  static constexpr json::Field kFields[] = {{"fields", true}};
  // The index is ignored because a table of one entry can only yield 0. A second field would need
  // a switch here.
  return r.read_record("PppConfig", kFields, [&](std::size_t) { return r.read(out.fields); });
}

static bool read_json(json::Reader& r, Cellular& out) {
  static constexpr json::Field kFields[] = {{"ppp_config", false}};
  return r.read_record("Cellular", kFields, [&](std::size_t) { return r.read(out.ppp_config); });
}

static bool read_json(json::Reader& r, Internet& out) {
  static constexpr json::Field kFields[] = {{"cellular", false}};
  return r.read_record("Internet", kFields, [&](std::size_t) { return r.read(out.cellular); });
}

// Only "mqtt" must be present. Unknown keys are skipped, so a misspelled "seral" raises no error
// and simply leaves the serial section absent.
static bool read_json(json::Reader& r, Config& out) {
  static constexpr json::Field kFields[] = {
      {"mqtt", true}, {"serial", false}, {"tcp", false}, {"internet", false}};
  return r.read_record("Config", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read(out.mqtt);
      case 1:
        return r.read(out.serial);
      case 2:
        return r.read(out.tcp);
      default:
        return r.read(out.internet);
    }
  });
}

// Differs from Config in letting "mqtt" be absent. Of the sections, only mqtt has a partial reader
// here.
static bool read_json(json::Reader& r, PartialConfig& out) {
  static constexpr json::Field kFields[] = {
      {"mqtt", false}, {"serial", false}, {"tcp", false}, {"internet", false}};
  return r.read_record("PartialConfig", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read(out.mqtt);
      case 1:
        return r.read(out.serial);
      case 2:
        return r.read(out.tcp);
      default:
        return r.read(out.internet);
    }
  });
}

// The JSON keys are in camel case while the members are not, so the table is the only link between
// the two spellings.
static bool read_json(json::Reader& r, KeyPair& out) {
  static constexpr json::Field kFields[] = {{"publicKey", true}, {"privateKey", true}};
  return r.read_record("KeyPair", kFields, [&](std::size_t i) {
    return i == 0 ? r.read(out.public_key) : r.read(out.private_key);
  });
}

// Every key is required, and the check runs in table order at the closing brace: if both "thingId"
// and "keyPair" are missing, the error names "thingId". Further keys in the document are skipped.
static bool read_json(json::Reader& r, Credentials& out) {
  static constexpr json::Field kFields[] = {
      {"thingArn", true},       {"thingId", true},        {"serialNumber", true},
      {"thingName", true},      {"certificateArn", true}, {"certificateId", true},
      {"certificatePem", true}, {"keyPair", true},
  };
  return r.read_record("Credentials", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read(out.thing_arn);
      case 1:
        return r.read(out.thing_id);
      case 2:
        return r.read(out.serial_number);
      case 3:
        return r.read(out.thing_name);
      case 4:
        return r.read(out.certificate_arn);
      case 5:
        return r.read(out.certificate_id);
      case 6:
        return r.read(out.certificate_pem);
      default:
        return r.read(out.key_pair);
    }
  });
}

// The result is either a complete record or an error text with its position; a record filled
// halfway before a fault is dropped. Text after the closing brace is a fault too, unless it is
// white space.
Result<Config, std::string> parse_config(std::string_view text) {
  return json::parse<Config>(text);
}

Result<PartialConfig, std::string> parse_partial_config(std::string_view text) {
  return json::parse<PartialConfig>(text);
}

Result<Credentials, std::string> parse_credentials(std::string_view text) {
  return json::parse<Credentials>(text);
}

namespace {

using Json = nlohmann::ordered_json;

// An absent value leaves its key out instead of writing null. The reader takes both as absent, so
// the record reads back the same and the output stays short.
template <class T>
void put(Json& obj, const char* key, const std::optional<T>& value) {
  if (value) obj[key] = *value;
}

Json to_json(const MqttTopics& t) {
  // Starting from object() matters when no field is set: a default Json is null, which would read
  // back as an absent section, while an empty object reads back as a present one. The other
  // writers start the same way for this reason.
  Json j = Json::object();
  put(j, "publish_data", t.publish_data);
  put(j, "publish_response", t.publish_response);
  put(j, "subscribe", t.subscribe);
  return j;
}

Json to_json(const WatchdogConfig& w) {
  Json j = Json::object();
  j["device"] = w.device;
  j["hardware_timeout_s"] = w.hardware_timeout_s;
  j["event_timeout_s"] = w.event_timeout_s;
  return j;
}

Json to_json(const Mqtt& m) {
  Json j = Json::object();
  put(j, "client_id", m.client_id);
  put(j, "addr", m.addr);
  put(j, "port", m.port);
  // Keys that the reader requires are written without a check, even when the text is empty, since
  // leaving one out would make the output unreadable to parse_config.
  j["ca_path"] = m.ca_path;
  j["client_cert_path"] = m.client_cert_path;
  j["client_key_path"] = m.client_key_path;
  put(j, "device_id_path", m.device_id_path);
  j["credentials_url"] = m.credentials_url;
  j["configuration_url"] = m.configuration_url;
  // Nested records are converted by an explicit call, because put assigns the value directly and
  // these one-argument to_json functions are not the two-argument hook the JSON library looks for.
  if (m.topics) j["topics"] = to_json(*m.topics);
  if (m.watchdog) j["watchdog"] = to_json(*m.watchdog);
  return j;
}

Json to_json(const Serial& s) {
  Json j = Json::object();
  put(j, "tty_path", s.tty_path);
  put(j, "baud_rate", s.baud_rate);
  if (s.baud_rate_list) {
    // Starting as an array keeps an empty list as [], distinct from an absent one, whose key is
    // left out.
    Json list = Json::array();
    for (std::uint32_t rate : *s.baud_rate_list)
      list.push_back(rate);
    j["baud_rate_list"] = std::move(list);
  }
  put(j, "read_timeout_s", s.read_timeout_s);
  put(j, "retry_delay_s", s.retry_delay_s);
  return j;
}

Json to_json(const Tcp& t) {
  Json j = Json::object();
  j["addr"] = t.addr;
  j["port"] = t.port;
  put(j, "read_timeout_s", t.read_timeout_s);
  put(j, "retry_delay_s", t.retry_delay_s);
  return j;
}

Json to_json(const Internet& i) {
  Json j = Json::object();
  // Each level is written only if present, so a cellular section without a ppp_config becomes an
  // empty object and not a missing key.
  if (i.cellular) {
    Json cellular = Json::object();
    if (i.cellular->ppp_config) {
      Json fields = Json::object();
      // The keys come out in the map's own iteration order, so unlike the fixed keys around them
      // their order must not be relied on.
      for (const auto& [key, value] : i.cellular->ppp_config->fields)
        fields[key] = value;
      Json ppp = Json::object();
      ppp["fields"] = std::move(fields);
      cellular["ppp_config"] = std::move(ppp);
    }
    j["cellular"] = std::move(cellular);
  }
  return j;
}

}  // namespace

// The ordered JSON type keeps keys in the order they are inserted, so the order of the statements
// here and in the to_json functions is the order in the output. Absent sections are left out, and
// the text is indented by two spaces with no line feed at its end.
std::string write_config(const Config& config) {
  Json j = Json::object();
  j["mqtt"] = to_json(config.mqtt);
  if (config.serial) j["serial"] = to_json(*config.serial);
  if (config.tcp) j["tcp"] = to_json(*config.tcp);
  if (config.internet) j["internet"] = to_json(*config.internet);
  // Texts set in memory may hold broken UTF-8; replacing it keeps writing
  // infallible instead of throwing.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vireo
