#pragma once

// A client TLS stream that runs OpenSSL straight on the socket's descriptor.
//
// asio::ssl::stream puts a BIO pair and two record-sized buffers between SSL
// and the socket and copies every record through them; here SSL reads the
// non-blocking socket itself and we only wait for readiness when it asks.
// What SSL writes goes to a buffer of ours that the socket drains: SSL_read
// may have to answer (a TLS 1.3 key update, an alert) while a record of an
// earlier write is still half sent, and SSL refuses that for good when it
// writes to the socket itself. SSL_write is only called with that buffer
// empty, so it holds at most one record and what SSL_read adds to it.
//
// It offers the members of asio::ssl::stream<tcp::socket> the agent uses,
// with the same completion signatures and error codes: OpenSSL failures in
// asio::error::get_ssl_category() (the ERR_get_error value), a peer gone
// without close_notify as asio::ssl::error::stream_truncated, a close_notify
// as asio::error::eof, cancellation as operation_aborted. After a fatal
// TLS error every later read and write reports that same error.
//
// One read and one write may be outstanding at once (on one thread or
// strand); a second read, or a second write, must wait for the first.
//
// A TLS 1.2 renegotiation the server asks for is carried out by whichever of
// SSL_read and SSL_write runs next (servers that ask for one break the
// connection when it is declined); TLS 1.3 post-handshake messages (session
// tickets, key updates) are handled inside SSL_read.

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace vireo {

namespace asio = boost::asio;

class TlsSocket {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket;
  using native_handle_type = SSL*;

  TlsSocket(const executor_type& ex, asio::ssl::context& ctx);
  TlsSocket(asio::io_context& io, asio::ssl::context& ctx);
  // Over a socket that is already connected.
  TlsSocket(asio::ip::tcp::socket socket, asio::ssl::context& ctx);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_; }
  native_handle_type native_handle() { return ssl_; }
  void set_verify_mode(asio::ssl::verify_mode mode);

  // The client handshake on the connected socket, signature void(error_code).
  // Cancellation: ends at once with operation_aborted; the stream is then
  // unusable (half a handshake) and is only good for closing.
  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code)>(
        Op<Handshake>{*this, Handshake{type}}, token, socket_);
  }

  // Decrypted bytes into the first non-empty buffer, void(error_code, size_t).
  // Cancellation (any type): ends at once with operation_aborted and nothing
  // read; the stream stays usable, a later read picks up where SSL left off.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      first = asio::mutable_buffer(*it);
      if (first.size() != 0) break;
    }
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Read>{*this, Read{first}}, token, socket_);
  }

  // At most one record from the buffers, void(error_code, size_t). Small
  // buffers of one call are gathered into one record, at the call (so also
  // with deferred: one write at a time). asio::async_write hands over at most
  // 16 buffers per call; to fill records, pass fewer or call this directly.
  // Cancellation: ends at once with operation_aborted; a record may be half
  // sent, so the stream is only good for closing.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Write>{*this, Write{gather(asio::buffer_sequence_begin(buffers),
                                      asio::buffer_sequence_end(buffers))}},
        token, socket_);
  }

  // Writes what the socket takes now, record by record, without waiting:
  // the bytes handed over (fewer than the buffer's when the socket is full
  // or SSL must read first; the rest then goes with async_write_some), or
  // the error in `ec`. No write may be in flight.
  std::size_t write_now(asio::const_buffer buffer, boost::system::error_code& ec);

  // Sends close_notify and waits for the peer's, void(error_code).
  // Cancellation: ends at once with operation_aborted; close the socket.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code)>(Op<Shutdown>{*this, {}},
                                                                       token, socket_);
  }

  // Closes the socket after one non-blocking attempt to send close_notify
  // (after a complete handshake and no fatal error), so that the peer sees
  // an orderly end; its answer is not awaited. Outstanding operations end
  // with operation_aborted. The destructor does the same.
  void close(boost::system::error_code& ec);

  // The largest plaintext of one TLS record.
  static constexpr std::size_t kRecordSize = 16384;

 private:
  // What one SSL_* call came to: finished, or waiting for the socket.
  struct Step {
    enum Kind : std::uint8_t { Done, WantRead, WantWrite } kind = Done;
    boost::system::error_code ec;
    std::size_t bytes = 0;
    // Waiting for the socket, or failed: nothing after it may run.
    bool stops() const { return kind != Done || ec; }
  };

  struct Handshake {
    asio::ssl::stream_base::handshake_type type;
    Step operator()(TlsSocket& s) { return s.handshake_step(type); }
  };
  struct Read {
    asio::mutable_buffer buffer;
    Step operator()(TlsSocket& s) { return s.read_step(buffer); }
  };
  struct Write {
    asio::const_buffer buffer;
    Step operator()(TlsSocket& s) { return s.write_step(buffer); }
  };
  struct Shutdown {
    Step operator()(TlsSocket& s) { return s.shutdown_step(); }
  };

  // Retries one SSL_* call until it finishes, waiting for the readiness it
  // asks for. A result known without waiting is posted, as for any Asio
  // operation, so loops such as async_write do not recurse.
  template <class Attempt>
  struct Op {
    TlsSocket& stream;
    Attempt attempt;
    enum class Phase : std::uint8_t { Starting, Waiting, Posted } phase = Phase::Starting;
    Step result{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (phase == Phase::Starting) {
        if constexpr (std::is_same_v<Attempt, Read>) {
          // Abandoning SSL_read at a readiness wait loses nothing.
          self.reset_cancellation_state(asio::enable_total_cancellation());
          // SSL holds nothing more: only the socket can bring the next
          // record, so wait for it rather than try a read() that comes back
          // empty. (The wait re-arms the descriptor: data already there
          // is reported at once.)
          if (std::exchange(stream.ssl_empty_, false) && attempt.buffer.size() != 0) {
            phase = Phase::Waiting;
            return stream.socket_.async_wait(asio::socket_base::wait_read, std::move(self));
          }
        }
      } else if (phase == Phase::Posted) {
        return finish(self, result);
      } else {
        if (!ec && self.cancelled() != asio::cancellation_type::none) {
          ec = asio::error::operation_aborted;
        }
        if (ec) return finish(self, Step{Step::Done, ec, 0});
      }
      const Step step = attempt(stream);
      if (step.kind == Step::Done) {
        if (phase == Phase::Waiting) return finish(self, step);
        phase = Phase::Posted;
        result = step;
        return asio::post(std::move(self));
      }
      phase = Phase::Waiting;
      stream.socket_.async_wait(step.kind == Step::WantRead ? asio::socket_base::wait_read
                                                            : asio::socket_base::wait_write,
                                std::move(self));
    }

    template <class Self>
    static void finish(Self& self, const Step& step) {
      if constexpr (std::is_same_v<Attempt, Read> || std::is_same_v<Attempt, Write>) {
        self.complete(step.ec, step.bytes);
      } else {
        self.complete(step.ec);
      }
    }
  };

  // The first non-empty buffer as it is, or, when small ones follow it, as
  // many of their bytes as fill one record, copied into gathered_.
  template <class Iterator>
  asio::const_buffer gather(Iterator it, Iterator end) {
    while (it != end && asio::const_buffer(*it).size() == 0)
      ++it;
    if (it == end) return {};
    const asio::const_buffer first(*it);
    Iterator next = it;
    ++next;
    while (next != end && asio::const_buffer(*next).size() == 0)
      ++next;
    if (next == end || first.size() >= kRecordSize) return first;
    gathered_.clear();
    for (; it != end && gathered_.size() < kRecordSize; ++it) {
      const asio::const_buffer b(*it);
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      gathered_.insert(gathered_.end(), p, p + std::min(b.size(), kRecordSize - gathered_.size()));
    }
    return asio::buffer(gathered_);
  }

  Step handshake_step(asio::ssl::stream_base::handshake_type type);
  Step read_step(asio::mutable_buffer buffer);
  Step write_step(asio::const_buffer buffer);
  Step shutdown_step();
  Step after(int ret, int sys_errno);
  // Sends what SSL wrote: Done once all of it is out, WantWrite while the
  // socket is full.
  Step flush();
  void send_close_notify();
  static BIO* output_bio(TlsSocket& owner);

  asio::ip::tcp::socket socket_;
  SSL* ssl_;
  std::vector<std::uint8_t> gathered_;  // reused; only a gathering write fills it
  // Records SSL wrote, not yet all handed to the socket (from out_sent_ on).
  std::vector<std::uint8_t> out_;
  std::size_t out_sent_ = 0;
  // Plaintext bytes of the write under way that SSL took; reported once
  // their record is out.
  std::size_t committed_ = 0;
  // The first fatal TLS or socket error: the SSL object is dead after it.
  boost::system::error_code failed_;
  // The last read succeeded and left SSL nothing buffered.
  bool ssl_empty_ = false;
};

}  // namespace vireo
