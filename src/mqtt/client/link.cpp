/*
 * Runs one TLS connection from name lookup to close. open() is a coroutine that goes through
 * lookup, TCP connect, handshake and CONNECT/CONNACK under a single timer. After that,
 * start_reading() and write() work through completion handlers that append to happened_ or record
 * a failure, then call on_activity_. Handlers hold a shared pointer to the Link, so it must be
 * owned by one, and they check closed_ before touching anything else. A failure does not close the
 * socket; the owner does that with close() or close_after().
 */
#include "mqtt/client/link.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "lib/lookup.hpp"

#include "mqtt/client/reason.hpp"

namespace vireo::mqtt {

namespace {

ConnectionError error_of(ConnectionError::Kind kind, std::string text) {
  return ConnectionError{kind, std::move(text), std::nullopt};
}

}  // namespace

Link::Link(Executor ex, asio::ssl::context& tls, std::uint32_t max_incoming_packet_size)
    : stream_(ex, tls), timer_(ex), framer_(max_incoming_packet_size) {}

// An end of stream, a TLS stream cut off without its closing message and a TCP reset all mean the
// peer went away, so they share one text and the kind Io. With "reading" as `what`, it says "the
// broker closed the connection while reading".
ConnectionError Link::stream_error(const error_code& ec, std::string_view what) const {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset) {
    return error_of(ConnectionError::Kind::Io,
                    fmt::format("the broker closed the connection while {}", what));
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    return error_of(ConnectionError::Kind::Tls,
                    fmt::format("TLS error while {}: {}", what, ec.message()));
  }
  return error_of(ConnectionError::Kind::Io, fmt::format("{} failed: {}", what, ec.message()));
}

Task<Result<ConnAck, ConnectionError>> Link::open(std::string host, std::uint16_t port,
                                                  Bytes connect, std::chrono::milliseconds limit) {
  // Keeps the Link alive while the coroutine is suspended.
  auto self = shared_from_this();
  host_ = host;
  // Cancelling a timer cannot recall a handler that is already queued. This flag, shared with the
  // handler, makes such a late call do nothing, so it cannot close a connection that has just
  // opened.
  auto still_opening = std::make_shared<bool>(true);
  // The limit closes the socket, which ends whatever step is under way.
  std::weak_ptr<Link> weak = self;
  auto on_limit = [weak, still_opening](const error_code& ec) {
    auto link = weak.lock();
    if (ec || !link || !*still_opening || link->closed_) return;
    // Set before the socket is closed, so that finish() reports the resulting error as a timeout.
    link->timed_out_ = true;
    // Closing the socket does not end a name lookup, which needs its own cancellation.
    link->lookup_cancel_.emit(asio::cancellation_type::all);
    error_code ignored;
    link->stream_.lowest_layer().close(ignored);
  };
  timer_.expires_after(limit);
  timer_.async_wait(std::move(on_limit));

  // Each exit from open() passes through here to disarm the limit. The limit and close() both end
  // a step with a mere abort error, so an error is replaced by its real cause: first the timeout,
  // then abandonment, and otherwise the step's own error stands.
  auto finish = [&](Result<ConnAck, ConnectionError> r) -> Result<ConnAck, ConnectionError> {
    *still_opening = false;
    timer_.cancel();
    if (r.ok()) return r;
    if (timed_out_) {
      return error_of(
          ConnectionError::Kind::Timeout,
          fmt::format("connecting to {}:{} took longer than {} ms", host, port, limit.count()));
    }
    if (closed_) return error_of(ConnectionError::Kind::Io, "the connection attempt was abandoned");
    return r;
  };

  // A lookup hanging in the system resolver is abandoned at the limit.
  auto [rec, endpoints] =
      co_await async_lookup(stream_.get_executor(), host, std::to_string(port), LookupFlags(),
                            asio::bind_cancellation_slot(lookup_cancel_.slot(), use_nothrow));
  if (rec) {
    co_return finish(error_of(ConnectionError::Kind::Io,
                              fmt::format("cannot resolve {}: {}", host, rec.message())));
  }
  // Tries the resolved endpoints in turn until one accepts.
  auto [cec, endpoint] = co_await asio::async_connect(stream_.next_layer(), endpoints, use_nothrow);
  if (cec) {
    co_return finish(error_of(ConnectionError::Kind::Io, fmt::format("cannot connect to {}:{}: {}",
                                                                     host, port, cec.message())));
  }

  SSL* ssl = stream_.native_handle();
  error_code not_address;
  // Parsed only to learn whether host is an IP address or a name; the result is discarded.
  asio::ip::make_address(host, not_address);
  bool configured = true;
  if (not_address) {
    // SNI and the name check only for names; an address is matched as such.
    configured =
        SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  } else {
    configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  // Without the expected name or address set, the handshake would accept a valid certificate
  // issued for some other host, so the attempt ends here.
  if (!configured) {
    co_return finish(error_of(ConnectionError::Kind::Tls,
                              fmt::format("cannot set up TLS verification for {}", host)));
  }
  stream_.set_verify_mode(asio::ssl::verify_peer);
  auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (hec) {
    // The handshake's error code is general; OpenSSL's verify result says what was wrong with the
    // certificate, such as its having expired.
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK && !timed_out_ && !closed_) {
      co_return finish(error_of(ConnectionError::Kind::Tls,
                                fmt::format("TLS handshake with {} failed: certificate verify "
                                            "failed ({})",
                                            host, X509_verify_cert_error_string(verdict))));
    }
    ConnectionError e = stream_error(hec, "the TLS handshake");
    // stream_error() gives Io when the broker hangs up, but any failure in this phase is to count
    // as Tls.
    e.kind = ConnectionError::Kind::Tls;
    co_return finish(std::move(e));
  }

  auto [wec, written] = co_await asio::async_write(stream_, asio::buffer(connect), use_nothrow);
  if (wec) {
    // A broker that rejected our certificate (TLS 1.3 tells only after the
    // handshake) may have left its alert to be read: it says more.
    auto [aec, ignored] = co_await stream_.async_read_some(asio::buffer(read_buf_), use_nothrow);
    // Only a TLS error from this read replaces the write error. The read cannot hang for good, as
    // the opening limit is still armed.
    if (aec && aec.category() == asio::error::get_ssl_category() && !timed_out_ && !closed_) {
      co_return finish(stream_error(aec, "sending CONNECT"));
    }
    co_return finish(stream_error(wec, "sending CONNECT"));
  }

  // CONNACK may arrive in pieces: an empty frame means more bytes are needed. Bytes that follow it
  // stay in framer_ for start_reading().
  for (;;) {
    auto frame = framer_.next();
    if (!frame) {
      co_return finish(error_of(ConnectionError::Kind::Protocol,
                                fmt::format("invalid answer to CONNECT: {}", frame.error().text)));
    }
    if (frame->has_value()) {
      auto packet = decode((*frame)->first_byte, (*frame)->body);
      if (!packet) {
        co_return finish(error_of(ConnectionError::Kind::Protocol,
                                  fmt::format("invalid CONNACK: {}", packet.error().text)));
      }
      auto* ack = std::get_if<ConnAck>(&*packet);
      if (!ack) {
        co_return finish(
            error_of(ConnectionError::Kind::Protocol,
                     fmt::format("expected CONNACK, the broker sent {}", packet_name(*packet))));
      }
      // The reason code in the CONNACK is not looked at here; that is left to the caller.
      co_return finish(std::move(*ack));
    }
    auto [rdec, n] = co_await stream_.async_read_some(asio::buffer(read_buf_), use_nothrow);
    if (rdec) co_return finish(stream_error(rdec, "waiting for CONNACK"));
    framer_.feed(std::span<const std::uint8_t>(read_buf_.data(), n));
  }
}

// Stops reading once kHappeningLimit entries wait, which holds the broker back through TCP. The
// owner must call this again after taking entries, since nothing here resumes by itself. The limit
// is checked between reads: with 31 waiting and three packets in the next read, 34 wait and no new
// read starts.
void Link::start_reading() {
  if (reading_ || closed_ || closing_ || failure_ || happened_.size() >= kHappeningLimit) return;
  // Bytes that came with CONNACK may already hold whole packets.
  for (;;) {
    auto frame = framer_.next();
    if (!frame) {
      const auto& e = frame.error();
      // Frames completed before the bad one stay in happened_, and the reason code is kept for a
      // DISCONNECT.
      return fail(error_of(ConnectionError::Kind::Protocol, e.text), e.reason_code);
    }
    if (!frame->has_value()) break;
    happened_.push_back(std::move(**frame));
  }
  if (happened_.size() >= kHappeningLimit) return;
  reading_ = true;
  auto self = shared_from_this();
  auto on_read = [self](const error_code& ec, std::size_t n) {
    self->reading_ = false;
    if (self->closed_) return;
    if (ec) return self->fail(self->stream_error(ec, "reading"));
    self->framer_.feed(std::span<const std::uint8_t>(self->read_buf_.data(), n));
    // Runs before notify() so that the frames just received are recorded when the owner wakes.
    self->start_reading();
    self->notify();
  };
  stream_.async_read_some(asio::buffer(read_buf_), std::move(on_read));
}

void Link::write(Bytes bytes, OutgoingKind kind, std::uint16_t packet_id) {
  // Bytes offered after a failure or during closing are dropped without a Written entry.
  if (closed_ || closing_ || failure_) return;
  writes_.push_back(Pending{std::move(bytes), kind, packet_id});
  write_next();
}

void Link::write_next() {
  if (writing_ || writes_.empty() || closed_) return;
  writing_ = true;
  auto self = shared_from_this();
  auto on_written = [self](const error_code& ec, std::size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) return self->fail(self->stream_error(ec, "writing"));
    Pending done = std::move(self->writes_.front());
    self->writes_.pop_front();
    // While closing, no Written is recorded. The write in flight completes, then the DISCONNECT,
    // and the empty queue leads to close().
    if (self->closing_) {
      if (self->writes_.empty()) return self->close();
    } else {
      self->happened_.push_back(Written{done.kind, done.packet_id});
      self->notify();
    }
    self->write_next();
  };
  // The front element, and so its buffer, stays put until this completes.
  asio::async_write(stream_, asio::buffer(writes_.front().bytes), std::move(on_written));
}

void Link::close_after(Bytes last) {
  // An earlier failure does not stop this, so a DISCONNECT can still be sent after a protocol
  // error.
  if (closed_ || closing_) return;
  closing_ = true;
  on_activity_ = nullptr;
  // Only a write already in flight must finish; the rest is moot.
  if (writing_) {
    // Shrinks from the back, so the front element being written stays in place.
    writes_.resize(1);
  } else {
    writes_.clear();
  }
  writes_.push_back(Pending{std::move(last), OutgoingKind::Disconnect, 0});
  timer_.expires_after(std::chrono::seconds(1));
  std::weak_ptr<Link> weak = shared_from_this();
  // Holds only a weak pointer, so the grace timer does not keep the Link alive.
  auto on_grace = [weak](const error_code& ec) {
    if (auto link = weak.lock(); link && !ec) link->close();
  };
  timer_.async_wait(std::move(on_grace));
  write_next();
}

void Link::close() {
  if (closed_) return;
  // Set first: closing the socket completes pending operations with errors, and their handlers
  // return on seeing it.
  closed_ = true;
  on_activity_ = nullptr;
  lookup_cancel_.emit(asio::cancellation_type::all);
  timer_.cancel();
  error_code ignored;
  stream_.lowest_layer().close(ignored);
}

void Link::fail(ConnectionError error, std::optional<std::uint8_t> disconnect_reason) {
  // The first failure is the cause; later ones are often just its consequences.
  if (failure_) return;
  failure_ = std::move(error);
  disconnect_reason_ = disconnect_reason;
  notify();
}

}  // namespace vireo::mqtt
