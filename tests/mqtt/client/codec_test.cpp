/*
 * Holds the MQTT 5 codec to fixed byte layouts, to round trips and to refusals with the right
 * reason code. Sample packets come from goldens() and every_packet_type(); tests encode them,
 * decode the result and compare whole packets, so both directions must agree field by field.
 * Decoder input goes through Exact, which turns an over-read into a sanitizer report. The framer
 * tests join the golden packets into one stream, cut it at different places and drain the framer
 * after each feed. Tests share no state, since the helpers build their data anew on each call.
 */
#include "mqtt/client/codec.hpp"
#include "mqtt/client/property_table.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace vireo::mqtt {
namespace {

// A heap copy of exactly these bytes, so a read past the end trips ASan.
class Exact {
 public:
  explicit Exact(std::span<const std::uint8_t> bytes)
      : data_(std::make_unique<std::uint8_t[]>(bytes.size())), size_(bytes.size()) {
    // An empty span may have a null data pointer, which memcpy must not be given even for a length
    // of zero.
    if (size_) std::memcpy(data_.get(), bytes.data(), size_);
  }
  // The view is good only while this object lives. A temporary Exact inside a call's arguments
  // lasts until the full expression ends, long enough for the call but not for a result that kept
  // the view.
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

// The copy is freed on return, so the packet must own its strings. One that pointed into the input
// would be read after free by the comparisons in the callers.
CodecResult<Packet> decode_exact(const Bytes& whole) {
  return decode(Exact(whole).span());
}

// ------------------------------------------------------------ golden bytes

struct Golden {
  const char* name;
  Packet packet;
  // The whole packet with its fixed header, compared with the encoder's output and also fed to the
  // decoder.
  Bytes bytes;
};

// The remaining length counts what follows it: 6 for the name, 1 version, 1 flags, 2 keep alive, 1
// property length, 5 property bytes and 6 for the client identifier, 22 in all. The packet is thus
// 24 bytes.
Bytes connect_golden() {
  return {
      0x10,                               // CONNECT
      22,                                 // remaining length
      0x00, 0x04, 'M',  'Q',  'T',  'T',  // protocol name
      0x05,                               // protocol version 5
      0x02,                               // connect flags: clean start only
      0x00, 0x32,                         // keep alive 50 s
      0x05,                               // property length
      0x27, 0x00, 0x00, 0x28, 0x00,       // Maximum Packet Size 10240
      0x00, 0x04, 'd',  'e',  'v',  '1',  // client identifier
  };
}

std::vector<Golden> goldens() {
  Connect connect;
  connect.client_id = "dev1";
  connect.keep_alive = 50;
  connect.clean_start = true;
  connect.properties.edit().maximum_packet_size = 10240;

  ConnAck connack;
  connack.properties.edit().receive_maximum = 20;
  // Set after receive_maximum, yet expected first on the wire (0x13 before 0x21). The order of
  // properties is the encoder's own and does not follow the assignments.
  connack.properties.edit().server_keep_alive = 30;

  Publish qos1;
  qos1.qos = QoS::AtLeastOnce;
  qos1.topic = "a/b";
  qos1.packet_id = 10;
  qos1.payload = "hi";

  Publish retained;
  retained.retain = true;
  retained.topic = "t";
  // The explicit length keeps the leading NUL; built from a plain C string, the payload would be
  // empty.
  retained.payload = std::string("\0\n", 2);

  Disconnect bye;
  bye.reason_code = 0x8B;
  bye.properties.edit().reason_string = "bye";

  // The framer tests encode these in this order and expect them back in it. An entry added here
  // must also fit their 10240-byte limit.
  return {
      {"CONNECT as the agent sends it", connect, connect_golden()},
      {"CONNACK with limits",
       connack,
       {
           0x20,              // CONNACK
           0x09,              // remaining length
           0x00,              // acknowledge flags: no session present
           0x00,              // reason: Success
           0x06,              // property length
           0x13, 0x00, 0x1E,  // Server Keep Alive 30
           0x21, 0x00, 0x14,  // Receive Maximum 20
       }},
      {"PUBLISH QoS 1",
       qos1,
       {
           0x32,                       // PUBLISH, QoS 1
           0x0A,                       // remaining length
           0x00, 0x03, 'a', '/', 'b',  // topic name
           0x00, 0x0A,                 // packet identifier 10
           0x00,                       // property length
           'h', 'i',                   // payload
       }},
      {"PUBLISH QoS 0 retained, binary payload",
       retained,
       {
           0x31,             // PUBLISH, QoS 0, RETAIN
           0x06,             // remaining length
           0x00, 0x01, 't',  // topic name
           0x00,             // property length
           0x00, '\n',       // payload
       }},
      {"PUBACK short form",
       PubAck{10, 0, {}},
       {
           0x40,        // PUBACK
           0x02,        // remaining length
           0x00, 0x0A,  // packet identifier 10
       }},
      {"PUBACK with a reason",
       PubAck{10, 0x10, {}},
       {
           0x40,        // PUBACK
           0x03,        // remaining length
           0x00, 0x0A,  // packet identifier 10
           0x10,        // reason: No matching subscribers
       }},
      {"PUBREL",
       PubRel{{5, 0, {}}},
       {
           0x62,        // PUBREL, reserved flags 0010
           0x02,        // remaining length
           0x00, 0x05,  // packet identifier 5
       }},
      {"SUBSCRIBE",
       Subscribe{1, {}, {SubscribeFilter{"cmd/#", QoS::AtMostOnce, false, false, 0}}},
       {
           0x82,                                 // SUBSCRIBE, reserved flags 0010
           0x0B,                                 // remaining length
           0x00, 0x01,                           // packet identifier 1
           0x00,                                 // property length
           0x00, 0x05, 'c', 'm', 'd', '/', '#',  // topic filter
           0x00,                                 // options: QoS 0, retain handling 0
       }},
      {"SUBACK",
       SubAck{1, {}, {0x00}},
       {
           0x90,        // SUBACK
           0x04,        // remaining length
           0x00, 0x01,  // packet identifier 1
           0x00,        // property length
           0x00,        // reason: Granted QoS 0
       }},
      {"PINGREQ", PingReq{}, {0xC0, 0x00}},
      {"PINGRESP", PingResp{}, {0xD0, 0x00}},
      {"DISCONNECT short form", Disconnect{}, {0xE0, 0x00}},
      {"DISCONNECT with reason string",
       bye,
       {
           0xE0,                             // DISCONNECT
           0x08,                             // remaining length
           0x8B,                             // reason: Server shutting down
           0x06,                             // property length
           0x1F, 0x00, 0x03, 'b', 'y', 'e',  // Reason String "bye"
       }},
  };
}

// Encoder and decoder are each compared with the written-out bytes, not just with each other, so a
// mistake made the same way in both still shows.
TEST(CodecGolden, EncodesAndDecodesTheStandardsLayouts) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    auto encoded = encode(g.packet);
    ASSERT_TRUE(encoded.ok()) << encoded.error().text;
    EXPECT_EQ(*encoded, g.bytes);
    auto decoded = decode_exact(g.bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    EXPECT_EQ(*decoded, g.packet);
  }
}

// Decoding only. The first form could not be a golden, because the encoder writes a PUBACK with
// reason 0 and no properties as the bare packet identifier, and the bytes would not match.
TEST(CodecGolden, DecodesTheLongFormsOfAcknowledgements) {
  // A PUBACK with reason 0 spelled out and an empty property list.
  auto puback = decode_exact({0x40, 0x04, 0x00, 0x07, 0x00, 0x00});
  ASSERT_TRUE(puback.ok());
  EXPECT_EQ(*puback, Packet(PubAck{7, 0, {}}));
  // A DISCONNECT with only its reason.
  auto disconnect = decode_exact({0xE0, 0x01, 0x8E});
  ASSERT_TRUE(disconnect.ok());
  EXPECT_EQ(std::get<Disconnect>(*disconnect).reason_code, 0x8E);
  // An AUTH of length 0 means Success.
  auto auth = decode_exact({0xF0, 0x00});
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(*auth, Packet(Auth{}));
}

// ------------------------------------------------------------ round trips

std::vector<Packet> every_packet_type() {
  Properties rich;
  // The same key twice: user properties are an ordered list, so both pairs must come back, in this
  // order.
  rich.user_properties = {{"k", "v"}, {"k", "w"}};
  rich.reason_string = "why";
  Properties users_only;  // UNSUBSCRIBE carries no reason string
  users_only.user_properties = rich.user_properties;

  Connect connect;
  // The last letter is outside ASCII and takes more than one byte in UTF-8, so a length prefix
  // that counted characters would come out too small.
  connect.client_id = "client-é";
  connect.keep_alive = 65535;
  connect.clean_start = false;
  connect.username = "user";
  // A password is binary data on the wire. The NUL in the middle shows that it is carried by
  // length, not cut at a terminator.
  connect.password = std::string("p\0ss", 4);
  connect.properties.edit().session_expiry_interval = 3600;
  connect.properties.edit().receive_maximum = 5;
  connect.properties.edit().topic_alias_maximum = 3;
  // Zero, but present. The encoder has to ask whether the property is set, not whether its value
  // is nonzero, or this one would vanish; the properties set to false in the CONNACK below test
  // the same.
  connect.properties.edit().request_problem_information = 0;
  connect.properties.edit().authentication_method = "m";
  connect.properties.edit().authentication_data = std::string("\x01\x02", 2);
  Will will;
  will.topic = "last/words";
  will.payload = "gone";
  will.qos = QoS::ExactlyOnce;
  will.retain = true;
  // The will has a property list of its own, separate from the one in CONNECT, so the two must not
  // be mixed up on the way back.
  will.properties.edit().will_delay_interval = 10;
  will.properties.edit().content_type = "text/plain";
  connect.will = will;

  ConnAck connack;
  connack.session_present = true;
  connack.properties.edit().assigned_client_identifier = "auto-1";
  connack.properties.edit().maximum_qos = 1;
  connack.properties.edit().retain_available = false;
  connack.properties.edit().maximum_packet_size = 1 << 20;
  connack.properties.edit().topic_alias_maximum = 10;
  connack.properties.edit().wildcard_subscription_available = true;
  connack.properties.edit().subscription_identifier_available = false;
  connack.properties.edit().shared_subscription_available = true;
  connack.properties.edit().response_information = "resp/";
  connack.properties.edit().server_reference = "other:8883";

  Publish publish;
  // Allowed because the QoS is above 0; a duplicate mark at QoS 0 is refused.
  publish.dup = true;
  publish.qos = QoS::ExactlyOnce;
  // An empty topic is valid only with the topic alias set below. Without the alias the packet
  // would be refused.
  publish.topic = "";
  publish.packet_id = 65535;
  publish.properties.edit().topic_alias = 4;
  publish.properties.edit().payload_format_indicator = 1;
  publish.properties.edit().message_expiry_interval = 60;
  publish.properties.edit().response_topic = "reply/here";
  // Neither valid UTF-8 nor free of NULs: correlation data is binary and must not go through the
  // string checks.
  publish.properties.edit().correlation_data = std::string("\xff\x00", 2);
  // The smallest identifier and the largest a variable byte integer can hold, one byte and four
  // bytes long. This property may appear more than once in a PUBLISH.
  publish.properties.edit().subscription_identifiers = {1, 268435455};
  // Long enough to push the remaining length past 127, so it needs two bytes.
  publish.payload = std::string(300, 'x');

  Subscribe subscribe{9, {}, {}};
  subscribe.properties.edit().subscription_identifiers = {77};
  // The two filters differ in each option, so bits that were swapped or carried over from one
  // filter to the next would break the comparison.
  subscribe.filters = {{"a/+/c", QoS::AtLeastOnce, true, true, 2},
                       {"#", QoS::ExactlyOnce, false, false, 1}};

  return {
      connect,
      connack,
      publish,
      PubAck{1, 0x97, rich},
      PubRec{{2, 0x80, rich}},
      PubRel{{3, 0x92, rich}},
      PubComp{{4, 0x92, {}}},
      subscribe,
      SubAck{9, rich, {0x00, 0x01, 0x02, 0x80, 0xA2}},
      Unsubscribe{10, users_only, {"a/+/c", "#"}},
      UnsubAck{10, rich, {0x00, 0x11}},
      PingReq{},
      PingResp{},
      Disconnect{0x8E, rich},
      Auth{0x18,
           [] {
             Properties p;
             p.authentication_method = "SCRAM";
             p.authentication_data = "abc";
             return p;
           }()},
  };
}

TEST(CodecRoundTrip, EveryPacketTypeSurvivesEncodeAndDecode) {
  const auto packets = every_packet_type();
  // Fails when a packet type joins the variant without a sample here. It compares counts only, so
  // the list must hold exactly one packet of each type.
  ASSERT_EQ(packets.size(), std::variant_size_v<Packet>);
  for (const auto& p : packets) {
    SCOPED_TRACE(std::string(packet_name(p)));
    auto bytes = encode(p);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text;
    auto back = decode_exact(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().text;
    // Variant equality covers the packet type as well as its fields, so a packet decoded as a
    // similar type, such as PUBREC for PUBACK, fails too.
    EXPECT_EQ(*back, p);
  }
}

// Packets appended to one buffer (how the client batches its writes) are
// the packets one after another; a refused one leaves the buffer alone.
TEST(CodecRoundTrip, EncodingIntoOneBufferAppends) {
  Bytes all;
  Bytes expected;
  for (const auto& p : every_packet_type()) {
    auto one = encode(p);
    ASSERT_TRUE(one.ok());
    // The reference is built from separate encodings, so encode_to is measured against encode and
    // not against itself.
    expected.insert(expected.end(), one->begin(), one->end());
    ASSERT_TRUE(encode_to(p, all).ok());
  }
  EXPECT_EQ(all, expected);
  Publish refused;
  // A wildcard belongs in a filter, not in a topic name, so this is refused while the buffer
  // already holds the earlier packets.
  refused.topic = "a/+";
  EXPECT_FALSE(encode_to(refused, all).ok());
  EXPECT_EQ(all, expected);
  Publish big;  // a remaining length of three bytes
  big.topic = "t";
  // Topic field 3, property length 1 and payload 20000 make a remaining length of 20004, above the
  // 16383 that two bytes can hold.
  big.payload = std::string(20000, 'x');
  ASSERT_TRUE(encode_to(big, all).ok());
  auto back =
      decode_exact(Bytes(all.begin() + static_cast<std::ptrdiff_t>(expected.size()), all.end()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Packet(big));
}

TEST(CodecRoundTrip, EveryTruncatedBodyIsRefusedOrSelfConsistent) {
  // Each parser on every shorter exact-size body: ASan sees any over-read.
  // Whatever still parses must be a packet that encodes to those bytes.
  for (const auto& p : every_packet_type()) {
    SCOPED_TRACE(std::string(packet_name(p)));
    const auto bytes = encode(p).value();
    // The first value() opens the result, the second the optional inside it, which would be empty
    // had the length been incomplete. Byte 0 is skipped because it holds type and flags.
    const auto len = read_varint(std::span(bytes).subspan(1)).value().value();
    const std::size_t header = 1 + len.length;
    std::size_t refused = 0;
    for (std::size_t n = 0; n < len.value; ++n) {
      const Bytes body(bytes.begin() + static_cast<std::ptrdiff_t>(header),
                       bytes.begin() + static_cast<std::ptrdiff_t>(header + n));
      // This overload takes the first byte and the body apart, with no remaining length to
      // contradict the cut. The shortened body therefore reaches the packet's own parser instead
      // of being refused for its length.
      auto r = decode(bytes[0], Exact(body).span());
      if (!r) {
        ++refused;
        continue;
      }
      auto again = encode(*r);
      ASSERT_TRUE(again.ok());
      // Skips the new fixed header to compare bodies alone. Its length field encodes n, not the
      // original length, so it can be shorter: a 310-byte body needs two length bytes, a 100-byte
      // prefix of it only one.
      EXPECT_EQ(Bytes(again->begin() + 1 +
                          static_cast<std::ptrdiff_t>(varint_size(static_cast<std::uint32_t>(n))),
                      again->end()),
                body)
          << "prefix " << n;
    }
    // A packet with an empty body has no shorter prefix to try. A PUBLISH payload runs to the end
    // of the body, so a cut inside it simply yields a shorter payload that parses.
    if (len.value > 0 && !std::holds_alternative<Publish>(p)) {
      EXPECT_GT(refused, 0u);
    }
  }
}

// ------------------------------------------------------------ variable byte integers

TEST(CodecVarInt, BoundariesEncodeAndDecode) {
  const struct {
    std::uint32_t value;
    // Seven bits a byte, lowest group first, with the top bit set while more follow. 128 has low
    // bits 0 and one 128 above them, hence 0x80, 0x01.
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16'383, {0xFF, 0x7F}},
      {16'384, {0x80, 0x80, 0x01}},
      {2'097'151, {0xFF, 0xFF, 0x7F}},
      {2'097'152, {0x80, 0x80, 0x80, 0x01}},
      {268'435'455, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    put_varint(out, c.value);
    EXPECT_EQ(out, c.bytes);
    // Sizes are reckoned without writing anything, so this must agree with what put_varint really
    // appends.
    EXPECT_EQ(varint_size(c.value), c.bytes.size());
    auto r = read_varint(Exact(c.bytes).span());
    ASSERT_TRUE(r.ok());
    // read_varint has three outcomes: an error for a malformed number, success without a value
    // when bytes are still missing, and success with the value and its length.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->value, c.value);
    EXPECT_EQ((*r)->length, c.bytes.size());
    // Every proper prefix just needs more bytes.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      // Starts with no bytes at all, which also counts as incomplete and not as an error. The
      // framer depends on that difference when a header arrives in pieces.
      auto partial = read_varint(
          Exact(Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n))).span());
      ASSERT_TRUE(partial.ok());
      EXPECT_FALSE(partial->has_value());
    }
  }
}

// One of our publications is written in place, header first: the same bytes
// as the general encoder gives the decoded form, at the size the session
// reckons with.
TEST(CodecSize, PublishSizeMatchesTheEncodingAcrossLengthBoundaries) {
  const Topic topic = Topic::make("a/b").value();
  // Payloads that put the remaining length on each side of a varint step.
  for (std::size_t payload : {0u, 120u, 121u, 122u, 16'370u, 16'376u, 16'377u, 16'378u}) {
    // The packet identifier adds two bytes above QoS 0, which moves the step. The remaining length
    // is 6 + payload at QoS 0, so 121 gives 127 and 122 gives 128; it is 8 + payload otherwise, so
    // 120 already gives 128. Likewise 16377 and 16378 straddle 16383 at QoS 0, as 16370 and 16376
    // do above it.
    for (QoS qos : {QoS::AtMostOnce, QoS::AtLeastOnce, QoS::ExactlyOnce}) {
      SCOPED_TRACE(testing::Message() << payload << " qos " << static_cast<int>(qos));
      // The flags vary with the payload size but stay legal: QoS 0 gets neither a duplicate mark
      // nor a packet identifier, and the other levels get a nonzero identifier.
      OutgoingPublish p{topic,
                        qos,
                        payload % 3 == 0,
                        qos != QoS::AtMostOnce && payload % 2 == 0,
                        static_cast<std::uint16_t>(qos == QoS::AtMostOnce ? 0 : 0x1234),
                        std::string(payload, 'x')};
      auto bytes = encode(Packet(as_publish(p)));
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(publish_packet_size(topic.name().size(), qos, payload), bytes->size());
      EXPECT_EQ(publish_size(p).value(), bytes->size());
      // A byte already in the buffer shows that the direct encoder appends and leaves earlier
      // content as it was.
      Bytes in_place{0xAA};
      ASSERT_TRUE(encode_to(p, in_place).ok());
      // Must stop the test on a mismatch, because the std::equal below reads as many bytes from
      // in_place as the general encoding has.
      ASSERT_EQ(in_place.size(), 1 + bytes->size());
      EXPECT_EQ(in_place[0], 0xAA);
      EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), in_place.begin() + 1));
    }
  }
}

TEST(CodecVarInt, MalformedFormsAreRefused) {
  const Bytes cases[] = {
      {0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // five bytes
      {0x80, 0x80, 0x80, 0x80},        // a fourth byte that continues
      {0x80, 0x00},                    // 0 padded to two bytes
      {0xFF, 0x80, 0x00},              // 127 padded to three bytes
  };
  for (const auto& c : cases) {
    // A fourth byte that still continues is refused at once, not reported as incomplete: no
    // further byte could make it valid. Padded forms are refused since a value has to use the
    // fewest bytes.
    auto r = read_varint(Exact(c).span());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason_code, 0x81);
  }
  // Encoding a value above the maximum fails instead of wrapping.
  Subscribe s{1, {}, {{"t", QoS::AtMostOnce, false, false, 0}}};
  // One more than four groups of seven bits can hold (2 to the 28th). It fits the 32-bit field, so
  // only the encoder can catch it.
  s.properties.edit().subscription_identifiers = {268'435'456};
  EXPECT_FALSE(encode(s).ok());
}

// ------------------------------------------------------------ strings

TEST(CodecStrings, TopicNamesMustBeWellFormedUtf8WithinThePacket) {
  const struct {
    const char* name;
    Bytes topic_field;  // length prefix and bytes as sent
    bool valid;
  } cases[] = {
      {"ascii", {0x00, 0x03, 'a', '/', 'b'}, true},
      {"two-byte character", {0x00, 0x02, 0xC3, 0xA9}, true},
      {"four-byte character", {0x00, 0x04, 0xF0, 0x9F, 0x98, 0x80}, true},
      {"broken continuation", {0x00, 0x02, 0xC3, 0x28}, false},
      {"overlong NUL", {0x00, 0x02, 0xC0, 0x80}, false},
      {"surrogate half", {0x00, 0x03, 0xED, 0xA0, 0x80}, false},
      {"above U+10FFFF", {0x00, 0x04, 0xF4, 0x90, 0x80, 0x80}, false},
      {"U+0000", {0x00, 0x03, 'a', 0x00, 'b'}, false},
      {"length past the end", {0x00, 0x09, 'a', '/', 'b'}, false},
      {"length cut in half", {0x00}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = c.topic_field;
    if (c.valid) body.push_back(0x00);  // property length (QoS 0: no packet id)
    // 0x30 is a PUBLISH at QoS 0 without flags, so the topic is the first thing in the body.
    auto r = decode(0x30, Exact(body).span());
    if (c.valid) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      // The two length-prefix bytes are not part of the topic. Its size counts bytes, so the
      // single four-byte character gives 4.
      EXPECT_EQ(std::get<Publish>(*r).topic.size(), c.topic_field.size() - 2);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().reason_code, 0x81) << r.error().text;
    }
  }
}

// The general encoder refuses what the wire cannot carry; our own
// publications (their topic checked by Topic) are refused for their fixed
// fields with the same text, leaving the buffer as it was.
TEST(CodecStrings, EncodingRefusesWhatTheWireCannotCarry) {
  auto check = [](const Publish& p, bool ok) {
    auto general = encode(Packet(p));
    EXPECT_EQ(general.ok(), ok);
    auto topic = Topic::make(p.topic);
    // A topic that Topic refuses cannot be put into an OutgoingPublish, so such cases test the
    // general encoder only.
    if (!topic) return;
    OutgoingPublish ours{*topic, p.qos, p.retain, p.dup, p.packet_id, p.payload};
    Bytes in_place{0xAA};
    auto direct = encode_to(ours, in_place);
    // Leaves only this lambda on failure; the test goes on with its next case.
    ASSERT_EQ(direct.ok(), ok);
    if (!ok) {
      EXPECT_EQ(direct.error(), general.error());
      EXPECT_EQ(in_place, Bytes{0xAA});
    }
  };
  Publish p;
  // One byte more than the two-byte length prefix can express; 65535, tried next, is the longest
  // that fits.
  p.topic = std::string(65536, 'a');
  check(p, false);
  p.topic = std::string(65535, 'a');
  check(p, true);
  // Ends on the first byte of a two-byte character, with its second byte missing.
  p.topic = "bad\xC3";
  check(p, false);
  // Length 4 takes in the NUL, which a plain C string would lose, leaving a valid topic.
  p.topic = std::string("nul\0", 4);
  check(p, false);
  p.topic = "a/+";
  check(p, false);
  p.topic = "a/#";
  check(p, false);
  p.topic = "";
  check(p, false);
  // From here the topic is valid, so both encoders are tried and must give equal errors. Each case
  // changes the same packet, so a fault has to be undone before the next one.
  p.topic = "ok";
  p.dup = true;  // a QoS 0 duplicate
  check(p, false);
  p.dup = false;
  p.qos = QoS::AtLeastOnce;  // without a packet identifier
  check(p, false);
  p.qos = static_cast<QoS>(3);
  // Gives the packet a valid identifier, so that the QoS is the one thing left to refuse.
  p.packet_id = 1;
  check(p, false);
}

// ------------------------------------------------------------ properties

// The property with a valid value of its type, alone.
Properties only(const property::Def& def) {
  Properties p;
  // Takes a pointer to a member of Properties. The table keeps these in a variant, and std::visit
  // calls this with the one a definition holds, so new properties of a known type need no code
  // here.
  auto set = [&](auto member) {
    auto& field = p.*member;
    using T = std::remove_reference_t<decltype(field)>;
    // The branches must be chosen at compile time, as an assignment meant for one field type would
    // not compile for another.
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      field = "v";
    } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
      field = {1};
    } else if constexpr (std::is_same_v<T, std::vector<std::pair<std::string, std::string>>>) {
      field = {{"k", "v"}};
    } else {
      // The optional numbers and flags. 1 is in range for them all, whereas 0 is refused for
      // Receive Maximum and 2 for Maximum QoS.
      field = typename T::value_type(1);
    }
  };
  std::visit(set, def.field);
  return p;
}

// Every property in every packet: carried and read back where the table
// allows it, refused by the encoder anywhere else.
TEST(CodecProperties, EachGoesOnlyWhereTheTableAllowsIt) {
  using namespace property;
  const struct {
    const char* name;
    // The bit for this place in a property's mask. The will has its own, although it travels
    // inside CONNECT.
    std::uint16_t ctx;
    std::function<Packet(Properties)> make;
  } carriers[] = {
      {"CONNECT", kInConnect,
       [](Properties p) {
         Connect c;
         c.client_id = "c";
         c.properties = std::move(p);
         return Packet(c);
       }},
      {"will", kInWill,
       [](Properties p) {
         Connect c;
         c.client_id = "c";
         c.will = Will{"w", "x", QoS::AtMostOnce, false, std::move(p)};
         return Packet(c);
       }},
      {"CONNACK", kInConnAck,
       [](Properties p) {
         return Packet(ConnAck{false, 0, p});
       }},
      {"PUBLISH", kInPublish,
       [](Properties p) {
         Publish x;
         // Each carrier is otherwise a valid packet, here by having a topic, so a refusal can come
         // only from the property.
         x.topic = "t";
         x.properties = std::move(p);
         return Packet(x);
       }},
      {"PUBACK", kInPubAcks,
       [](Properties p) {
         return Packet(PubAck{1, 0, p});
       }},
      {"SUBSCRIBE", kInSubscribe,
       [](Properties p) {
         return Packet(Subscribe{1, p, {{"a", QoS::AtMostOnce, false, false, 0}}});
       }},
      {"SUBACK", kInSubAck,
       [](Properties p) {
         return Packet(SubAck{1, p, {0}});
       }},
      {"UNSUBSCRIBE", kInUnsubscribe,
       [](Properties p) {
         return Packet(Unsubscribe{1, p, {"a"}});
       }},
      {"UNSUBACK", kInUnsubAck,
       [](Properties p) {
         return Packet(UnsubAck{1, p, {0}});
       }},
      {"DISCONNECT", kInDisconnect,
       [](Properties p) {
         return Packet(Disconnect{0, p});
       }},
      {"AUTH", kInAuth,
       [](Properties p) {
         return Packet(Auth{0x18, p});
       }},
  };
  for (const auto& def : kTable) {
    for (const auto& c : carriers) {
      SCOPED_TRACE(std::string(def.name) + " in " + c.name);
      const Packet packet = c.make(only(def));
      auto bytes = encode(packet);
      if (def.where & c.ctx) {
        ASSERT_TRUE(bytes.ok()) << bytes.error().text;
        auto back = decode_exact(*bytes);
        ASSERT_TRUE(back.ok()) << back.error().text;
        EXPECT_EQ(*back, packet);
      } else {
        ASSERT_FALSE(bytes.ok());
        // Comparing the text proves that the encoder refused this very property and not something
        // else in the packet.
        EXPECT_EQ(bytes.error().text,
                  fmt::format("property {} is not allowed in this packet", def.name));
      }
    }
  }
}

// ------------------------------------------------------------ malformed packets

TEST(CodecMalformed, BrokenPacketsAreRefusedWithTheirReason) {
  const struct {
    const char* name;
    Bytes bytes;
    // In MQTT 5, 0x81 is a malformed packet, 0x82 a protocol error and 0x84 an unsupported
    // protocol version. QoS 3 has no meaning at all and gives 0x81; a duplicate mark at QoS 0 is
    // readable but forbidden and gives 0x82.
    std::uint8_t reason;
  } cases[] = {
      {"reserved packet type 0", {0x00, 0x00}, 0x81},
      {"PINGRESP with a body", {0xD0, 0x01, 0x00}, 0x81},
      {"remaining length longer than the packet", {0xD0, 0x02, 0x00}, 0x81},
      {"remaining length of five bytes", {0xD0, 0x80, 0x80, 0x80, 0x80, 0x01}, 0x81},
      {"PUBACK with flags", {0x41, 0x02, 0x00, 0x01}, 0x81},
      {"PUBREL without its reserved flag", {0x60, 0x02, 0x00, 0x01}, 0x81},
      {"PUBLISH with QoS 3", {0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}, 0x81},
      {"QoS 0 PUBLISH marked duplicate", {0x38, 0x04, 0x00, 0x01, 't', 0x00}, 0x82},
      {"QoS 1 PUBLISH with packet id 0", {0x32, 0x06, 0x00, 0x01, 't', 0x00, 0x00, 0x00}, 0x82},
      {"PUBLISH to a wildcard topic", {0x30, 0x04, 0x00, 0x01, '#', 0x00}, 0x82},
      {"PUBLISH without topic or alias", {0x30, 0x03, 0x00, 0x00, 0x00}, 0x82},
      {"CONNACK with reserved flags", {0x20, 0x03, 0x02, 0x00, 0x00}, 0x81},
      {"CONNACK with a 3.1.1 return code", {0x20, 0x03, 0x00, 0x05, 0x00}, 0x82},
      {"CONNACK refusing with session present", {0x20, 0x03, 0x01, 0x87, 0x00}, 0x82},
      {"property repeated",
       {0x20, 0x09, 0x00, 0x00, 0x06, 0x21, 0x00, 0x01, 0x21, 0x00, 0x02},
       0x82},
      {"unknown property", {0x20, 0x05, 0x00, 0x00, 0x02, 0x7F, 0x00}, 0x81},
      {"property not allowed here", {0x20, 0x06, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01}, 0x82},
      {"property list past the end", {0x20, 0x04, 0x00, 0x00, 0x05, 0x21}, 0x81},
      {"property value cut short", {0x20, 0x05, 0x00, 0x00, 0x02, 0x21, 0x00}, 0x81},
      {"Receive Maximum 0", {0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x00}, 0x82},
      {"Maximum QoS 2", {0x20, 0x05, 0x00, 0x00, 0x02, 0x24, 0x02}, 0x82},
      {"SUBACK without reason codes", {0x90, 0x03, 0x00, 0x01, 0x00}, 0x82},
      {"SUBACK with an unknown reason", {0x90, 0x04, 0x00, 0x01, 0x00, 0x03}, 0x82},
      {"PUBREC with a PUBREL reason", {0x50, 0x03, 0x00, 0x01, 0x92}, 0x82},
      {"SUBSCRIBE with reserved option bits",
       {0x82, 0x06, 0x00, 0x01, 0x00, 0x00, 0x01, 'a'},
       0x81},
      {"CONNECT of protocol version 4",
       {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00},
       0x84},
  };
  // For a case to test its own fault, its lengths must otherwise add up. The repeated property has
  // 2 bytes of flags and reason, 1 of property length and two properties of 3 bytes, matching its
  // remaining length of 9.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_exact(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason_code, c.reason) << r.error().text;
  }
}

// ------------------------------------------------------------ framer

Bytes stream_of_goldens() {
  Bytes all;
  for (const auto& g : goldens()) {
    auto bytes = encode(g.packet).value();
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  return all;
}

// Takes out the packets that are complete so far and leaves a partial one in the framer for the
// next feed. It returns a value, so it uses EXPECT and ends by itself on an error, as gtest's
// ASSERT needs a void function.
std::vector<Packet> drain(Framer& framer) {
  std::vector<Packet> out;
  for (;;) {
    auto f = framer.next();
    EXPECT_TRUE(f.ok());
    if (!f.ok() || !f->has_value()) return out;
    // Copying the body exposes a parser that runs past its end. Inside a larger buffer such a read
    // could land on the next packet's bytes and go unnoticed.
    auto p = decode((*f)->first_byte, Exact((*f)->body).span());
    EXPECT_TRUE(p.ok());
    if (p.ok()) out.push_back(std::move(*p));
  }
}

TEST(CodecFramer, FindsEveryPacketWhateverTheSplitPoint) {
  const Bytes stream = stream_of_goldens();
  std::vector<Packet> expected;
  for (const auto& g : goldens())
    expected.push_back(g.packet);

  // Both ends are included, so the first or the second feed is empty once. The other splits fall
  // between packets, inside bodies and inside fixed headers.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    Framer framer(10240);
    std::vector<Packet> got;
    // The temporary copy is gone after this statement, so the framer has to hold the bytes itself
    // until a later feed completes the packet.
    framer.feed(Exact(std::span(stream).first(split)).span());
    for (auto& p : drain(framer))
      got.push_back(std::move(p));
    framer.feed(Exact(std::span(stream).subspan(split)).span());
    for (auto& p : drain(framer))
      got.push_back(std::move(p));
    EXPECT_EQ(got, expected);
    // Bytes left over would mean that the framer misjudged where a packet ends.
    EXPECT_EQ(framer.buffered(), 0u);
  }
}

TEST(CodecFramer, FindsEveryPacketFedOneByteAtATime) {
  const Bytes stream = stream_of_goldens();
  Framer framer(10240);
  std::vector<Packet> got;
  for (std::uint8_t b : stream) {
    // Draining after each byte asks for a packet when only part of a header is there, which must
    // give nothing rather than an error.
    framer.feed(Exact(Bytes{b}).span());
    for (auto& p : drain(framer))
      got.push_back(std::move(p));
  }
  EXPECT_EQ(got.size(), goldens().size());
}

// Works for totals from 131 to 16386, where the remaining length takes two bytes. A total below 7
// would wrap around in the unsigned subtraction.
Bytes publish_of_total_size(std::size_t total) {
  // 1 + 2 (remaining length) + 3 (topic "t") + 1 (properties) + payload
  Publish p;
  p.topic = "t";
  p.payload.assign(total - 7, 'x');
  auto bytes = encode(p).value();
  EXPECT_EQ(bytes.size(), total);
  return bytes;
}

TEST(CodecFramer, RefusesPacketsOverTheLimitFromTheirHeaderAlone) {
  // The limit is inclusive and covers the whole packet: 3 header bytes and a remaining length of
  // 10237 make exactly 10240.
  Framer at_limit(10240);
  at_limit.feed(Exact(publish_of_total_size(10240)).span());
  auto ok = at_limit.next();
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->has_value());

  const Bytes too_big = publish_of_total_size(10241);
  Framer over(10240);
  // The type byte and both length bytes. They announce 10238 more bytes, which with these 3 is
  // 10241, so the refusal need not wait for the body.
  over.feed(Exact(std::span(too_big).first(3)).span());  // fixed header only
  auto refused = over.next();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().reason_code, 0x95);
  // The message gives the full packet size, not the remaining length of 10238.
  EXPECT_NE(refused.error().text.find("10241"), std::string::npos);
}

TEST(CodecFramer, RefusesAFiveByteRemainingLength) {
  Framer framer(10240);
  // The fourth length byte still has its continuation bit, so the framer must report an error
  // instead of waiting for more input.
  framer.feed(Exact(Bytes{0x30, 0x80, 0x80, 0x80, 0x80, 0x01}).span());
  auto r = framer.next();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason_code, 0x81);
}

}  // namespace
}  // namespace vireo::mqtt
