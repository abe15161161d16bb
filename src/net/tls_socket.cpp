#include "net/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace vireo {

namespace {

// SSL's output BIO: appends to the owning socket's out_ and never refuses,
// so SSL never keeps a half-written record of its own.
struct OutputBio {
  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* made = ::BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vireo out");
      if (made == nullptr) throw std::bad_alloc();
      ::BIO_meth_set_write_ex(made, &write);
      ::BIO_meth_set_ctrl(made, &ctrl);
      ::BIO_meth_set_create(made, [](BIO* b) {
        ::BIO_set_init(b, 1);
        return 1;
      });
      return made;
    }();
    return m;
  }

  static int write(BIO* b, const char* data, std::size_t size, std::size_t* written) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(::BIO_get_data(b));
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    try {
      out->insert(out->end(), p, p + size);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    *written = size;
    return 1;
  }

  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

// Kept between records while small; a large one (a burst's full record) is
// given back so that an idle connection holds nothing.
constexpr std::size_t kKeptOutput = 4096;

}  // namespace

TlsSocket::TlsSocket(const executor_type& ex, asio::ssl::context& ctx)
    : TlsSocket(asio::ip::tcp::socket(ex), ctx) {}

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)), ssl_(::SSL_new(ctx.native_handle())) {
  if (ssl_ == nullptr) throw std::bad_alloc();
  // SSL keeps its record buffers: letting them go while idle cost a 17 KiB
  // allocation and release per record read and written, and saved no
  // resident memory (the freed pages stay with the heap).
  ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read() takes whatever has arrived, not a record header and then its
  // body; what SSL holds back is always read before waiting on the socket.
  ::SSL_set_read_ahead(ssl_, 1);
}

TlsSocket::TlsSocket(asio::io_context& io, asio::ssl::context& ctx)
    : TlsSocket(io.get_executor(), ctx) {}

// The socket BIO does not own the descriptor: the socket closes it.
TlsSocket::~TlsSocket() {
  if (socket_.is_open()) send_close_notify();
  ::SSL_free(ssl_);
}

void TlsSocket::set_verify_mode(asio::ssl::verify_mode mode) {
  ::SSL_set_verify(ssl_, mode, ::SSL_get_verify_callback(ssl_));
}

void TlsSocket::close(boost::system::error_code& ec) {
  if (socket_.is_open()) send_close_notify();
  socket_.close(ec);
}

void TlsSocket::send_close_notify() {
  if (failed_ || ::SSL_is_init_finished(ssl_) != 1 ||
      (::SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) {
    return;
  }
  if (::ERR_peek_error() != 0) ::ERR_clear_error();
  if (::SSL_shutdown(ssl_) < 0) {
    ::ERR_clear_error();
    return;
  }
  // One try: behind a full socket it is not sent, and the peer sees a cut.
  flush();
}

BIO* TlsSocket::output_bio(TlsSocket& owner) {
  BIO* b = ::BIO_new(OutputBio::method());
  if (b != nullptr) ::BIO_set_data(b, &owner.out_);
  return b;
}

TlsSocket::Step TlsSocket::flush() {
  while (out_sent_ < out_.size()) {
    const ssize_t n = ::send(socket_.native_handle(), out_.data() + out_sent_,
                             out_.size() - out_sent_, MSG_NOSIGNAL);
    if (n >= 0) {
      out_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step{Step::WantWrite, {}, 0};
    return Step{Step::Done, {errno, boost::system::system_category()}, 0};
  }
  out_sent_ = 0;
  out_.clear();
  if (out_.capacity() > kKeptOutput) std::vector<std::uint8_t>().swap(out_);
  return Step{};
}

TlsSocket::Step TlsSocket::handshake_step(asio::ssl::stream_base::handshake_type type) {
  if (!socket_.is_open()) return Step{Step::Done, asio::error::bad_descriptor, 0};
  if (failed_) return Step{Step::Done, failed_, 0};
  if (::SSL_get_rfd(ssl_) != socket_.native_handle()) {
    boost::system::error_code ec;
    // The connect's wait left the socket registered for writability for
    // good, and edge-triggered, every acknowledgement of what we send would
    // then wake the loop for nothing: registered afresh, it waits for
    // reading only until a write has to wait.
    const auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return Step{Step::Done, ec, 0};
    const int fd = socket_.release(ec);
    if (ec) return Step{Step::Done, ec, 0};
    socket_.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return Step{Step::Done, ec, 0};
    }
    socket_.non_blocking(true, ec);
    if (ec) return Step{Step::Done, ec, 0};
    BIO* in = ::BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE);
    BIO* out = output_bio(*this);
    if (in == nullptr || out == nullptr) {
      ::BIO_free(in);
      ::BIO_free(out);
      return Step{Step::Done, asio::error::no_memory, 0};
    }
    ::SSL_set_bio(ssl_, in, out);
    if (type == asio::ssl::stream_base::client) {
      ::SSL_set_connect_state(ssl_);
    } else {
      ::SSL_set_accept_state(ssl_);
    }
  }
  // A flight written earlier goes out before SSL waits for the answer.
  if (const Step sent = flush(); sent.stops()) return sent;
  ::ERR_clear_error();
  errno = 0;
  const int ret = ::SSL_do_handshake(ssl_);
  const Step step = ret == 1 ? Step{} : after(ret, errno);
  const Step sent = flush();
  // A failure's alert had its one try.
  if (step.kind == Step::Done && step.ec) return step;
  if (sent.stops()) return sent;
  return step;
}

TlsSocket::Step TlsSocket::read_step(asio::mutable_buffer buffer) {
  ssl_empty_ = false;
  if (buffer.size() == 0) return Step{};
  if (!socket_.is_open()) return Step{Step::Done, asio::error::bad_descriptor, 0};
  if (failed_) return Step{Step::Done, failed_, 0};
  // Clearing costs more than a look, and only a stale entry would make a
  // plain "want read" look like a failure.
  if (::ERR_peek_error() != 0) ::ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int ret = ::SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
  Step step;
  if (ret != 1) {
    step = after(ret, errno);
  } else {
    // Records already read ahead are handed over together (a burst of small
    // packets is one read); anything short of a whole record waits its turn.
    auto* data = static_cast<std::uint8_t*>(buffer.data());
    while (n < buffer.size() && ::SSL_has_pending(ssl_) == 1) {
      std::size_t more = 0;
      errno = 0;
      if (const int r = ::SSL_read_ex(ssl_, data + n, buffer.size() - n, &more); r != 1) {
        // A fatal error is kept (after() does) and reported by the next
        // read; the bytes before it are good.
        after(r, errno);
        break;
      }
      n += more;
    }
    ssl_empty_ = !failed_ && ::SSL_has_pending(ssl_) == 0;
    step = Step{Step::Done, {}, n};
  }
  // What SSL answered (a key update, an alert) leaves now; behind a full
  // socket it goes with the next write, or before this read waits again.
  // A socket error here is left for the write side or the next read to
  // meet in its own terms.
  if (out_sent_ < out_.size()) {
    const Step sent = flush();
    if (!failed_ && sent.kind == Step::WantWrite && step.kind == Step::WantRead) return sent;
  }
  return step;
}

TlsSocket::Step TlsSocket::write_step(asio::const_buffer buffer) {
  if (buffer.size() == 0) return Step{};
  if (!socket_.is_open()) return Step{Step::Done, asio::error::bad_descriptor, 0};
  if (failed_) return Step{Step::Done, failed_, 0};
  // SSL_write only ever sees an empty output buffer: what a read added, or
  // the rest of our own record, goes first.
  if (const Step sent = flush(); sent.stops()) return sent;
  if (committed_ != 0) return Step{Step::Done, {}, std::exchange(committed_, 0)};
  if (::ERR_peek_error() != 0) ::ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  // One record at most: with partial writes SSL_write returns after each.
  const int ret = ::SSL_write_ex(ssl_, buffer.data(), std::min(buffer.size(), kRecordSize), &n);
  if (ret != 1) {
    const Step step = after(ret, errno);
    // A renegotiation's flight, or a failure's alert.
    const Step sent = flush();
    if (step.kind == Step::WantRead && sent.kind == Step::WantWrite) return sent;
    return step;
  }
  const Step sent = flush();
  if (sent.kind == Step::WantWrite) {
    committed_ = n;
    return sent;
  }
  if (sent.ec) return sent;
  return Step{Step::Done, {}, n};
}

std::size_t TlsSocket::write_now(asio::const_buffer buffer, boost::system::error_code& ec) {
  ec.clear();
  std::size_t done = 0;
  while (done < buffer.size()) {
    const Step step = write_step(buffer + done);
    if (step.kind != Step::Done) break;
    if (step.ec) {
      ec = step.ec;
      break;
    }
    done += step.bytes;
  }
  return done;
}

TlsSocket::Step TlsSocket::shutdown_step() {
  if (!socket_.is_open()) return Step{Step::Done, asio::error::bad_descriptor, 0};
  if (failed_) return Step{Step::Done, failed_, 0};
  ::ERR_clear_error();
  errno = 0;
  int ret = 0;
  if ((::SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
    ret = ::SSL_shutdown(ssl_);
    if (ret < 0) return after(ret, errno);
  }
  if (const Step sent = flush(); sent.stops()) return sent;
  if (ret == 1) return Step{};
  // Our close_notify is out; this call waits for the peer's.
  errno = 0;
  ret = ::SSL_shutdown(ssl_);
  return ret == 1 ? Step{} : after(ret, errno);
}

// Classifies a failed SSL_* call the way asio::ssl::stream reports it; a
// fatal one is kept.
TlsSocket::Step TlsSocket::after(int ret, int sys_errno) {
  const auto ssl_code = [](unsigned long e) {
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return boost::system::error_code(asio::ssl::error::stream_truncated);
    }
    return boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
  };
  boost::system::error_code ec;
  switch (::SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return Step{Step::WantRead, {}, 0};
    case SSL_ERROR_WANT_WRITE:
      return Step{Step::WantWrite, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      return Step{Step::Done, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL:
      if (const unsigned long e = ::ERR_get_error(); e != 0) {
        ec = ssl_code(e);
      } else if (sys_errno != 0) {
        ec = {sys_errno, boost::system::system_category()};
      } else {
        ec = asio::ssl::error::stream_truncated;
      }
      break;
    default:
      ec = ssl_code(::ERR_get_error());
      break;
  }
  failed_ = ec;
  return Step{Step::Done, ec, 0};
}

}  // namespace vireo
