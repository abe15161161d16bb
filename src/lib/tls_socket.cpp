#include "lib/tls_socket.hpp"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace vireo {

TlsSocket::TlsSocket(const executor_type& ex, asio::ssl::context& ctx)
    : TlsSocket(asio::ip::tcp::socket(ex), ctx) {}

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)), ssl_(::SSL_new(ctx.native_handle())) {
  if (ssl_ == nullptr) throw std::bad_alloc();
  ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                           SSL_MODE_RELEASE_BUFFERS);
  // One read() takes whatever has arrived, not a record header and then its
  // body; what SSL holds back is always read before waiting on the socket.
  ::SSL_set_read_ahead(ssl_, 1);
}

TlsSocket::TlsSocket(asio::io_context& io, asio::ssl::context& ctx)
    : TlsSocket(io.get_executor(), ctx) {}

// The socket BIO does not own the descriptor: the socket closes it.
TlsSocket::~TlsSocket() {
  ::SSL_free(ssl_);
}

void TlsSocket::set_verify_mode(asio::ssl::verify_mode mode) {
  ::SSL_set_verify(ssl_, mode, ::SSL_get_verify_callback(ssl_));
}

TlsSocket::Step TlsSocket::handshake_step(asio::ssl::stream_base::handshake_type type) {
  if (!socket_.is_open()) return Step{Step::Done, asio::error::bad_descriptor, 0};
  if (::SSL_get_fd(ssl_) != socket_.native_handle()) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return Step{Step::Done, ec, 0};
    if (::SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
      return Step{
          Step::Done, {static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()}, 0};
    }
    if (type == asio::ssl::stream_base::client) {
      ::SSL_set_connect_state(ssl_);
    } else {
      ::SSL_set_accept_state(ssl_);
    }
  }
  ::ERR_clear_error();
  errno = 0;
  const int ret = ::SSL_do_handshake(ssl_);
  return ret == 1 ? Step{} : after(ret, errno);
}

TlsSocket::Step TlsSocket::read_step(asio::mutable_buffer buffer) {
  drained_ = false;
  if (buffer.size() == 0) return Step{};
  if (!socket_.is_open()) return Step{Step::Done, asio::error::bad_descriptor, 0};
  ::ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int ret = ::SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
  if (ret != 1) return after(ret, errno);
  // Records already read ahead are handed over together (a burst of small
  // packets is one read); anything short of a whole record waits its turn.
  auto* data = static_cast<std::uint8_t*>(buffer.data());
  while (n < buffer.size() && ::SSL_has_pending(ssl_) == 1) {
    std::size_t more = 0;
    if (::SSL_read_ex(ssl_, data + n, buffer.size() - n, &more) != 1) {
      // Reported by the next read, which starts from the same state.
      ::ERR_clear_error();
      return Step{Step::Done, {}, n};
    }
    n += more;
  }
  drained_ = ::SSL_has_pending(ssl_) == 0;
  return Step{Step::Done, {}, n};
}

TlsSocket::Step TlsSocket::write_step(asio::const_buffer buffer) {
  if (buffer.size() == 0) return Step{};
  if (!socket_.is_open()) return Step{Step::Done, asio::error::bad_descriptor, 0};
  ::ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  // One record at most: with partial writes SSL_write returns after each.
  const int ret = ::SSL_write_ex(ssl_, buffer.data(), std::min(buffer.size(), kRecordSize), &n);
  return ret == 1 ? Step{Step::Done, {}, n} : after(ret, errno);
}

TlsSocket::Step TlsSocket::shutdown_step() {
  if (!socket_.is_open()) return Step{Step::Done, asio::error::bad_descriptor, 0};
  ::ERR_clear_error();
  errno = 0;
  int ret = ::SSL_shutdown(ssl_);
  // 0: our close_notify is out; the second call waits for the peer's.
  if (ret == 0) {
    errno = 0;
    ret = ::SSL_shutdown(ssl_);
  }
  return ret == 1 ? Step{} : after(ret, errno);
}

// Classifies a failed SSL_* call the way asio::ssl::stream reports it.
TlsSocket::Step TlsSocket::after(int ret, int sys_errno) {
  const auto ssl_code = [](unsigned long e) {
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return boost::system::error_code(asio::ssl::error::stream_truncated);
    }
    return boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
  };
  switch (::SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return Step{Step::WantRead, {}, 0};
    case SSL_ERROR_WANT_WRITE:
      return Step{Step::WantWrite, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      return Step{Step::Done, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL: {
      if (const unsigned long e = ::ERR_get_error(); e != 0)
        return Step{Step::Done, ssl_code(e), 0};
      if (sys_errno != 0) {
        return Step{Step::Done, {sys_errno, boost::system::system_category()}, 0};
      }
      return Step{Step::Done, asio::ssl::error::stream_truncated, 0};
    }
    default:
      return Step{Step::Done, ssl_code(::ERR_get_error()), 0};
  }
}

}  // namespace vireo
