/*
 * Carries the MQTT byte stream over TLS. open() resolves the host, connects, sets the expected
 * peer name or address and only then shakes hands, turning a failure at each step into a
 * ConnectionError. Reads and writes hand their result to a callback, and the first write gets
 * special treatment to recover a late alert. closed_ is shared by them all: once close() has set
 * it, failures are passed on without looking for a TLS cause.
 */
#include "mqtt/client/tls_stream.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include "net/lookup.hpp"

namespace vireo::mqtt {

namespace {

ConnectionError error_of(ConnectionError::Kind kind, std::string text) {
  return ConnectionError{kind, std::move(text), std::nullopt};
}

// SNI and the name check only for names; an address is matched as such.
bool set_up_verification(SSL* ssl, const std::string& host) {
  // The parse error is the test itself: a host that does not parse as an IP address is taken for a
  // name.
  error_code not_address;
  asio::ip::make_address(host, not_address);
  if (not_address) {
    // Without the root's trailing dot, as certificates name hosts (RFC 6066).
    std::string name = host;
    // "broker." is sent and checked as "broker"; with the dot it would not match the certificate's
    // name.
    if (name.ends_with('.')) name.pop_back();
    return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
           SSL_set1_host(ssl, name.c_str()) == 1;
  }
  return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
}

}  // namespace

TlsStream::TlsStream(Executor ex, asio::ssl::context& tls) : stream_(std::move(ex), tls) {}

Task<Result<void, ConnectionError>> TlsStream::open(std::string host, std::uint16_t port) {
  // A lookup hanging in the system resolver is abandoned by close().
  auto [rec, endpoints] =
      co_await async_lookup(stream_.get_executor(), host, std::to_string(port), LookupFlags(),
                            asio::bind_cancellation_slot(lookup_cancel_.slot(), use_nothrow));
  if (rec) {
    co_return error_of(ConnectionError::Kind::Io,
                       fmt::format("cannot resolve {}: {}", host, rec.message()));
  }
  auto [cec, endpoint] = co_await asio::async_connect(stream_.next_layer(), endpoints, use_nothrow);
  if (cec) {
    co_return error_of(ConnectionError::Kind::Io,
                       fmt::format("cannot connect to {}:{}: {}", host, port, cec.message()));
  }
  // The expected identity must be in place before the handshake, which is when OpenSSL checks the
  // certificate against it.
  SSL* ssl = stream_.native_handle();
  if (!set_up_verification(ssl, host)) {
    co_return error_of(ConnectionError::Kind::Tls,
                       fmt::format("cannot set up TLS verification for {}", host));
  }
  stream_.set_verify_mode(asio::ssl::verify_peer);
  auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (!hec) co_return Result<void, ConnectionError>();
  // The handshake error alone does not say why a certificate was rejected; the verify result does.
  // X509_V_OK here means the handshake failed for another reason, described below from the error
  // code.
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK && !closed_) {
    co_return error_of(ConnectionError::Kind::Tls,
                       fmt::format("TLS handshake with {} failed: certificate verify failed ({})",
                                   host, X509_verify_cert_error_string(verdict)));
  }
  ConnectionError e = stream_error(hec, "the TLS handshake");
  e.kind = ConnectionError::Kind::Tls;
  co_return e;
}

void TlsStream::read_some(std::span<std::uint8_t> into, Done done) {
  stream_.async_read_some(asio::buffer(into.data(), into.size()), std::move(done));
}

// The bytes are not copied, so they must stay valid until done runs. The first write wraps done:
// if it fails while the stream is open, one read follows, and an SSL error from that read replaces
// the write error. Any other outcome of the read reports the original write error.
void TlsStream::write(std::span<const std::uint8_t> bytes, Done done) {
  if (written_) {
    asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), std::move(done));
    return;
  }
  written_ = true;
  auto on_written = [this, done = std::move(done)](const error_code& wec, std::size_t n) mutable {
    if (!wec || closed_) return done(wec, n);
    auto on_alert = [this, wec, done = std::move(done)](const error_code& aec, std::size_t) {
      const bool told = aec && aec.category() == asio::error::get_ssl_category() && !closed_;
      done(told ? aec : wec, 0);
    };
    stream_.async_read_some(asio::buffer(alert_buf_), std::move(on_alert));
  };
  asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), std::move(on_written));
}

std::size_t TlsStream::write_now(std::span<const std::uint8_t> bytes, error_code& ec) {
  // Zero with ec clear means nothing was taken, which leaves the bytes for write().
  ec.clear();
  // The first write looks for the broker's alert on its way; closed: moot.
  if (!written_ || closed_) return 0;
  return stream_.write_now(asio::buffer(bytes.data(), bytes.size()), ec);
}

void TlsStream::close() {
  if (closed_) return;
  // Set before anything is cancelled, so handlers that run as a result already see it and a second
  // call does nothing.
  closed_ = true;
  lookup_cancel_.emit(asio::cancellation_type::all);
  error_code ignored;
  stream_.close(ignored);
}

StreamFactory tls_streams(std::shared_ptr<asio::ssl::context> tls) {
  // The captured pointer keeps the context alive as long as the factory or a copy of it exists;
  // each stream gets only a reference.
  return [tls](Executor ex) -> std::unique_ptr<ByteStream> {
    return std::make_unique<TlsStream>(std::move(ex), *tls);
  };
}

}  // namespace vireo::mqtt
