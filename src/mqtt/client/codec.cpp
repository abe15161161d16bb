/*
 * Decodes MQTT 5 packets and cuts the incoming byte stream into frames. Framer collects the bytes
 * given to feed(), and next() hands out one frame at a time with its body copied out of the
 * buffer. decode() checks the fixed-header flags and picks the read function for the packet type,
 * which takes the fields in wire order from a Reader and leaves property lists to
 * read_properties(). Errors are returned as CodecError values; a Reader keeps its first one, so a
 * chain of reads can be checked once at its end. read_varint() serves both framing and fields.
 */
#include "mqtt/client/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "base/utf8.hpp"
#include "mqtt/client/property_table.hpp"
#include "mqtt/client/reason.hpp"
#include "mqtt/client/wire.hpp"

namespace vireo::mqtt {

namespace {

using namespace wire;

using property::Ctx;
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

// Reads from an exact-size span; every read is bounds-checked and the first
// failure sticks.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t left() const { return data_.size() - pos_; }
  bool failed() const { return error_.has_value(); }
  // Call this after a read has failed: without a stored error there is nothing to dereference.
  const CodecError& error() const { return *error_; }

  bool u8(std::uint8_t& v) {
    if (!need(1)) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (!need(2)) return false;
    v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (!need(4)) return false;
    v = (std::uint32_t{data_[pos_]} << 24) | (std::uint32_t{data_[pos_ + 1]} << 16) |
        (std::uint32_t{data_[pos_ + 2]} << 8) | std::uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  bool varint(std::uint32_t& v) {
    if (failed()) return false;
    auto r = read_varint(data_.subspan(pos_));
    if (!r) return fail(r.error());
    // In a stream an unfinished integer means that more bytes are to come; here the packet is
    // complete, so it is an error.
    if (!r->has_value()) return fail(malformed("a variable byte integer runs past the end"));
    v = (*r)->value;
    pos_ += (*r)->length;
    return true;
  }
  bool binary(std::string& v) {
    std::uint16_t len = 0;
    // The two-byte length is consumed before the content is checked. That does no harm, because a
    // failed reader refuses all further reads.
    if (!u16(len) || !need(len)) return false;
    v.assign(reinterpret_cast<const char*>(data_.data() + pos_), len);
    pos_ += len;
    return true;
  }
  bool string(std::string& v) {
    if (!binary(v)) return false;
    if (!utf8::is_valid(v)) return fail(malformed("a string is not valid UTF-8"));
    // U+0000 is valid UTF-8, so the check above lets it through and MQTT's ban on it needs its own
    // test.
    if (v.find('\0') != std::string::npos) return fail(malformed("a string holds U+0000"));
    return true;
  }
  // Takes whatever is left, possibly nothing, and cannot fail; it does not look at an earlier
  // failure, so callers check that first.
  void rest(std::string& v) {
    v.assign(reinterpret_cast<const char*>(data_.data() + pos_), left());
    pos_ = data_.size();
  }
  // Splits off the next n bytes as a reader of their own and steps over them here. The caller must
  // have checked need(n), since subspan does not check the range.
  Reader sub(std::size_t n) {
    Reader r(data_.subspan(pos_, n));
    pos_ += n;
    return r;
  }
  bool need(std::size_t n) {
    if (failed()) return false;
    if (left() < n) return fail(malformed("a field runs past the end of the packet"));
    return true;
  }
  bool fail(CodecError e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

 private:
  // A view, not a copy: the packet bytes must outlive the reader. The values read are copied out
  // and do not depend on them.
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::optional<CodecError> error_;
};

// Puts a value read by its wire type into its field.
void store(Properties& p, const property::Field& field, std::uint8_t b, std::uint16_t w,
           std::uint32_t d, std::string s, std::string v) {
  // The type of the member picks which of the raw values is used; the others are ignored.
  // Optionals are overwritten, while the two vector cases append, so repeated properties keep
  // their order.
  auto put = [&](auto member) {
    auto& target = p.*member;
    using T = std::remove_reference_t<decltype(target)>;
    if constexpr (std::is_same_v<T, std::optional<bool>>) {
      target = b == 1;
    } else if constexpr (std::is_same_v<T, std::optional<std::uint8_t>>) {
      target = b;
    } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) {
      target = w;
    } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
      target = d;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      target = std::move(s);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
      target.push_back(d);
    } else {
      target.emplace_back(std::move(s), std::move(v));
    }
  };
  std::visit(put, field);
}

// Reads a property list: its length, then an id and a value until the length is used up. ctx is
// the bit of the packet being read, tested against the masks in the property table. Every failure
// is recorded in r, also one found by the inner reader, because callers return r.error() after a
// false result.
bool read_properties(Reader& r, PropertyBox& box, std::uint16_t ctx) {
  std::uint32_t len = 0;
  if (!r.varint(len) || !r.need(len)) return false;
  // An empty list leaves the box untouched, without calling edit().
  if (len == 0) return true;
  Properties& p = box.edit();
  Reader pr = r.sub(len);
  std::uint64_t seen = 0;
  while (pr.left() > 0) {
    std::uint32_t id = 0;
    if (!pr.varint(id)) return r.fail(pr.error());
    const property::Def* def = property::find(id);
    if (!def) return r.fail(malformed(fmt::format("unknown property 0x{:02X}", id)));
    if (!(def->where & ctx)) {
      return r.fail(protocol(fmt::format("property {} is not allowed in this packet", def->name)));
    }
    const bool repeatable = (def->repeatable_in & ctx) != 0;
    // One bit for each id seen, which works as long as the ids in the table stay below 64; the
    // highest in MQTT 5 is 0x2A. Unknown ids were turned away above, before the shift.
    const std::uint64_t bit = std::uint64_t{1} << id;
    if (!repeatable && (seen & bit)) {
      return r.fail(protocol(fmt::format("property {} appears twice", def->name)));
    }
    seen |= bit;
    // Read the value by its wire type, then check and store it.
    std::uint8_t b = 0;
    std::uint16_t w = 0;
    std::uint32_t d = 0;
    std::string s, v;
    bool ok = false;
    switch (def->kind) {
      case Kind::Byte:
      case Kind::Bool:
        ok = pr.u8(b);
        break;
      case Kind::U16:
        ok = pr.u16(w);
        break;
      case Kind::U32:
        ok = pr.u32(d);
        break;
      case Kind::VarInt:
        ok = pr.varint(d);
        break;
      case Kind::String:
        ok = pr.string(s);
        break;
      case Kind::Binary:
        ok = pr.binary(s);
        break;
      case Kind::Pair:
        ok = pr.string(s) && pr.string(v);
        break;
    }
    if (!ok) return r.fail(pr.error());
    // A property fills at most one of w and d and the other stays 0, so both are 0 exactly when
    // the value read is 0. A U16 of 5 gives w = 5 and d = 0 and passes.
    if ((def->rule & property::kNonZero) && w == 0 && d == 0) {
      return r.fail(protocol(fmt::format("property {} is 0", def->name)));
    }
    if ((def->rule & property::kZeroOrOne) && b > 1) {
      return r.fail(protocol(fmt::format("property {} is neither 0 nor 1", def->name)));
    }
    store(p, def->field, b, w, d, std::move(s), std::move(v));
  }
  return true;
}

// Every byte of the body must have been used.
template <class P>
CodecResult<Packet> finish(Reader& r, P packet) {
  // The reader's own error comes first; after a failed read the bytes left over say nothing about
  // the packet.
  if (r.failed()) return r.error();
  if (r.left() != 0) return malformed("the packet has bytes after its last field");
  return Packet(std::move(packet));
}

CodecResult<Packet> read_connect(Reader& r) {
  Connect p;
  std::string name;
  std::uint8_t version = 0, flags = 0;
  if (!r.string(name) || !r.u8(version) || !r.u8(flags) || !r.u16(p.keep_alive)) return r.error();
  if (name != "MQTT") return protocol("the protocol name is not MQTT");
  if (version != 5) return CodecError{0x84, fmt::format("protocol version {} is not 5", version)};
  if (flags & 0x01) return malformed("the reserved CONNECT flag is set");
  // Flags of 0x2E, for example, mean clean start (0x02), a will (0x04), will QoS 1 (0x2E >> 3 is
  // 5, and 5 & 3 is 1) and a retained will (0x20), with neither user name nor password.
  const bool has_will = flags & 0x04;
  const auto will_qos = static_cast<std::uint8_t>((flags >> 3) & 0x03);
  const bool will_retain = flags & 0x20;
  if (will_qos == 3) return malformed("the will QoS is 3");
  if (!has_will && (will_qos != 0 || will_retain)) return malformed("will flags without a will");
  p.clean_start = flags & 0x02;
  if (!read_properties(r, p.properties, kInConnect) || !r.string(p.client_id)) return r.error();
  // The payload fields have no tags: the flags alone say which are present, and they must be read
  // in this order: client id, will, user name, password.
  if (has_will) {
    Will will;
    will.qos = static_cast<QoS>(will_qos);
    will.retain = will_retain;
    if (!read_properties(r, will.properties, kInWill) || !r.string(will.topic) ||
        !r.binary(will.payload)) {
      return r.error();
    }
    p.will = std::move(will);
  }
  if (flags & 0x80) {
    std::string user;
    if (!r.string(user)) return r.error();
    p.username = std::move(user);
  }
  // Does not depend on the user name flag, since MQTT 5 allows a password on its own. A password
  // is binary data, so it is not checked as UTF-8.
  if (flags & 0x40) {
    std::string pass;
    if (!r.binary(pass)) return r.error();
    p.password = std::move(pass);
  }
  return finish(r, std::move(p));
}

CodecResult<Packet> read_connack(Reader& r) {
  ConnAck p;
  std::uint8_t ack = 0;
  if (!r.u8(ack) || !r.u8(p.reason_code)) return r.error();
  if (ack & 0xFE) return malformed("reserved CONNACK flags are set");
  p.session_present = ack & 0x01;
  if (!reason::allowed(reason::In::ConnAck, p.reason_code)) {
    return protocol(fmt::format("invalid CONNACK reason code 0x{:02X}", p.reason_code));
  }
  // A session can be present only on an accepted connection, which is reason code 0.
  if (p.session_present && p.reason_code != 0) return protocol("a refusal with session present");
  if (!read_properties(r, p.properties, kInConnAck)) return r.error();
  return finish(r, std::move(p));
}

CodecResult<Packet> read_publish(Reader& r, std::uint8_t flags) {
  Publish p;
  // The fixed-header flags hold DUP, two QoS bits and RETAIN. 0x0B, for example, is a duplicate
  // with QoS 1 (0x0B >> 1 is 5, and 5 & 3 is 1) that is retained.
  p.dup = flags & 0x08;
  const auto qos = static_cast<std::uint8_t>((flags >> 1) & 0x03);
  if (qos == 3) return malformed("a PUBLISH with QoS 3");
  p.qos = static_cast<QoS>(qos);
  p.retain = flags & 0x01;
  if (p.qos == QoS::AtMostOnce && p.dup) return protocol("a QoS 0 PUBLISH marked duplicate");
  if (!r.string(p.topic)) return r.error();
  if (p.topic.find_first_of("+#") != std::string::npos) {
    return protocol("a topic name holds a wildcard");
  }
  // A QoS 0 PUBLISH has no packet id on the wire; reading one would swallow the first bytes of the
  // properties.
  if (p.qos != QoS::AtMostOnce) {
    if (!r.u16(p.packet_id)) return r.error();
    if (p.packet_id == 0) return protocol("a packet id is 0");
  }
  if (!read_properties(r, p.properties, kInPublish)) return r.error();
  // An empty topic is allowed when an alias stands for it, so this test has to wait until the
  // properties are read.
  if (p.topic.empty() && !p.properties->topic_alias) return protocol("a PUBLISH without topic");
  // The payload has no length field and runs to the end of the packet. That uses up the body, so
  // finish() is not needed.
  r.rest(p.payload);
  return Packet(std::move(p));
}

template <class P>
CodecResult<Packet> read_ack(Reader& r, reason::In in) {
  P p;
  if (!r.u16(p.packet_id)) return r.error();
  if (p.packet_id == 0) return protocol("a packet id is 0");
  // The short forms are valid: a body of two bytes is just the packet id and leaves reason_code at
  // its default, and one of three bytes adds the code without a property list.
  if (r.left() > 0) {
    if (!r.u8(p.reason_code)) return r.error();
    if (!reason::allowed(in, p.reason_code)) {
      return protocol(fmt::format("invalid reason code 0x{:02X}", p.reason_code));
    }
    if (r.left() > 0 && !read_properties(r, p.properties, kInPubAcks)) return r.error();
  }
  return finish(r, std::move(p));
}

CodecResult<Packet> read_subscribe(Reader& r) {
  Subscribe p;
  if (!r.u16(p.packet_id) || !read_properties(r, p.properties, kInSubscribe)) return r.error();
  if (p.packet_id == 0) return protocol("a packet id is 0");
  if (r.left() == 0) return protocol("a SUBSCRIBE without topic filter");
  while (r.left() > 0) {
    SubscribeFilter f;
    std::uint8_t opts = 0;
    if (!r.string(f.filter) || !r.u8(opts)) return r.error();
    if (f.filter.empty()) return protocol("an empty topic filter");
    // Refuses the two reserved bits, QoS 3 and retain handling 3. Options of 0x2D pass: QoS 1,
    // no_local (0x04), retain_as_published (0x08) and retain handling 2.
    if ((opts & 0xC0) || (opts & 0x03) == 3 || ((opts >> 4) & 0x03) == 3) {
      return malformed("invalid subscription options");
    }
    f.qos = static_cast<QoS>(opts & 0x03);
    f.no_local = opts & 0x04;
    f.retain_as_published = opts & 0x08;
    f.retain_handling = static_cast<std::uint8_t>((opts >> 4) & 0x03);
    p.filters.push_back(std::move(f));
  }
  return finish(r, std::move(p));
}

template <class P>
CodecResult<Packet> read_codes_ack(Reader& r, reason::In in, std::uint16_t ctx) {
  P p;
  if (!r.u16(p.packet_id) || !read_properties(r, p.properties, ctx)) return r.error();
  if (p.packet_id == 0) return protocol("a packet id is 0");
  if (r.left() == 0) return protocol("an acknowledgement without reason code");
  while (r.left() > 0) {
    std::uint8_t c = 0;
    // The result can be ignored: the loop condition guarantees a byte, and an earlier failure has
    // already returned.
    r.u8(c);
    if (!reason::allowed(in, c)) return protocol(fmt::format("invalid reason code 0x{:02X}", c));
    p.reason_codes.push_back(c);
  }
  return finish(r, std::move(p));
}

CodecResult<Packet> read_unsubscribe(Reader& r) {
  Unsubscribe p;
  if (!r.u16(p.packet_id) || !read_properties(r, p.properties, kInUnsubscribe)) return r.error();
  if (p.packet_id == 0) return protocol("a packet id is 0");
  if (r.left() == 0) return protocol("an UNSUBSCRIBE without topic filter");
  while (r.left() > 0) {
    std::string f;
    if (!r.string(f)) return r.error();
    if (f.empty()) return protocol("an empty topic filter");
    p.filters.push_back(std::move(f));
  }
  return finish(r, std::move(p));
}

// For packets without a packet id, whose body may be empty. An empty body leaves reason_code at
// its default, and a single byte is a reason code without properties.
template <class P>
CodecResult<Packet> read_reason_only(Reader& r, reason::In in, std::uint16_t ctx) {
  P p;
  if (r.left() > 0) {
    if (!r.u8(p.reason_code)) return r.error();
    if (!reason::allowed(in, p.reason_code)) {
      return protocol(fmt::format("invalid reason code 0x{:02X}", p.reason_code));
    }
    if (r.left() > 0 && !read_properties(r, p.properties, ctx)) return r.error();
  }
  return finish(r, std::move(p));
}

}  // namespace

CodecResult<std::optional<VarInt>> read_varint(std::span<const std::uint8_t> data) {
  // Seven bits per byte, lowest group first, with the top bit set while more follow. The bytes C1
  // 02 give 65 + 2 * 128 = 321 with length 2. Four bytes reach 268435455 at most, so neither value
  // nor factor overflows.
  std::uint32_t value = 0;
  std::uint32_t factor = 1;
  for (std::size_t i = 0; i < 4; ++i) {
    // Out of data before the last byte is not an error here: the empty result lets Framer::next()
    // wait for more, while callers that hold a complete packet turn it into an error.
    if (i >= data.size()) return std::optional<VarInt>{};
    const std::uint8_t b = data[i];
    value += (b & 0x7Fu) * factor;
    if (!(b & 0x80)) {
      // The shortest form only: a last byte of 0 after the first is padding.
      if (i > 0 && b == 0) return malformed("a variable byte integer is not in its shortest form");
      return std::optional<VarInt>{VarInt{value, i + 1}};
    }
    factor *= 128;
  }
  return malformed("a variable byte integer is longer than 4 bytes");
}

CodecResult<Packet> decode(std::uint8_t first_byte, std::span<const std::uint8_t> body) {
  const std::uint8_t type = first_byte >> 4;
  const std::uint8_t flags = first_byte & 0x0F;
  Reader r(body);
  // PUBLISH goes first because its flags carry data; for the other types they are fixed and
  // checked below.
  if (type == kPublish) return read_publish(r, flags);
  // PUBREL, SUBSCRIBE and UNSUBSCRIBE require flags of 2, the rest 0. A first byte of 0x62 is type
  // 6, PUBREL, with its flags as required.
  const std::uint8_t expected =
      (type == kPubRel || type == kSubscribe || type == kUnsubscribe) ? 0x02 : 0x00;
  if (flags != expected)
    return malformed(fmt::format("invalid fixed-header flags for type {}", type));
  switch (type) {
    case kConnect:
      return read_connect(r);
    case kConnAck:
      return read_connack(r);
    case kPubAck:
      return read_ack<PubAck>(r, reason::In::PubAck);
    case kPubRec:
      return read_ack<PubRec>(r, reason::In::PubRec);
    case kPubRel:
      return read_ack<PubRel>(r, reason::In::PubRel);
    case kPubComp:
      return read_ack<PubComp>(r, reason::In::PubComp);
    case kSubscribe:
      return read_subscribe(r);
    case kSubAck:
      return read_codes_ack<SubAck>(r, reason::In::SubAck, kInSubAck);
    case kUnsubscribe:
      return read_unsubscribe(r);
    case kUnsubAck:
      return read_codes_ack<UnsubAck>(r, reason::In::UnsubAck, kInUnsubAck);
    case kPingReq:
      return finish(r, PingReq{});
    case kPingResp:
      return finish(r, PingResp{});
    case kDisconnect:
      return read_reason_only<Disconnect>(r, reason::In::Disconnect, kInDisconnect);
    case kAuth:
      return read_reason_only<Auth>(r, reason::In::Auth, kInAuth);
    // The type has four bits and 1 to 15 are handled above, so this is reached for 0.
    default:
      return malformed("packet type 0 is reserved");
  }
}

CodecResult<Packet> decode(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return malformed("an empty packet");
  auto len = read_varint(packet.subspan(1));
  if (!len) return len.error();
  if (!len->has_value()) return malformed("the remaining length runs past the end");
  const std::size_t header = 1 + (*len)->length;
  // The subtraction cannot wrap, because the length bytes were read from within the packet. C0 00,
  // a PINGREQ, has a header of 2 and a length of 0, which matches.
  if (packet.size() - header != (*len)->value) {
    return malformed("the remaining length does not match the packet");
  }
  return decode(packet[0], packet.subspan(header));
}

FrameBody::FrameBody(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
  // Short bodies are kept inside the object and need no allocation of their own; size_ tells which
  // of the two stores is in use.
  if (size_ <= kInline) {
    std::copy(bytes.begin(), bytes.end(), small_.begin());
  } else {
    large_.assign(bytes.begin(), bytes.end());
  }
}

void Framer::feed(std::span<const std::uint8_t> bytes) {
  if (start_ > 0 && start_ == buffer_.size()) reset();
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Takes the next whole packet out of the buffer, or returns an empty optional when more bytes are
// needed. An error consumes nothing, so calling again reports the same one.
CodecResult<std::optional<Frame>> Framer::next() {
  const std::span<const std::uint8_t> data(buffer_.data() + start_, buffer_.size() - start_);
  if (data.empty()) return std::optional<Frame>{};
  auto len = read_varint(data.subspan(1));
  if (!len) return len.error();
  if (!len->has_value()) return std::optional<Frame>{};
  const std::size_t header = 1 + (*len)->length;
  const std::uint64_t total = header + std::uint64_t{(*len)->value};
  // The limit counts the fixed header too and is tested before the body has arrived, so an
  // oversized packet is refused without being buffered in full. With a one-byte length of 5 the
  // total is 2 + 5 = 7.
  if (total > max_packet_size_) {
    return CodecError{reason::kPacketTooLarge,
                      fmt::format("an incoming packet of {} bytes exceeds the limit of {}", total,
                                  max_packet_size_)};
  }
  if (data.size() < total) return std::optional<Frame>{};
  Frame f;
  f.first_byte = data[0];
  // The body is copied, so a frame stays valid when the buffer is compacted or grows.
  f.body = FrameBody(data.subspan(header, total - header));
  start_ += total;
  // Compact once the consumed prefix dominates, so the buffer stays small.
  if (start_ == buffer_.size()) {
    reset();
  } else if (start_ > 4096 && start_ * 2 > buffer_.size()) {
    // Fewer bytes are moved than were consumed, which keeps the cost low. With 5000 of 9000 bytes
    // consumed the other 4000 move to the front; with 5000 of 12000 the buffer is left alone.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return std::optional<Frame>{std::move(f)};
}

std::string_view packet_name(const Packet& packet) {
  static constexpr std::string_view kNames[] = {"CONNECT",  "CONNACK",     "PUBLISH",  "PUBACK",
                                                "PUBREC",   "PUBREL",      "PUBCOMP",  "SUBSCRIBE",
                                                "SUBACK",   "UNSUBSCRIBE", "UNSUBACK", "PINGREQ",
                                                "PINGRESP", "DISCONNECT",  "AUTH"};
  // The names must stand in the same order as the alternatives of Packet, since the variant's
  // index selects them; a new packet type needs its name at the matching place.
  return kNames[packet.index()];
}

}  // namespace vireo::mqtt
