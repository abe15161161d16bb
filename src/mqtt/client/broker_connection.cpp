/*
 * Runs one MQTT connection over a ByteStream. open() sends CONNECT and waits for CONNACK; after
 * that start_reading() and send() each keep at most one stream operation in flight. Bytes read
 * pass through framer_ into io_events_, and packets written are recorded there too, once their
 * bytes have been handed to the stream. Completions record their result, then wake the owner
 * through notify(). The first failure stops further reading and queueing but leaves the stream
 * open, so close_after() can still send a last packet before close().
 */
#include "mqtt/client/broker_connection.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace vireo::mqtt {

namespace {

ConnectionError protocol_error(std::string text) {
  return ConnectionError{ConnectionError::Kind::Protocol, std::move(text), std::nullopt};
}

// Awaits one callback-style stream operation.
template <class Start>
auto stream_op(Start start) {
  auto initiate = [start = std::move(start)](auto handler) mutable {
    // The stream takes copyable callbacks; the coroutine's handler moves only.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // The handler is moved out when it is called, so the stream must run this callback no more
    // than once.
    start([shared](const error_code& ec, std::size_t n) { std::move (*shared)(ec, n); });
  };
  return asio::async_initiate<decltype(use_nothrow), void(error_code, std::size_t)>(
      std::move(initiate), use_nothrow);
}

}  // namespace

BrokerConnection::BrokerConnection(std::unique_ptr<ByteStream> stream,
                                   std::uint32_t max_incoming_packet_size,
                                   std::unique_ptr<Alarm> grace)
    : stream_(std::move(stream)), grace_(std::move(grace)), framer_(max_incoming_packet_size) {}

Task<std::tuple<error_code, std::size_t>> BrokerConnection::read_once() {
  auto start = [this](ByteStream::Done done) { stream_->read_some(read_buf_, std::move(done)); };
  co_return co_await stream_op(std::move(start));
}

Task<std::tuple<error_code, std::size_t>> BrokerConnection::write_once(
    std::span<const std::uint8_t> bytes) {
  // The span does not own its bytes: they must live until the write completes. open() passes its
  // own parameter, which lives in the coroutine frame.
  auto start = [this, bytes](ByteStream::Done done) { stream_->write(bytes, std::move(done)); };
  co_return co_await stream_op(std::move(start));
}

Task<Result<ConnAck, ConnectionError>> BrokerConnection::open(std::string host, std::uint16_t port,
                                                              Bytes connect) {
  auto self = shared_from_this();
  auto opened = co_await stream_->open(std::move(host), port);
  if (!opened) co_return std::move(opened).error();
  auto [wec, written] = co_await write_once(connect);
  if (wec) co_return stream_error(wec, "sending CONNECT");
  // A CONNACK may arrive in pieces: while next() has no whole frame, the loop reads more and feeds
  // it. Bytes after the CONNACK stay in framer_ for start_reading().
  for (;;) {
    auto frame = framer_.next();
    if (!frame) {
      co_return protocol_error(fmt::format("invalid answer to CONNECT: {}", frame.error().text));
    }
    if (frame->has_value()) {
      auto packet = decode((*frame)->first_byte, (*frame)->body);
      if (!packet)
        co_return protocol_error(fmt::format("invalid CONNACK: {}", packet.error().text));
      auto* ack = std::get_if<ConnAck>(&*packet);
      if (!ack) {
        co_return protocol_error(
            fmt::format("expected CONNACK, the broker sent {}", packet_name(*packet)));
      }
      // A refusal is returned here like an acceptance; the caller has to look at reason_code.
      co_return std::move(*ack);
    }
    auto [rec, n] = co_await read_once();
    if (rec) co_return stream_error(rec, "waiting for CONNACK");
    framer_.feed(std::span<const std::uint8_t>(read_buf_.data(), n));
  }
}

void BrokerConnection::start_reading() {
  if (reading_ || state_ != State::Open || failure_ || io_events_.size() >= kIoEventLimit) return;
  // Bytes that came with CONNACK may already hold whole packets.
  for (;;) {
    auto frame = framer_.next();
    if (!frame) return fail(protocol_error(frame.error().text), frame.error().reason_code);
    if (!frame->has_value()) break;
    io_events_.push_back(std::move(**frame));
  }
  // The limit holds back the next read, not the packets already received: one full 4096-byte read
  // can hold 2048 packets of two bytes, and all are recorded. The owner must call start_reading()
  // again after taking events.
  if (io_events_.size() >= kIoEventLimit) return;
  reading_ = true;
  auto done = [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->on_read(ec, n);
  };
  stream_->read_some(read_buf_, std::move(done));
}

void BrokerConnection::on_read(const error_code& ec, std::size_t n) {
  // Cleared first, or start_reading() below would return without starting the next read.
  reading_ = false;
  if (state_ == State::Closed) return;
  if (ec) return fail(stream_error(ec, "reading"));
  framer_.feed(std::span<const std::uint8_t>(read_buf_.data(), n));
  start_reading();
  notify();
}

template <class P>
CodecResult<void> BrokerConnection::queue(const P& packet, OutgoingKind kind,
                                          std::uint16_t packet_id) {
  // After a failure or a close the packet is dropped and success is returned, so success does not
  // mean that it will be sent.
  if (state_ != State::Open || failure_) return {};
  if (auto encoded = encode_to(packet, queued_); !encoded) return encoded;
  queued_packets_.push_back(Written{kind, packet_id});
  return {};
}

CodecResult<void> BrokerConnection::write(const Packet& packet, OutgoingKind kind,
                                          std::uint16_t packet_id) {
  return queue(packet, kind, packet_id);
}

CodecResult<void> BrokerConnection::write(const OutgoingPublish& packet, OutgoingKind kind,
                                          std::uint16_t packet_id) {
  return queue(packet, kind, packet_id);
}

void BrokerConnection::send() {
  if (writing_ || queued_.empty() || state_ == State::Closed) return;
  if (state_ == State::Open && !failure_) {
    // What the stream takes at once is written here: its packets are
    // reported in the caller's turn, without a completion to wait for.
    error_code ec;
    const std::size_t n = stream_->write_now(queued_, ec);
    if (ec) return fail(stream_error(ec, "writing"));
    if (n == queued_.size()) {
      queued_.clear();
      io_events_.insert(io_events_.end(), queued_packets_.begin(), queued_packets_.end());
      queued_packets_.clear();
      return;
    }
    // The rest waits for room; its packets are reported once all is out.
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // With 100 bytes queued and 60 taken at once, the remaining 40 go out from here. The swap leaves
  // queued_ free for new packets while sending_ stays untouched until on_written().
  writing_ = true;
  sending_.clear();
  sending_packets_.clear();
  sending_.swap(queued_);
  sending_packets_.swap(queued_packets_);
  auto done = [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->on_written(ec);
  };
  stream_->write(sending_, std::move(done));
}

void BrokerConnection::on_written(const error_code& ec) {
  writing_ = false;
  if (state_ == State::Closed) return;
  if (ec) return fail(stream_error(ec, "writing"));
  if (state_ == State::Closing) {
    // An empty queue means the write that just ended carried the last packet. Otherwise that
    // packet still waits behind an older write, and send() below starts it.
    if (queued_.empty()) return close();
  } else {
    io_events_.insert(io_events_.end(), sending_packets_.begin(), sending_packets_.end());
    notify();
  }
  // The owner may have closed the connection or called send() itself during notify(); send()
  // checks for both.
  send();
}

void BrokerConnection::close_after(Bytes last, TimePoint give_up) {
  if (state_ != State::Open) return;
  state_ = State::Closing;
  on_activity_ = nullptr;
  // Only a write already in flight must finish; the rest is moot.
  queued_ = std::move(last);
  queued_packets_.clear();
  // Held weakly, so a pending alarm does not keep the connection alive.
  std::weak_ptr<BrokerConnection> weak = shared_from_this();
  auto on_grace = [weak] {
    if (auto connection = weak.lock()) connection->close();
  };
  grace_->set(give_up, std::move(on_grace));
  send();
}

void BrokerConnection::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  on_activity_ = nullptr;
  grace_->cancel();
  stream_->close();
}

void BrokerConnection::fail(ConnectionError error, std::optional<std::uint8_t> disconnect_reason) {
  if (failure_) return;
  // Set before notify(), so the owner finds the failure when it wakes. Later failures are ignored,
  // which keeps the original cause and its disconnect reason.
  failure_ = std::move(error);
  disconnect_reason_ = disconnect_reason;
  notify();
}

}  // namespace vireo::mqtt
