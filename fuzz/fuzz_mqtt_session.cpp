// The client session driven by an arbitrary script of broker packets,
// publishes, subscriptions, lost connections and clock ticks. Whatever the
// broker sends, the session never crashes, everything it asks to send
// encodes and decodes back to itself, and it never sends a QoS > 0 publish
// beyond the window the broker allows.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "mqtt/client/codec.hpp"
#include "mqtt/client/session.hpp"

using namespace vireo::mqtt;

namespace {

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size_ - pos_);
    std::span<const std::uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// What is written for `packet` decodes to `expected`, and the general
// encoder gives the same bytes for that.
void check_written(const Bytes& written, const Packet& expected) {
  auto again = decode(std::span<const std::uint8_t>(written));
  if (!again || !(*again == expected)) std::abort();
  auto reference = encode(expected);
  if (!reference || *reference != written) std::abort();
}

void check_outgoing(Session& session, Session::TimePoint now) {
  bool sent_publish = false;
  auto check = [&](const auto& packet) {
    Bytes written;
    if (!encode_to(packet, written)) std::abort();
    if constexpr (std::is_same_v<std::decay_t<decltype(packet)>, OutgoingPublish>) {
      if (packet.qos != QoS::AtMostOnce && packet.packet_id == 0) std::abort();
      check_written(written, Packet(as_publish(packet)));
      sent_publish = sent_publish || packet.qos != QoS::AtMostOnce;
    } else {
      check_written(written, packet);
    }
  };
  session.write_outgoing(now, check);
  // Exchanges already under way may exceed a window the broker lowered on
  // reconnection (they cannot be taken back); sending more may not.
  if (sent_publish && session.in_flight() > session.receive_maximum()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(data, size);
  Session session(SessionOptions{.client_id = "fuzz", .keep_alive = std::chrono::seconds(5)});
  auto now = Session::Clock::time_point{} + std::chrono::hours(1);
  bool attempting = false;
  unsigned serial = 0;
  const Topic topic = Topic::make("out").value();

  for (int steps = 0; steps < 256 && !script.done(); ++steps) {
    switch (script.byte() % 7) {
      case 0:  // a connection attempt
        if (!session.connected()) {
          (void)session.begin_connection();
          attempting = true;
        }
        break;
      case 1: {  // the broker's answer to CONNECT
        if (!attempting) break;
        ConnAck ack;
        ack.session_present = script.byte() & 1;
        ack.reason_code = script.byte() & 0x80 ? 0x87 : 0;
        if (const auto max = script.byte()) ack.properties.edit().receive_maximum = max;
        if (const auto q = script.byte(); q < 3) ack.properties.edit().maximum_qos = q;
        attempting = false;
        if (!session.on_connack(ack, now)) session.on_connection_lost();
        break;
      }
      case 2: {  // any packet the broker may send, as raw bytes
        const std::size_t n = script.byte();
        const auto raw = script.bytes(n);
        auto packet = decode(raw);
        if (!packet || !session.connected()) break;
        if (!session.on_packet(*packet, now)) session.on_connection_lost();
        break;
      }
      case 3: {  // an acknowledgement for an id the session may have used
        if (!session.connected()) break;
        const std::uint16_t id = static_cast<std::uint16_t>(script.byte() % 8 + 1);
        const std::uint8_t kind = script.byte() % 3;
        const std::uint8_t reason = script.byte() & 0x80;
        PubAck ack;
        ack.packet_id = id;
        ack.reason_code = reason;
        Packet packet = kind == 0   ? Packet{ack}
                        : kind == 1 ? Packet{PubRec{ack}}
                                    : Packet{PubComp{ack}};
        if (!session.on_packet(packet, now)) session.on_connection_lost();
        break;
      }
      case 4: {  // the application publishes or subscribes
        const auto b = script.byte();
        if (b & 0x80) {
          session.subscribe(SubscribeFilter{.filter = "in/" + std::to_string(b & 3),
                                            .qos = static_cast<QoS>(b % 3)});
        } else {
          OutgoingPublish message{topic, static_cast<QoS>(b % 3),       (b & 4) != 0, false,
                                  0,     "m" + std::to_string(serial++)};
          (void)session.publish(std::move(message));
        }
        break;
      }
      case 5:  // the connection breaks
        session.on_connection_lost();
        attempting = false;
        break;
      case 6:  // time passes
        now += std::chrono::milliseconds(script.byte() * 100);
        if (session.connected() && !session.on_tick(now)) session.on_connection_lost();
        break;
    }
    check_outgoing(session, now);
  }
  return 0;
}
