#pragma once

// MQTT 5 wire format without I/O: packets to bytes, bytes to packets, and a
// framer that finds packet boundaries in a byte stream fed in any pieces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mqtt/client/packets.hpp"

namespace vireo::mqtt {

using Bytes = std::vector<std::uint8_t>;

// Why bytes were refused; reason_code is what a DISCONNECT would carry
// (Malformed Packet, Protocol Error or Packet too large).
struct CodecError {
  std::uint8_t reason_code;
  std::string text;
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

template <class T>
using CodecResult = Result<T, CodecError>;

inline constexpr std::uint32_t kMaxVarInt = 268'435'455;

std::size_t varint_size(std::uint32_t value);
// value must not exceed kMaxVarInt.
void put_varint(Bytes& out, std::uint32_t value);

struct VarInt {
  std::uint32_t value;
  std::size_t length;
};
// A variable byte integer at the start of data; nullopt while its last byte
// is still missing.
CodecResult<std::optional<VarInt>> read_varint(std::span<const std::uint8_t> data);

// The size on the wire of a PUBLISH without properties.
std::size_t publish_packet_size(std::size_t topic_size, QoS qos, std::size_t payload_size);
// The same for one of ours, whatever its identifier; fails for one larger
// than MQTT allows.
CodecResult<std::size_t> publish_size(const OutgoingPublish& packet);

// Every packet is measured, then written in place after what `out` holds
// (packet_writer.cpp: one layout per packet kind, run by both passes).
// Fails for values the wire cannot carry (a string over 65535 bytes, a QoS 1
// PUBLISH without packet identifier, a property the packet may not hold, ...).
CodecResult<Bytes> encode(const Packet& packet);
// The same, appended to `out`; on failure `out` is left as it was.
CodecResult<void> encode_to(const Packet& packet, Bytes& out);
// One of our publications; its topic is trusted.
CodecResult<void> encode_to(const OutgoingPublish& packet, Bytes& out);

// One packet from its first byte and its body (the bytes after the
// remaining length). Every byte of the body must be used.
CodecResult<Packet> decode(std::uint8_t first_byte, std::span<const std::uint8_t> body);

// Exactly one whole packet.
CodecResult<Packet> decode(std::span<const std::uint8_t> packet);

// A packet's body. Small ones (every acknowledgement) are kept inline, so a
// stream of them allocates nothing.
class FrameBody {
 public:
  FrameBody() = default;
  explicit FrameBody(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const { return size_ <= kInline ? small_.data() : large_.data(); }
  std::size_t size() const { return size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }

 private:
  static constexpr std::size_t kInline = 16;
  std::size_t size_ = 0;
  std::array<std::uint8_t, kInline> small_{};
  Bytes large_;
};

struct Frame {
  std::uint8_t first_byte = 0;
  FrameBody body;
};

// Splits a byte stream into packets. A packet whose total size would exceed
// max_packet_size is refused as soon as its fixed header is complete.
class Framer {
 public:
  explicit Framer(std::uint32_t max_packet_size) : max_packet_size_(max_packet_size) {}

  void feed(std::span<const std::uint8_t> bytes);

  // The next whole packet, nullopt while more bytes are needed. After an
  // error the stream is unusable.
  CodecResult<std::optional<Frame>> next();

  std::size_t buffered() const { return buffer_.size() - start_; }
  void reset() {
    buffer_.clear();
    start_ = 0;
  }

 private:
  std::uint32_t max_packet_size_;
  Bytes buffer_;
  std::size_t start_ = 0;
};

// "PUBLISH", "CONNACK", ...
std::string_view packet_name(const Packet& packet);

}  // namespace vireo::mqtt
