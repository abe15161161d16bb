/*
 * Reads, merges and writes the agent's configuration, and reads credentials, all driven by one
 * table of members per record. Parsing hands a record's table to the JSON reader, writing walks
 * the same table to build the output, and merging uses it to choose what happens to each member. A
 * partial configuration has no table of its own: it is read and merged through the full record's
 * entries, each of which also points to the partial member. A new member therefore needs an entry
 * in its record's table, or it is neither read, merged nor written.
 */
#include "config/config.hpp"

#include <nlohmann/json.hpp>

#include <tuple>
#include <type_traits>

#include "config/json_reader.hpp"

namespace vireo {

namespace {

// What a merge does with a member the configuration service sent.
enum class Merge {
  Keep,       // ignored
  Take,       // replaces the local value when sent
  Fieldwise,  // a record: taken whole when there is none, else merged by its own table
};

// One member of a record: its key, where it lives, where the partial form
// the configuration service sends keeps it, and what a merge does with it.
template <Merge M, class R, class T, class P, class U>
struct Entry {
  // Part of the type rather than a stored value, so that merge_fields can choose its branch at
  // compile time.
  static constexpr Merge merge = M;
  std::string_view key;
  T R::*member;
  U P::*partial;
};

// A member whose partial form is the record itself.
template <class R, class T>
constexpr auto field(std::string_view key, T R::*member) {
  // Both pointers name the same member, so merging such a record reads from another object of the
  // same type.
  return Entry<Merge::Take, R, T, R, T>{key, member, member};
}

// For records with a separate partial type; the merge rule must be spelled out here, as it cannot
// be deduced.
template <Merge M, class R, class T, class P, class U>
constexpr auto field(std::string_view key, T R::*member, U P::*partial) {
  return Entry<M, R, T, P, U>{key, member, partial};
}

// Each record's table, in the order of the written form and of the array form.
template <class R>
struct Record;

template <>
struct Record<MqttTopics> {
  static constexpr std::string_view name = "MqttTopics";
  static constexpr std::tuple fields{
      field("publish_data", &MqttTopics::publish_data),
      field("publish_response", &MqttTopics::publish_response),
      field("subscribe", &MqttTopics::subscribe),
  };
};

template <>
struct Record<WatchdogConfig> {
  static constexpr std::string_view name = "WatchdogConfig";
  static constexpr std::tuple fields{
      field("device", &WatchdogConfig::device),
      field("hardware_timeout_s", &WatchdogConfig::hardware_timeout_s),
      field("event_timeout_s", &WatchdogConfig::event_timeout_s),
  };
};

template <>
struct Record<Mqtt> {
  static constexpr std::string_view name = "Mqtt";
  static constexpr std::string_view partial_name = "PartialMqtt";
  using P = PartialMqtt;
  // Kept members are still read from the partial form, so they are accepted as input but leave the
  // local value alone. Only the address, port and the two URLs can be changed from outside.
  static constexpr std::tuple fields{
      field<Merge::Keep>("client_id", &Mqtt::client_id, &P::client_id),
      field<Merge::Take>("addr", &Mqtt::addr, &P::addr),
      field<Merge::Take>("port", &Mqtt::port, &P::port),
      field<Merge::Keep>("ca_path", &Mqtt::ca_path, &P::ca_path),
      field<Merge::Keep>("client_cert_path", &Mqtt::client_cert_path, &P::client_cert_path),
      field<Merge::Keep>("client_key_path", &Mqtt::client_key_path, &P::client_key_path),
      field<Merge::Keep>("device_id_path", &Mqtt::device_id_path, &P::device_id_path),
      field<Merge::Take>("credentials_url", &Mqtt::credentials_url, &P::credentials_url),
      field<Merge::Take>("configuration_url", &Mqtt::configuration_url, &P::configuration_url),
      field<Merge::Keep>("topics", &Mqtt::topics, &P::topics),
      field<Merge::Keep>("watchdog", &Mqtt::watchdog, &P::watchdog),
  };
};

template <>
struct Record<Serial> {
  static constexpr std::string_view name = "Serial";
  // Without a rule each member defaults to Take, which matters when the enclosing configuration
  // merges this section field by field.
  static constexpr std::tuple fields{
      field("tty_path", &Serial::tty_path),
      field("baud_rate", &Serial::baud_rate),
      field("baud_rate_list", &Serial::baud_rate_list),
      field("read_timeout_s", &Serial::read_timeout_s),
      field("retry_delay_s", &Serial::retry_delay_s),
  };
};

template <>
struct Record<Tcp> {
  static constexpr std::string_view name = "Tcp";
  static constexpr std::tuple fields{
      field("addr", &Tcp::addr),
      field("port", &Tcp::port),
      field("read_timeout_s", &Tcp::read_timeout_s),
      field("retry_delay_s", &Tcp::retry_delay_s),
  };
};

template <>
struct Record<Spool> {
  static constexpr std::string_view name = "Spool";
  static constexpr std::tuple fields{
      field("path", &Spool::path),
      field("max_bytes", &Spool::max_bytes),
  };
};

template <>
struct Record<PppConfig> {
  static constexpr std::string_view name = "PppConfig";
  static constexpr std::tuple fields{field("fields", &PppConfig::fields)};
};

template <>
struct Record<Cellular> {
  static constexpr std::string_view name = "Cellular";
  static constexpr std::tuple fields{field("ppp_config", &Cellular::ppp_config)};
};

template <>
struct Record<Internet> {
  static constexpr std::string_view name = "Internet";
  static constexpr std::tuple fields{field("cellular", &Internet::cellular)};
};

template <>
struct Record<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::string_view partial_name = "PartialConfig";
  using P = PartialConfig;
  // The first three sections merge member by member, internet is replaced as a whole when sent,
  // and the local spool settings are never touched.
  static constexpr std::tuple fields{
      field<Merge::Fieldwise>("mqtt", &Config::mqtt, &P::mqtt),
      field<Merge::Fieldwise>("serial", &Config::serial, &P::serial),
      field<Merge::Fieldwise>("tcp", &Config::tcp, &P::tcp),
      field<Merge::Take>("internet", &Config::internet, &P::internet),
      field<Merge::Keep>("spool", &Config::spool, &P::spool),
  };
};

template <>
struct Record<KeyPair> {
  static constexpr std::string_view name = "KeyPair";
  static constexpr std::tuple fields{
      field("publicKey", &KeyPair::public_key),
      field("privateKey", &KeyPair::private_key),
  };
};

template <>
struct Record<Credentials> {
  static constexpr std::string_view name = "Credentials";
  static constexpr std::tuple fields{
      field("thingArn", &Credentials::thing_arn),
      field("thingId", &Credentials::thing_id),
      field("serialNumber", &Credentials::serial_number),
      field("thingName", &Credentials::thing_name),
      field("certificateArn", &Credentials::certificate_arn),
      field("certificateId", &Credentials::certificate_id),
      field("certificatePem", &Credentials::certificate_pem),
      field("keyPair", &Credentials::key_pair),
  };
};

// The partial forms, read through the full record's table.
template <class P>
struct PartialOf;
template <>
struct PartialOf<PartialMqtt> {
  using type = Mqtt;
};
template <>
struct PartialOf<PartialConfig> {
  using type = Config;
};

// True only for types with a Record specialization. The primary template is declared but not
// defined, so naming its fields fails for everything else.
template <class R>
concept Described = requires {
  Record<R>::fields;
};

// Keeps the two read_json templates apart: a partial type has no Record of its own, and a full
// record has no PartialOf.
template <class P>
concept DescribedPartial = Described<typename PartialOf<P>::type>;

}  // namespace

// Outside the unnamed namespace, so that the reader finds them by ADL.
template <Described R>
static bool read_json(json::Reader& r, R& out) {
  return r.read_members(Record<R>::name, Record<R>::fields, out);
}

template <DescribedPartial P>
static bool read_json(json::Reader& r, P& out) {
  using R = typename PartialOf<P>::type;
  // The same keys and order as the full record, but the projection sends each value to the partial
  // member, and the reader is given the partial type's name.
  return r.read_members(
      Record<R>::partial_name,
      Record<R>::fields, [&](const auto& f) -> auto& { return out.*f.partial; });
}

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

// Declared ahead because put and to_json call each other, and argument-dependent lookup would not
// find it for plain types such as int or std::string.
template <class T>
Json to_json(const T& value);

template <class T>
void put(Json& obj, std::string_view key, const T& value) {
  obj[std::string(key)] = to_json(value);
}

// Absent members are left out.
template <class T>
void put(Json& obj, std::string_view key, const std::optional<T>& value) {
  // Unwraps and calls the overload above. An empty optional writes no key at all, not a null.
  if (value) put(obj, key, *value);
}

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <class T>
Json to_json(const T& value) {
  if constexpr (Described<T>) {
    Json j = Json::object();
    // The fold over the comma operator runs left to right and ordered_json keeps insertion order,
    // so the output follows the table.
    std::apply([&](const auto&... f) { (put(j, f.key, value.*f.member), ...); }, Record<T>::fields);
    return j;
  } else if constexpr (kIsVector<T>) {
    Json list = Json::array();
    for (const auto& item : value)
      list.push_back(to_json(item));
    return list;
  } else if constexpr (std::is_same_v<T, std::unordered_map<std::string, std::string>>) {
    Json map = Json::object();
    // An unordered_map has no fixed iteration order, so the order of these keys is not guaranteed,
    // unlike that of record members.
    for (const auto& [key, item] : value)
      map[key] = item;
    return map;
  } else {
    // Numbers, strings and other types the library converts by itself end up here.
    return Json(value);
  }
}

// Taking a member over from the partial form.
template <class T>
void take(std::optional<T>& target, const std::optional<T>& value) {
  // Chosen over the last overload when both sides are optional, as it is the more specialized. An
  // empty source leaves the target as it was, so a merge cannot clear a member.
  if (value) target = value;
}

template <class T>
void take(T& target, const std::optional<T>& value) {
  if (value) target = *value;
}

// A required member of a section that exists: empty text or 0 means "not sent".
template <class T>
void take(T& target, const T& value) {
  // With a plain number, a source of 0 leaves a local 9600 in place, while 115200 replaces it. A
  // value therefore cannot be set back to 0 or to empty text by a merge.
  if (value != T{}) target = value;
}

// Declared ahead because records nest: merge_record calls it, and it calls merge_record for
// fieldwise members.
template <class R, class P>
void merge_fields(R& target, const P& source);

// For a section that always exists locally, such as mqtt, whose partial form is a type of its own.
template <class R, class P>
void merge_record(R& target, const std::optional<P>& source) {
  if (source) merge_fields(target, *source);
}

// For a section that may be missing on both sides and has the same type in both.
template <class R>
void merge_record(std::optional<R>& target, const std::optional<R>& source) {
  if (!source) return;
  // With nothing local to fall back on, the section is copied as sent, including zeros and empty
  // texts that a member-by-member merge would skip.
  if (!target) {
    target = source;
  } else {
    merge_fields(*target, *source);
  }
}

template <class R, class P>
void merge_fields(R& target, const P& source) {
  // The table comes from the target's type, and each entry supplies both the target member and its
  // counterpart in the source.
  std::apply(
      [&](const auto&... f) {
        const auto one = [&](const auto& entry) {
          // Taken from the entry's type, because the entry is a function parameter and its value
          // is no constant expression.
          constexpr Merge merge = std::remove_cvref_t<decltype(entry)>::merge;
          // Keep matches neither branch, so no code runs for such a member.
          if constexpr (merge == Merge::Take) {
            take(target.*entry.member, source.*entry.partial);
          } else if constexpr (merge == Merge::Fieldwise) {
            merge_record(target.*entry.member, source.*entry.partial);
          }
        };
        (one(f), ...);
      },
      Record<R>::fields);
}

}  // namespace

void merge_config(Config& config, const PartialConfig& partial) {
  // Changes config in place, member by member, and reports nothing about what changed.
  merge_fields(config, partial);
}

std::string write_config(const Config& config) {
  const Json j = to_json(config);
  // Texts set in memory may hold broken UTF-8; replacing it keeps writing
  // infallible instead of throwing.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vireo
