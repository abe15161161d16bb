// Packets to bytes. Each packet's layout is written once, as a function
// template over a writer, and run twice: a Measure pass finds the size (and
// why the packet cannot go, if it cannot), then an Emit pass writes into the
// output buffer, grown once to that size. Nothing is moved or copied after.

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <type_traits>

#include "base/utf8.hpp"
#include "mqtt/client/codec.hpp"
#include "mqtt/client/property_table.hpp"
#include "mqtt/client/reason.hpp"
#include "mqtt/client/wire.hpp"

namespace vireo::mqtt {

namespace {

using namespace wire;
using property::kInAuth;
using property::kInConnAck;
using property::kInConnect;
using property::Kind;
using property::kInDisconnect;
using property::kInPubAcks;
using property::kInPublish;
using property::kInSubAck;
using property::kInSubscribe;
using property::kInUnsubAck;
using property::kInUnsubscribe;
using property::kInWill;

// Why `v` cannot be an MQTT string; null when it can.
const char* string_fault(std::string_view v) {
  if (!utf8::is_valid(v)) return "a string is not valid UTF-8";
  if (v.find('\0') != std::string_view::npos) return "a string holds U+0000";
  if (v.size() > 0xFFFF) return "a field is longer than 65535 bytes";
  return nullptr;
}

// Writes the varint at `at` (room for 4 bytes); returns its length.
std::size_t write_varint(std::uint8_t* at, std::uint32_t value) {
  std::size_t n = 0;
  do {
    auto byte = static_cast<std::uint8_t>(value % 128);
    value /= 128;
    if (value > 0) byte |= 0x80;
    at[n++] = byte;
  } while (value > 0);
  return n;
}

// A field of known length whose bytes do not matter (sizes only).
struct Blank {
  std::size_t size;
};

// A packet has two property lists at most (CONNECT and its will).
constexpr std::size_t kMaxPropertyLists = 2;

// The first pass: sizes and faults, no bytes.
class Measure {
 public:
  std::size_t size = 0;
  std::optional<CodecError> error;
  std::array<std::uint32_t, kMaxPropertyLists> property_lengths{};
  std::size_t property_lists = 0;

  void u8(std::uint8_t) { size += 1; }
  void u16(std::uint16_t) { size += 2; }
  void u32(std::uint32_t) { size += 4; }
  void varint(std::uint32_t v) {
    if (v > kMaxVarInt) return fail("a variable byte integer is above 268435455");
    size += varint_size(v);
  }
  void binary(std::string_view v) {
    if (v.size() > 0xFFFF) return fail("a field is longer than 65535 bytes");
    size += 2 + v.size();
  }
  void binary(Blank v) { size += 2 + v.size; }
  void string(std::string_view v) {
    if (const char* fault = string_fault(v)) return fail(fault);
    binary(v);
  }
  void raw(std::string_view v) { size += v.size(); }
  void raw(Blank v) { size += v.size; }

  // A property list: its length, then what `write` writes. A fault inside
  // counts after those the list itself has (a property where it may not be).
  template <class Write>
  void properties(Write&& write) {
    const std::size_t start = size;
    std::optional<CodecError> inner;
    in_list_ = &inner;
    write();
    in_list_ = nullptr;
    if (inner) fail_now(std::move(inner->text));
    const std::size_t length = size - start;
    if (length > kMaxVarInt) return fail_now("a variable byte integer is above 268435455");
    if (property_lists < kMaxPropertyLists)
      property_lengths[property_lists++] = static_cast<std::uint32_t>(length);
    size += varint_size(static_cast<std::uint32_t>(length));
  }

  // A fault of a value; inside a property list it counts when the list ends.
  void fail(std::string text) {
    auto& slot = in_list_ ? *in_list_ : error;
    if (!slot) slot = protocol(std::move(text));
  }
  // A fault of the packet's shape, counted at once.
  void fail_now(std::string text) {
    if (!error) error = protocol(std::move(text));
  }

 private:
  std::optional<CodecError>* in_list_ = nullptr;
};

// The second pass: the bytes, into room the first pass measured. Faults
// were found by the first pass.
class Emit {
 public:
  Emit(std::uint8_t* at, const Measure& measured) : at_(at), lengths_(measured.property_lengths) {}

  void u8(std::uint8_t v) { *at_++ = v; }
  void u16(std::uint16_t v) {
    *at_++ = static_cast<std::uint8_t>(v >> 8);
    *at_++ = static_cast<std::uint8_t>(v);
  }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      *at_++ = static_cast<std::uint8_t>(v >> shift);
  }
  void varint(std::uint32_t v) { at_ += write_varint(at_, v); }
  void binary(std::string_view v) {
    u16(static_cast<std::uint16_t>(v.size()));
    raw(v);
  }
  void string(std::string_view v) { binary(v); }
  void raw(std::string_view v) {
    if (v.empty()) return;
    std::memcpy(at_, v.data(), v.size());
    at_ += v.size();
  }
  template <class Write>
  void properties(Write&& write) {
    varint(lengths_[next_list_++]);
    write();
  }
  void fail(const char*) {}
  void fail_now(const char*) {}
  void fail(const std::string&) {}
  void fail_now(const std::string&) {}

  const std::uint8_t* at() const { return at_; }

 private:
  std::uint8_t* at_;
  std::array<std::uint32_t, kMaxPropertyLists> lengths_;
  std::size_t next_list_ = 0;
};

// ------------------------------------------------------------ properties

bool allowed(auto& w, const property::Def& def, std::uint16_t ctx) {
  if (def.where & ctx) return true;
  w.fail_now(fmt::format("property {} is not allowed in this packet", def.name));
  return false;
}

template <class W, class T>
void put(W& w, const property::Def& def, std::uint16_t ctx, const std::optional<T>& v) {
  if (!v || !allowed(w, def, ctx)) return;
  w.u8(def.id);
  if constexpr (std::is_same_v<T, std::string>) {
    if (def.kind == Kind::Binary) {
      w.binary(*v);
    } else {
      w.string(*v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.u8(*v ? 1 : 0);
  } else if constexpr (sizeof(T) == 1) {
    w.u8(*v);
  } else if constexpr (sizeof(T) == 2) {
    w.u16(*v);
  } else {
    w.u32(*v);
  }
}

// Subscription identifiers.
template <class W>
void put(W& w, const property::Def& def, std::uint16_t ctx, const std::vector<std::uint32_t>& ids) {
  if (ctx == kInSubscribe && ids.size() > 1) {
    w.fail_now("SUBSCRIBE carries one subscription identifier at most");
  }
  for (auto id : ids) {
    if (!allowed(w, def, ctx)) return;
    if (id == 0) return w.fail_now("a subscription identifier is 0");
    w.u8(def.id);
    w.varint(id);
  }
}

// User properties.
template <class W>
void put(W& w, const property::Def& def, std::uint16_t ctx,
         const std::vector<std::pair<std::string, std::string>>& kvs) {
  for (const auto& kv : kvs) {
    if (!allowed(w, def, ctx)) return;
    w.u8(def.id);
    w.string(kv.first);
    w.string(kv.second);
  }
}

template <class W>
void write_properties(W& w, const PropertyBox& box, std::uint16_t ctx) {
  // Most packets carry none: their length is a single zero.
  if (box.empty()) return w.u8(0);
  const Properties& p = *box;
  w.properties([&] {
    for (const auto& def : property::kTable) {
      auto field = [&](auto member) { put(w, def, ctx, p.*member); };
      std::visit(field, def.field);
    }
  });
}

// ------------------------------------------------------------ packets
// write_body(w, packet) writes what follows the fixed header and returns
// the packet's first byte.

std::uint8_t qos_bits(QoS q) {
  return static_cast<std::uint8_t>(q);
}

template <class W>
std::uint8_t write_body(W& w, const Connect& p) {
  w.binary("MQTT");
  w.u8(5);
  std::uint8_t flags = 0;
  if (p.username) flags |= 0x80;
  if (p.password) flags |= 0x40;
  if (p.will) {
    flags |= 0x04;
    flags |= static_cast<std::uint8_t>(qos_bits(p.will->qos) << 3);
    if (p.will->retain) flags |= 0x20;
  }
  if (p.clean_start) flags |= 0x02;
  w.u8(flags);
  w.u16(p.keep_alive);
  write_properties(w, p.properties, kInConnect);
  w.string(p.client_id);
  if (p.will) {
    write_properties(w, p.will->properties, kInWill);
    w.string(p.will->topic);
    w.binary(p.will->payload);
  }
  if (p.username) w.string(*p.username);
  if (p.password) w.binary(*p.password);
  return kConnect << 4;
}

template <class W>
std::uint8_t write_body(W& w, const ConnAck& p) {
  w.u8(p.session_present ? 1 : 0);
  if (!reason::allowed(reason::In::ConnAck, p.reason_code)) {
    w.fail_now("invalid CONNACK reason code");
  }
  w.u8(p.reason_code);
  write_properties(w, p.properties, kInConnAck);
  return kConnAck << 4;
}

// Why the fixed fields of a PUBLISH cannot go on the wire; null when they can.
const char* publish_fault(QoS qos, bool dup, std::uint16_t packet_id) {
  if (qos > QoS::ExactlyOnce) return "invalid QoS";
  if (qos == QoS::AtMostOnce && dup) return "a QoS 0 PUBLISH cannot be a duplicate";
  if (qos != QoS::AtMostOnce && packet_id == 0) return "a QoS 1 or 2 PUBLISH needs a packet id";
  return nullptr;
}

// Why the topic name of a decoded-form PUBLISH cannot go on the wire.
const char* topic_fault(const Publish& p) {
  // Two searches for one character each; find_first_of("+#") would search
  // "+#" once per character of the topic.
  if (p.topic.find('+') != std::string::npos || p.topic.find('#') != std::string::npos)
    return "a topic name holds a wildcard";
  if (p.topic.empty() && !p.properties->topic_alias) return "a PUBLISH needs a topic name";
  return string_fault(p.topic);
}

std::uint8_t publish_first_byte(QoS qos, bool dup, bool retain) {
  std::uint8_t first = kPublish << 4;
  if (dup) first |= 0x08;
  first |= static_cast<std::uint8_t>(qos_bits(qos) << 1);
  if (retain) first |= 0x01;
  return first;
}

const PropertyBox& no_properties() {
  static const PropertyBox kNone;
  return kNone;
}

// The one PUBLISH layout, whoever's publication it is (and for sizes alone).
template <class W, class Text>
void publish_fields(W& w, const Text& topic, QoS qos, std::uint16_t packet_id,
                    const PropertyBox& properties, const Text& payload) {
  w.binary(topic);
  if (qos != QoS::AtMostOnce) w.u16(packet_id);
  write_properties(w, properties, kInPublish);
  w.raw(payload);
}

template <class W>
std::uint8_t write_body(W& w, const Publish& p) {
  if (const char* fault = publish_fault(p.qos, p.dup, p.packet_id)) w.fail_now(fault);
  if (const char* fault = topic_fault(p)) w.fail_now(fault);
  publish_fields(w, std::string_view(p.topic), p.qos, p.packet_id, p.properties,
                 std::string_view(p.payload));
  return publish_first_byte(p.qos, p.dup, p.retain);
}

// Ours: the topic was checked when it became a Topic.
template <class W>
std::uint8_t write_body(W& w, const OutgoingPublish& p) {
  if (const char* fault = publish_fault(p.qos, p.dup, p.packet_id)) w.fail_now(fault);
  publish_fields(w, std::string_view(p.topic.name()), p.qos, p.packet_id, no_properties(),
                 std::string_view(p.payload));
  return publish_first_byte(p.qos, p.dup, p.retain);
}

template <class W>
void write_ack(W& w, const PubAck& p, reason::In in) {
  if (p.packet_id == 0) w.fail_now("a packet id is 0");
  if (!reason::allowed(in, p.reason_code)) w.fail_now("invalid reason code");
  w.u16(p.packet_id);
  // The short forms: reason and properties may be left out when unused.
  const bool props = !p.properties.empty();
  if (p.reason_code == 0 && !props) return;
  w.u8(p.reason_code);
  if (props) write_properties(w, p.properties, kInPubAcks);
}

template <class W>
std::uint8_t write_body(W& w, const PubAck& p) {
  write_ack(w, p, reason::In::PubAck);
  return kPubAck << 4;
}
template <class W>
std::uint8_t write_body(W& w, const PubRec& p) {
  write_ack(w, p, reason::In::PubRec);
  return kPubRec << 4;
}
template <class W>
std::uint8_t write_body(W& w, const PubRel& p) {
  write_ack(w, p, reason::In::PubRel);
  return (kPubRel << 4) | 0x02;
}
template <class W>
std::uint8_t write_body(W& w, const PubComp& p) {
  write_ack(w, p, reason::In::PubComp);
  return kPubComp << 4;
}

template <class W>
std::uint8_t write_body(W& w, const Subscribe& p) {
  if (p.packet_id == 0) w.fail_now("a packet id is 0");
  if (p.filters.empty()) w.fail_now("a SUBSCRIBE needs a topic filter");
  w.u16(p.packet_id);
  write_properties(w, p.properties, kInSubscribe);
  for (const auto& f : p.filters) {
    if (f.filter.empty()) w.fail_now("a topic filter is empty");
    if (f.qos > QoS::ExactlyOnce || f.retain_handling > 2) {
      w.fail_now("invalid subscription options");
    }
    w.string(f.filter);
    std::uint8_t opts = qos_bits(f.qos);
    if (f.no_local) opts |= 0x04;
    if (f.retain_as_published) opts |= 0x08;
    opts |= static_cast<std::uint8_t>(f.retain_handling << 4);
    w.u8(opts);
  }
  return (kSubscribe << 4) | 0x02;
}

template <class W>
void write_codes(W& w, const std::vector<std::uint8_t>& codes, reason::In in) {
  if (codes.empty()) w.fail_now("an acknowledgement needs a reason code");
  for (auto c : codes) {
    if (!reason::allowed(in, c)) w.fail_now("invalid reason code");
    w.u8(c);
  }
}

template <class W>
std::uint8_t write_body(W& w, const SubAck& p) {
  if (p.packet_id == 0) w.fail_now("a packet id is 0");
  w.u16(p.packet_id);
  write_properties(w, p.properties, kInSubAck);
  write_codes(w, p.reason_codes, reason::In::SubAck);
  return kSubAck << 4;
}

template <class W>
std::uint8_t write_body(W& w, const Unsubscribe& p) {
  if (p.packet_id == 0) w.fail_now("a packet id is 0");
  if (p.filters.empty()) w.fail_now("an UNSUBSCRIBE needs a topic filter");
  w.u16(p.packet_id);
  write_properties(w, p.properties, kInUnsubscribe);
  for (const auto& f : p.filters) {
    if (f.empty()) w.fail_now("a topic filter is empty");
    w.string(f);
  }
  return (kUnsubscribe << 4) | 0x02;
}

template <class W>
std::uint8_t write_body(W& w, const UnsubAck& p) {
  if (p.packet_id == 0) w.fail_now("a packet id is 0");
  w.u16(p.packet_id);
  write_properties(w, p.properties, kInUnsubAck);
  write_codes(w, p.reason_codes, reason::In::UnsubAck);
  return kUnsubAck << 4;
}

template <class W>
std::uint8_t write_body(W&, const PingReq&) {
  return kPingReq << 4;
}
template <class W>
std::uint8_t write_body(W&, const PingResp&) {
  return kPingResp << 4;
}

template <class W, class P>
void write_reason_only(W& w, const P& p, reason::In in, std::uint16_t ctx) {
  if (!reason::allowed(in, p.reason_code)) w.fail_now("invalid reason code");
  const bool props = !p.properties.empty();
  if (p.reason_code == 0 && !props) return;
  w.u8(p.reason_code);
  if (props) write_properties(w, p.properties, ctx);
}

template <class W>
std::uint8_t write_body(W& w, const Disconnect& p) {
  write_reason_only(w, p, reason::In::Disconnect, kInDisconnect);
  return kDisconnect << 4;
}
template <class W>
std::uint8_t write_body(W& w, const Auth& p) {
  write_reason_only(w, p, reason::In::Auth, kInAuth);
  return kAuth << 4;
}

// Measures `packet`, then writes it after what `out` holds; on failure
// `out` is left as it was.
template <class P>
CodecResult<void> write_packet(const P& packet, Bytes& out) {
  Measure measure;
  const std::uint8_t first = write_body(measure, packet);
  if (measure.error) return std::move(*measure.error);
  if (measure.size > kMaxVarInt) return protocol("the packet is larger than MQTT allows");
  const auto remaining = static_cast<std::uint32_t>(measure.size);
  const std::size_t start = out.size();
  out.resize(start + 1 + varint_size(remaining) + remaining);
  Emit emit(out.data() + start, measure);
  emit.u8(first);
  emit.varint(remaining);
  write_body(emit, packet);
  return {};
}

// The wire size of a packet whose remaining length is `rest`; one above
// what MQTT allows counts its length field as 5 bytes.
std::size_t packet_size(std::size_t rest) {
  const std::size_t length_size =
      rest > kMaxVarInt ? 5 : varint_size(static_cast<std::uint32_t>(rest));
  return 1 + length_size + rest;
}

}  // namespace

std::size_t varint_size(std::uint32_t value) {
  if (value < 128) return 1;
  if (value < 16'384) return 2;
  if (value < 2'097'152) return 3;
  return 4;
}

void put_varint(Bytes& out, std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes{};
  const std::size_t n = write_varint(bytes.data(), value);
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

std::size_t publish_packet_size(std::size_t topic_size, QoS qos, std::size_t payload_size) {
  Measure measure;
  publish_fields(measure, Blank{topic_size}, qos, 1, no_properties(), Blank{payload_size});
  return packet_size(measure.size);
}

CodecResult<std::size_t> publish_size(const OutgoingPublish& packet) {
  // The layout alone: its identifier and flags are settled when it is sent.
  Measure measure;
  publish_fields(measure, std::string_view(packet.topic.name()), packet.qos, 1, no_properties(),
                 std::string_view(packet.payload));
  if (measure.size > kMaxVarInt) return protocol("the packet is larger than MQTT allows");
  return packet_size(measure.size);
}

CodecResult<void> encode_to(const Packet& packet, Bytes& out) {
  return std::visit([&](const auto& p) { return write_packet(p, out); }, packet);
}

CodecResult<void> encode_to(const OutgoingPublish& packet, Bytes& out) {
  return write_packet(packet, out);
}

CodecResult<Bytes> encode(const Packet& packet) {
  Bytes out;
  auto done = encode_to(packet, out);
  if (!done) return std::move(done).error();
  return out;
}

}  // namespace vireo::mqtt
