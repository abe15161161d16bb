/*
 * Fetches a URL with GET, over plain TCP or TLS, and hands the body out in pieces. open parses the
 * URL and calls exchange for each hop, which resolves, connects, does the handshake and reads the
 * head; redirects are followed on a new connection each time. The Connection that remains goes
 * into a Reader, whose read_some is called until it returns an empty piece; get does this and
 * collects the body. Failures and cancellation come back as Error values, which is why
 * stop_requested is checked before the awaits that do the work.
 */
#include "lib/http.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <optional>
#include <variant>

#include "lib/error.hpp"
#include "lib/lookup.hpp"
#include "lib/tls_socket.hpp"
#include "lib/url.hpp"

namespace vireo::http {

namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;
// OpenSSL straight on the socket, as for the broker.
using TlsStream = TlsSocket;

namespace {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kPieceSize = 64 * 1024;
// Applies to one head at a time: request_head makes a new parser for each interim answer, and the
// count starts again.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

std::string_view reason_phrase(long code) {
  constexpr std::string_view kUnknown = "<unknown status code>";
  switch (code) {
    // Codes of the registry that Beast lacks.
    case 103:
      return "Early Hints";
    case 418:
      return "I'm a teapot";
    case 425:
      return "Too Early";
    // Beast names these vendor codes, which no standard defines.
    case 444:
    case 499:
    case 599:
      return kUnknown;
    default:
      break;
  }
  // Only three-digit codes reach the cast to the Beast enumeration.
  if (code < 100 || code > 999) return kUnknown;
  const auto phrase = bh::obsolete_reason(static_cast<bh::status>(code));
  if (phrase == "<unknown-status>") return kUnknown;
  return {phrase.data(), phrase.size()};
}

std::string error_text(const error_code& ec) {
  return os_error_text(std::error_code(ec));
}

Error request_error(std::string text) {
  return {Error::Where::Request, std::move(text)};
}

Error stopped() {
  return {Error::Where::Stopped, "transfer stopped"};
}

// A cancellation that arrived while nothing was awaited makes the next
// co_await throw; every step checks first and answers with a value instead.
bool stop_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

using TlsContext = std::shared_ptr<asio::ssl::context>;

Result<TlsContext, std::string> build_tls_context() {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // A missing bundle or directory is not fatal here: the handshake then
    // fails with a verification error that says what is missing.
    error_code ignored;
    ctx->set_default_verify_paths(ignored);
    // A failed load leaves entries in this thread's OpenSSL error queue, where a later, unrelated
    // TLS call could take them for its own.
    ERR_clear_error();
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return std::string("could not set up TLS: ") + e.code().message();
  }
}

// Reads the trust store: blocking, so it runs on the pool.
Result<TlsContext, std::string> make_tls_context() {
  auto made = build_tls_context();
  // The pool's threads may live as long as the process: free OpenSSL's
  // state for this thread (error queue, random generators) now.
  OPENSSL_thread_stop();
  return made;
}

// Must run before the handshake. verify_peer alone checks the certificate chain; this adds which
// host or address the certificate has to be issued for. A false result means that OpenSSL did not
// accept the setting, and exchange gives up.
bool expect_peer(SSL* ssl, const Url& url) {
  if (url.ip_literal) {
    // Cuts off an IPv6 zone, which certificates do not carry. Without a `%`, find returns npos and
    // substr keeps the whole host.
    const std::string ip = url.host.substr(0, url.host.find('%'));
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str()) == 1;
  }
  // SNI only for names.
  return SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 &&
         SSL_set1_host(ssl, url.host.c_str()) == 1;
}

std::string handshake_error(TlsStream& s, const error_code& ec) {
  // Asked first because it names the exact reason, while ec only says that verification failed. If
  // the verdict is X509_V_OK, the handshake broke for another reason and ec is the better source.
  const long verdict = SSL_get_verify_result(s.native_handle());
  if (verdict != X509_V_OK) {
    return fmt::format("TLS certificate verify failed: {}", X509_verify_cert_error_string(verdict));
  }
  return "TLS handshake failed: " + error_text(ec);
}

// Beast's HTTP errors share one category, so any of its codes serves for the comparison.
// end_of_stream and partial_message belong to it too, so callers must test for those first.
bool is_parse_error(const error_code& ec) {
  return ec.category() == bh::make_error_code(bh::error::bad_version).category();
}

Error head_error(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return stopped();
  if (ec == bh::error::end_of_stream) {
    return request_error("the server closed the connection without answering");
  }
  if (ec == bh::error::partial_message) {
    return request_error("the server closed the connection in the middle of its answer");
  }
  if (is_parse_error(ec)) return request_error("malformed answer from the server: " + ec.message());
  return request_error("could not receive the answer: " + error_text(ec));
}

}  // namespace

// State of one request, kept on the heap so that its address stays fixed while a Reader is moved.
// tls stands before stream because members are destroyed in reverse order, and the stream must go
// before its context. buffer holds bytes received beyond the head, so the body reads must go on
// using it. Views returned by read_piece point into piece and last until the next read.
struct Connection {
  TlsContext tls;
  std::variant<std::monostate, tcp::socket, TlsStream> stream;
  boost::beast::flat_buffer buffer;
  std::optional<bh::response_parser<bh::buffer_body>> parser;
  std::optional<Error> pending;  // met while a piece was still to be handed out
  std::array<char, kPieceSize> piece;

  // Is 0 until request_head has created a parser.
  long status() const { return parser ? static_cast<long>(parser->get().result_int()) : 0; }

  // Null while stream still holds monostate, so close does nothing then.
  tcp::socket* socket() {
    if (auto* s = std::get_if<TlsStream>(&stream)) return &s->next_layer();
    return std::get_if<tcp::socket>(&stream);
  }

  // Ends any operation in progress at once.
  void close() {
    if (auto* s = socket()) {
      error_code ignored;
      s->close(ignored);
    }
  }

  // A 3xx that is followed: where to.
  std::optional<std::string> redirect() const {
    switch (status()) {
      case 301:
      case 302:
      case 303:
      case 307:
      case 308:
        break;
      default:
        return std::nullopt;
    }
    const auto& head = parser->get();
    auto it = head.find(bh::field::location);
    if (it == head.end() || it->value().empty()) return std::nullopt;
    return std::string(it->value());
  }
};

namespace {

// Sends the request and reads the head of the final answer (interim 1xx
// answers are skipped).
template <class Stream>
Task<Result<void, Error>> request_head(Stream& s, Connection& c, Url url) {
  const auto state = co_await asio::this_coro::cancellation_state;
  bh::request<bh::empty_body> request(bh::verb::get, url.target, 11);
  request.set(bh::field::host, url.authority());
  request.set(bh::field::accept, "*/*");
  if (stop_requested(state)) co_return stopped();
  auto [write_ec, written] = co_await bh::async_write(s, request, use_nothrow);
  if (write_ec == asio::error::operation_aborted) co_return stopped();
  if (write_ec) co_return request_error("could not send the request: " + error_text(write_ec));
  for (;;) {
    // A Beast parser handles a single message, so each answer needs a new one. c.buffer is kept,
    // since it may already hold the start of the next head.
    c.parser.emplace();
    c.parser->header_limit(kHeaderLimit);
    // Lifts Beast's default body limit, which would otherwise make a large download fail.
    c.parser->body_limit(boost::none);
    if (stop_requested(state)) co_return stopped();
    auto [ec, read] = co_await bh::async_read_header(s, c.buffer, *c.parser, use_nothrow);
    if (ec == asio::ssl::error::stream_truncated) {
      // Maps a TLS stream closed without close_notify to the codes plain TCP would give, so
      // head_error can tell no answer from a broken one.
      ec = c.parser->got_some() ? bh::error::partial_message : bh::error::end_of_stream;
    }
    if (ec) co_return head_error(ec);
    const long code = c.status();
    // 100, 102 or 103 go round again for the real answer. 101 ends the loop although it is a 1xx,
    // because no further HTTP answer need follow it.
    if (code < 100 || code >= 200 || code == 101) co_return Result<void, Error>();
  }
}

std::string short_body_text(const bh::response_parser<bh::buffer_body>& p) {
  if (auto left = p.content_length_remaining()) {
    return fmt::format("transfer closed with {} bytes remaining to read", *left);
  }
  return "transfer closed with outstanding read data remaining";
}

// Returns the next body bytes, or an empty view once the message is complete. The parser writes
// into c.piece and lowers body.size by what it stored: if 65000 of 65536 are left, 536 bytes
// arrived.
template <class Stream>
Task<Result<std::string_view, Error>> read_piece(Stream& s, Connection& c) {
  const auto state = co_await asio::this_coro::cancellation_state;
  auto& parser = *c.parser;
  for (;;) {
    if (parser.is_done()) co_return std::string_view();
    auto& body = parser.get().body();
    body.data = c.piece.data();
    body.size = c.piece.size();
    if (stop_requested(state)) co_return stopped();
    auto [ec, used] = co_await bh::async_read_some(s, c.buffer, parser, use_nothrow);
    const std::size_t got = c.piece.size() - body.size;
    // Only says that the piece is full; the rest comes with the next call.
    if (ec == bh::error::need_buffer) ec = {};
    if (ec == asio::ssl::error::stream_truncated) {
      // Closed without a TLS close_notify, as many servers do: the end of
      // the stream as over plain TCP. A body with a length must be whole.
      ec = {};
      // Lets the parser judge the early end: a body without a length is now complete, while one
      // with bytes or chunks still due sets ec to partial_message.
      parser.put_eof(ec);
    }
    if (ec) {
      Error e{Error::Where::Body, {}};
      if (ec == asio::error::operation_aborted) {
        e = stopped();
      } else if (ec == bh::error::partial_message) {
        e.text = short_body_text(parser);
      } else if (is_parse_error(ec)) {
        e.text = "malformed body: " + ec.message();
      } else {
        e.text = "could not receive the body: " + error_text(ec);
      }
      // If bytes arrived along with the error, they are handed out first and the error waits in
      // c.pending for the next call.
      if (got == 0) co_return e;
      c.pending = std::move(e);
    }
    // A read may consume only framing, such as a chunk header, and yield no bytes. It must then
    // loop, because an empty view would be taken for the end of the body.
    if (got > 0) co_return std::string_view(c.piece.data(), got);
  }
}

// One request on a connection of its own, up to the final answer's head.
Task<Result<std::unique_ptr<Connection>, Error>> exchange(Url url, TlsContext tls) {
  const auto state = co_await asio::this_coro::cancellation_state;
  auto ex = co_await asio::this_coro::executor;
  if (stop_requested(state)) co_return stopped();
  auto [lookup_ec, found] = co_await async_lookup(ex, url.host, std::to_string(url.port),
                                                  tcp::resolver::numeric_service, use_nothrow);
  if (lookup_ec == asio::error::operation_aborted) co_return stopped();
  if (lookup_ec || found.empty()) {
    const std::string why = lookup_ec ? error_text(lookup_ec) : "no address";
    co_return request_error(fmt::format("could not resolve host {}: {}", url.host, why));
  }

  tcp::socket socket(ex);
  error_code last;
  bool connected = false;
  for (const auto& entry : found) {
    error_code ignored;
    // Closing makes the next async_connect open the socket afresh with the protocol of its
    // endpoint, so an IPv4 address can follow a failed IPv6 one. On the first pass there is
    // nothing to close.
    socket.close(ignored);
    if (stop_requested(state)) co_return stopped();
    auto [ec] = co_await socket.async_connect(entry.endpoint(), use_nothrow);
    if (ec == asio::error::operation_aborted) co_return stopped();
    if (!ec) {
      connected = true;
      break;
    }
    // Only the error of the last address tried reaches the message.
    last = ec;
  }
  if (!connected) {
    co_return request_error(
        fmt::format("could not connect to {} port {}: {}", url.host, url.port, error_text(last)));
  }

  auto c = std::make_unique<Connection>();
  c->tls = std::move(tls);
  Result<void, Error> head;
  if (url.tls()) {
    // The stream is built in its final place inside the Connection, since s is used by reference
    // across the awaits that follow.
    auto& s = c->stream.emplace<TlsStream>(std::move(socket), *c->tls);
    if (!expect_peer(s.native_handle(), url)) {
      co_return request_error("could not set up TLS for " + url.host);
    }
    if (stop_requested(state)) co_return stopped();
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, use_nothrow);
    if (ec == asio::error::operation_aborted) co_return stopped();
    if (ec) co_return request_error(handshake_error(s, ec));
    if (stop_requested(state)) co_return stopped();
    head = co_await request_head(s, *c, url);
  } else {
    auto& s = c->stream.emplace<tcp::socket>(std::move(socket));
    if (stop_requested(state)) co_return stopped();
    head = co_await request_head(s, *c, url);
  }
  if (!head) co_return std::move(head).error();
  co_return std::move(c);
}

}  // namespace

std::string status_text(long code) {
  return fmt::format("{} {}", code, reason_phrase(code));
}

Reader::Reader(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
// These members are defaulted here, where Connection is a complete type, as unique_ptr needs that
// to delete it.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

long Reader::status() const {
  return c_->status();
}

Task<Result<std::string_view, Error>> Reader::read_some() {
  const auto state = co_await asio::this_coro::cancellation_state;
  Connection& c = *c_;
  // Comes before the cancellation check, so an error that was held back is reported even if a stop
  // has arrived since. It is cleared and thus reported once.
  if (c.pending) {
    Error e = std::move(*c.pending);
    c.pending.reset();
    co_return e;
  }
  if (stop_requested(state)) {
    c.close();
    co_return stopped();
  }
  Result<std::string_view, Error> piece = std::string_view();
  if (auto* s = std::get_if<TlsStream>(&c.stream)) {
    piece = co_await read_piece(*s, c);
  } else {
    piece = co_await read_piece(std::get<tcp::socket>(c.stream), c);
  }
  // Also closes when an error is merely pending, as nothing more will be read. The piece stays
  // valid, because its bytes lie in the Connection and not in the socket.
  if (!piece || c.pending) c.close();
  co_return piece;
}

Task<Result<Reader, Error>> open(std::string url) {
  const auto state = co_await asio::this_coro::cancellation_state;
  auto parsed = parse_url(url);
  if (!parsed) co_return request_error(std::move(parsed).error());
  Url current = std::move(parsed).value();
  TlsContext tls;
  for (int redirects = 0;; ++redirects) {
    // Built at the first https hop and reused for later ones, so a plain http transfer never loads
    // the trust store.
    if (current.tls() && !tls) {
      if (stop_requested(state)) co_return stopped();
      auto made = co_await offload(blocking_pool(), make_tls_context);
      if (!made) co_return request_error(std::move(made).error());
      tls = std::move(made).value();
    }
    if (stop_requested(state)) co_return stopped();
    auto answered = co_await exchange(current, tls);
    if (!answered) co_return std::move(answered).error();
    std::unique_ptr<Connection> c = std::move(answered).value();
    const auto location = c->redirect();
    if (!location) co_return Reader(std::move(c));
    // Drops the redirecting connection, with any body unread, before the next one is opened.
    // location is a string of its own and survives this.
    c.reset();
    // redirects counts those already followed. At 10 the eleventh is refused, so at most 11
    // requests are sent.
    if (redirects == kMaxRedirects) {
      co_return request_error(
          fmt::format("too many redirects (more than {}) from {}", kMaxRedirects, url));
    }
    // Resolved against the current hop, not the first URL, so a relative Location works after a
    // change of host.
    auto next = resolve_location(current, *location);
    if (!next) {
      co_return request_error(fmt::format("redirect to '{}' refused: {}", *location, next.error()));
    }
    current = std::move(next).value();
  }
}

// Any HTTP status counts as success here, so callers must look at response.status. The whole body
// is held in memory, and an error midway discards what was collected.
Task<Result<Response, Error>> get(std::string url) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (stop_requested(state)) co_return stopped();
  auto reader = co_await open(std::move(url));
  if (!reader) co_return std::move(reader).error();
  Response response;
  response.status = reader->status();
  for (;;) {
    if (stop_requested(state)) co_return stopped();
    auto piece = co_await reader->read_some();
    if (!piece) co_return std::move(piece).error();
    if (piece->empty()) break;
    // Copies the bytes, since the next read_some overwrites the memory that piece points to.
    response.body.append(*piece);
  }
  co_return response;
}

}  // namespace vireo::http
