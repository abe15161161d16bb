#include "net/http/http.hpp"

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
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "net/http/proxy.hpp"
#include "net/http/url.hpp"
#include "net/lookup.hpp"
#include "net/tls_socket.hpp"

namespace vireo::http {

namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;
// OpenSSL straight on the socket, as for the broker.
using TlsStream = TlsSocket;

namespace {

constexpr int kMaxRedirects = 10;
// Large reads and pieces: a download costs a read and a write per 64 KiB,
// not per 512 bytes.
constexpr std::size_t kPieceSize = 64 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
// curl's limits for an answer head and for one of its lines.
constexpr std::size_t kHeadLimit = 300 * 1024;
constexpr std::size_t kLineLimit = 100 * 1024;
constexpr std::size_t kLongestField = 60 * 1024;
// A chunk-size line with its extensions; the trailer counts as a head.
constexpr std::size_t kChunkLineLimit = 4 * 1024;
constexpr std::size_t kBufferLimit = kHeadLimit + kReadSize;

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
    // Beast has the names these had before RFC 9110.
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Content";
    // Beast names these vendor codes, which no standard defines.
    case 444:
    case 499:
    case 599:
      return kUnknown;
    default:
      break;
  }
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
using TlsContext = std::shared_ptr<asio::ssl::context>;

Result<TlsContext, std::string> build_tls_context() {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // A missing bundle or directory is not fatal here: the handshake then
    // fails with a verification error that says what is missing.
    error_code ignored;
    ctx->set_default_verify_paths(ignored);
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

bool expect_peer(SSL* ssl, const Url& url) {
  if (url.ip_literal) {
    const std::string ip = url.host.substr(0, url.host.find('%'));
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str()) == 1;
  }
  // SNI only for names, and never with the root's trailing dot (RFC 6066);
  // certificates do not carry it either.
  std::string name = url.host;
  if (name.ends_with('.')) name.pop_back();
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

std::string handshake_error(TlsStream& s, const error_code& ec) {
  const long verdict = SSL_get_verify_result(s.native_handle());
  if (verdict != X509_V_OK) {
    return fmt::format("TLS certificate verify failed: {}", X509_verify_cert_error_string(verdict));
  }
  return "TLS handshake failed: " + error_text(ec);
}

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

// Where the head at the start of data ends (after its empty line), or npos;
// lines may end with a bare LF. Lines ending before `from` were looked at.
std::size_t head_end(std::string_view data, std::size_t from) {
  for (auto nl = data.find('\n', from); nl != std::string_view::npos;
       nl = data.find('\n', nl + 1)) {
    if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
  }
  return std::string_view::npos;
}

// "HTTP/1.1 200" and "HTTP/1.1 200OK" as the parser wants them.
void complete_status_line(std::string& line) {
  constexpr std::size_t kCodeEnd = 12;
  if (line.size() < kCodeEnd || !line.starts_with("HTTP/") || line[8] != ' ') return;
  if (line.size() == kCodeEnd || line[kCodeEnd] != ' ') line.insert(kCodeEnd, " ");
}

// A head as sloppy servers send it, in the form the parser accepts.
Result<std::string, error_code> normalize_head(std::string_view head) {
  std::string out;
  out.reserve(head.size() + head.size() / 16);
  bool first = true;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kLineLimit) return error_code(bh::error::header_limit);
    // Beast cannot keep a field over 64 KiB; none that this client reads
    // is ever that long, so such a line is left out.
    if (!first && line.size() > kLongestField) continue;
    out.append(line);
    if (first) complete_status_line(out);
    first = false;
    out.append("\r\n");
  }
  return out;
}

// Beast throws when a field (a trailer's too) is over 64 KiB.
template <class Parser>
std::size_t put(Parser& parser, asio::const_buffer bytes, error_code& ec) {
  try {
    return parser.put(bytes, ec);
  } catch (const std::length_error&) {
    ec = bh::error::header_limit;
    return 0;
  }
}

std::string_view buffered(const boost::beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

asio::mutable_buffer read_space(boost::beast::flat_buffer& b) {
  return b.prepare(std::min(kReadSize, b.max_size() - b.size()));
}

bool closed(const error_code& ec) {
  // Many servers close without a TLS close_notify.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Reads one answer head into parser; what follows it stays in the buffer.
// Cancellation: ends with operation_aborted.
template <class Stream, class Parser>
Task<error_code> read_head(Stream& s, boost::beast::flat_buffer& buffer, Parser& parser) {
  const auto state = co_await asio::this_coro::cancellation_state;
  std::size_t looked = 0;
  for (;;) {
    const std::string_view data = buffered(buffer);
    if (const auto end = head_end(data, looked); end != std::string_view::npos) {
      if (end > kHeadLimit) co_return bh::error::header_limit;
      auto head = normalize_head(data.substr(0, end));
      if (!head) co_return head.error();
      error_code ec;
      // Bounded above, before it was whole.
      parser.header_limit(std::numeric_limits<std::uint32_t>::max());
      put(parser, asio::buffer(*head), ec);
      buffer.consume(end);
      if (!ec && !parser.is_header_done()) ec = bh::error::bad_version;
      co_return ec;
    }
    if (data.size() > kHeadLimit) co_return bh::error::header_limit;
    looked = data.size() > 2 ? data.size() - 2 : 0;
    if (is_cancelled(state)) co_return asio::error::operation_aborted;
    auto [ec, n] = co_await s.async_read_some(read_space(buffer), use_nothrow);
    buffer.commit(n);
    if (closed(ec))
      co_return buffer.size() > 0 ? bh::error::partial_message : bh::error::end_of_stream;
    if (ec) co_return ec;
  }
}

// What a chunked body's parser waits for when it asks for more: the next
// chunk-size line (after the CRLF that ends a chunk's data), or the last
// chunk with its trailer. Both are bounded.
error_code check_waiting(std::string_view waiting) {
  if (waiting.starts_with("\r\n")) waiting.remove_prefix(2);
  if (waiting.find('\n') == std::string_view::npos) {
    return waiting.size() > kChunkLineLimit ? bh::error::bad_chunk_extension : error_code();
  }
  return waiting.size() > kHeadLimit ? bh::error::header_limit : error_code();
}

// Extensions that arrived whole in one read are bounded here.
struct ChunkHeaderLimit {
  void operator()(std::uint64_t, std::string_view extensions, error_code& ec) const {
    if (extensions.size() > kChunkLineLimit) ec = bh::error::bad_chunk_extension;
  }
};

}  // namespace

struct Connection {
  TlsContext tls;
  std::variant<std::monostate, tcp::socket, TlsStream> stream;
  boost::beast::flat_buffer buffer{kBufferLimit};
  std::optional<bh::response_parser<bh::buffer_body>> parser;
  ChunkHeaderLimit chunk_header_limit;  // the parser holds it by reference
  std::optional<Error> pending;         // met while a piece was still to be handed out
  std::array<char, kPieceSize> piece;

  long status() const { return parser ? static_cast<long>(parser->get().result_int()) : 0; }

  // Ends any operation in progress at once; a healthy TLS connection says
  // close_notify first.
  void close() {
    error_code ignored;
    if (auto* s = std::get_if<TlsStream>(&stream)) {
      s->close(ignored);
    } else if (auto* s = std::get_if<tcp::socket>(&stream)) {
      s->close(ignored);
    }
  }

  // Hands what is buffered to the parser until the piece is full, the body
  // ends or more bytes are needed.
  error_code parse_buffered() {
    error_code ec;
    while (buffer.size() > 0 && !parser->is_done()) {
      const auto used = put(*parser, buffer.data(), ec);
      buffer.consume(used);
      if (ec == bh::error::need_more) {
        return parser->chunked() ? check_waiting(buffered(buffer)) : error_code();
      }
      if (ec == bh::error::need_buffer) return {};
      if (ec || used == 0) return ec;
    }
    return ec;
  }

  // A 3xx that is followed: where to.
  std::optional<std::string> redirect() const {
    switch (status()) {
      case 300:  // with a Location: the server's preferred choice, as curl takes it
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

template <class Stream, class Request>
Task<std::optional<Error>> send(Stream& s, const Request& request) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (is_cancelled(state)) co_return stopped();
  auto [ec, written] = co_await bh::async_write(s, request, use_nothrow);
  if (ec == asio::error::operation_aborted) co_return stopped();
  if (ec) co_return request_error("could not send the request: " + error_text(ec));
  co_return std::nullopt;
}

// Sends the request and reads the head of the final answer (interim 1xx
// answers are skipped). target: origin form, or absolute form for a proxy.
template <class Stream>
Task<Result<void, Error>> request_head(Stream& s, Connection& c, Url url, std::string target) {
  bh::request<bh::empty_body> request(bh::verb::get, target, 11);
  request.set(bh::field::host, url.authority());
  request.set(bh::field::accept, "*/*");
  auto failed = co_await send(s, request);
  if (failed) co_return std::move(*failed);
  for (;;) {
    c.parser.emplace();
    c.parser->body_limit(boost::none);
    c.parser->eager(true);
    c.parser->on_chunk_header(c.chunk_header_limit);
    const error_code ec = co_await read_head(s, c.buffer, *c.parser);
    if (ec) co_return head_error(ec);
    const long code = c.status();
    // 000 to 099 are no answers at all.
    if (code < 100) co_return head_error(bh::error::bad_status);
    if (code >= 200 || code == 101) co_return Result<void, Error>();
  }
}

// host:port, as a tunnel is asked for.
std::string tunnel_target(const Url& url) {
  const std::string host = url.host.substr(0, url.host.find('%'));
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, url.port);
  return fmt::format("{}:{}", host, url.port);
}

// Asks the proxy for a tunnel to url's host; TLS to the origin follows.
Task<Result<void, Error>> open_tunnel(tcp::socket& s, Connection& c, const Url& url) {
  const std::string target = tunnel_target(url);
  bh::request<bh::empty_body> request(bh::verb::connect, target, 11);
  request.set(bh::field::host, target);
  auto failed = co_await send(s, request);
  if (failed) co_return std::move(*failed);
  bh::response_parser<bh::empty_body> answer;
  answer.skip(true);  // a tunnel's answer has no body
  const error_code ec = co_await read_head(s, c.buffer, answer);
  if (ec) co_return head_error(ec);
  const long code = answer.get().result_int();
  if (code < 200 || code > 299) {
    co_return request_error("the proxy refused the tunnel: HTTP " + status_text(code));
  }
  // TLS starts on the bare socket: nothing may have come after the answer.
  if (c.buffer.size() != 0) co_return head_error(bh::error::unexpected_body);
  co_return Result<void, Error>();
}

std::string short_body_text(const bh::response_parser<bh::buffer_body>& p) {
  if (auto left = p.content_length_remaining()) {
    return fmt::format("transfer closed with {} bytes remaining to read", *left);
  }
  return "transfer closed with outstanding read data remaining";
}

template <class Stream>
Task<Result<std::string_view, Error>> read_piece(Stream& s, Connection& c) {
  const auto state = co_await asio::this_coro::cancellation_state;
  auto& parser = *c.parser;
  auto& body = parser.get().body();
  body.data = c.piece.data();
  body.size = c.piece.size();
  for (;;) {
    error_code ec = c.parse_buffered();
    const std::size_t got = c.piece.size() - body.size;
    if (!ec && got == 0 && !parser.is_done()) {
      if (is_cancelled(state)) co_return stopped();
      auto [read_ec, n] = co_await s.async_read_some(read_space(c.buffer), use_nothrow);
      c.buffer.commit(n);
      ec = read_ec;
      // The end of a body without length; one with a length must be whole.
      if (closed(ec)) parser.put_eof(ec);
      if (!ec) continue;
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
      if (got == 0) co_return e;
      c.pending = std::move(e);
    }
    co_return std::string_view(c.piece.data(), got);
  }
}

// One request on a connection of its own, up to the final answer's head;
// through the proxy when there is one.
Task<Result<std::unique_ptr<Connection>, Error>> exchange(Url url, TlsContext tls,
                                                          std::optional<Proxy> proxy) {
  const auto state = co_await asio::this_coro::cancellation_state;
  auto ex = co_await asio::this_coro::executor;
  const std::string& host = proxy ? proxy->host : url.host;
  const std::uint16_t port = proxy ? proxy->port : url.port;
  if (is_cancelled(state)) co_return stopped();
  auto [lookup_ec, found] = co_await async_lookup(ex, host, std::to_string(port),
                                                  tcp::resolver::numeric_service, use_nothrow);
  if (lookup_ec == asio::error::operation_aborted) co_return stopped();
  if (lookup_ec || found.empty()) {
    const std::string why = lookup_ec ? error_text(lookup_ec) : "no address";
    co_return request_error(fmt::format("could not resolve host {}: {}", host, why));
  }

  tcp::socket socket(ex);
  error_code last;
  bool connected = false;
  for (const auto& entry : found) {
    error_code ignored;
    socket.close(ignored);
    if (is_cancelled(state)) co_return stopped();
    auto [ec] = co_await socket.async_connect(entry.endpoint(), use_nothrow);
    if (ec == asio::error::operation_aborted) co_return stopped();
    if (!ec) {
      connected = true;
      break;
    }
    last = ec;
  }
  if (!connected) {
    co_return request_error(
        fmt::format("could not connect to {} port {}: {}", host, port, error_text(last)));
  }

  auto c = std::make_unique<Connection>();
  c->tls = std::move(tls);
  Result<void, Error> head;
  if (url.tls()) {
    if (proxy) {
      auto tunnel = co_await open_tunnel(socket, *c, url);
      if (!tunnel) co_return std::move(tunnel).error();
    }
    auto& s = c->stream.emplace<TlsStream>(std::move(socket), *c->tls);
    if (!expect_peer(s.native_handle(), url)) {
      co_return request_error("could not set up TLS for " + url.host);
    }
    if (is_cancelled(state)) co_return stopped();
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, use_nothrow);
    if (ec == asio::error::operation_aborted) co_return stopped();
    if (ec) co_return request_error(handshake_error(s, ec));
    if (is_cancelled(state)) co_return stopped();
    head = co_await request_head(s, *c, url, url.target);
  } else {
    auto& s = c->stream.emplace<tcp::socket>(std::move(socket));
    // Named first: g++ 12 destroys a ?: temporary in a co_await twice.
    std::string target = proxy ? url.text() : url.target;
    if (is_cancelled(state)) co_return stopped();
    head = co_await request_head(s, *c, url, std::move(target));
  }
  if (!head) co_return std::move(head).error();
  co_return std::move(c);
}

}  // namespace

std::string status_text(long code) {
  return fmt::format("{} {}", code, reason_phrase(code));
}

Reader::Reader(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

long Reader::status() const {
  return c_->status();
}

Task<Result<std::string_view, Error>> Reader::read_some() {
  const auto state = co_await asio::this_coro::cancellation_state;
  Connection& c = *c_;
  if (c.pending) {
    Error e = std::move(*c.pending);
    c.pending.reset();
    co_return e;
  }
  if (is_cancelled(state)) {
    c.close();
    co_return stopped();
  }
  Result<std::string_view, Error> piece = std::string_view();
  if (auto* s = std::get_if<TlsStream>(&c.stream)) {
    piece = co_await read_piece(*s, c);
  } else {
    piece = co_await read_piece(std::get<tcp::socket>(c.stream), c);
  }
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
    if (current.tls() && !tls) {
      if (is_cancelled(state)) co_return stopped();
      auto made = co_await offload(blocking_pool(), make_tls_context);
      if (!made) co_return request_error(std::move(made).error());
      tls = std::move(made).value();
    }
    auto proxy = proxy_for(current, [](const char* name) { return std::getenv(name); });
    if (!proxy) co_return request_error(std::move(proxy).error());
    if (is_cancelled(state)) co_return stopped();
    auto answered = co_await exchange(current, tls, std::move(proxy).value());
    if (!answered) co_return std::move(answered).error();
    std::unique_ptr<Connection> c = std::move(answered).value();
    const auto location = c->redirect();
    if (!location) co_return Reader(std::move(c));
    c.reset();
    if (redirects == kMaxRedirects) {
      co_return request_error(
          fmt::format("too many redirects (more than {}) from {}", kMaxRedirects, url));
    }
    auto next = resolve_location(current, *location);
    if (!next) {
      co_return request_error(fmt::format("redirect to '{}' refused: {}", *location, next.error()));
    }
    // The credentials answer carries the device's private key.
    if (current.tls() && !next->tls()) {
      co_return request_error(
          fmt::format("redirect to '{}' refused: it leaves https for plain http", *location));
    }
    current = std::move(next).value();
  }
}

Task<Result<Response, Error>> get(std::string url) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (is_cancelled(state)) co_return stopped();
  auto reader = co_await open(std::move(url));
  if (!reader) co_return std::move(reader).error();
  Response response;
  response.status = reader->status();
  for (;;) {
    if (is_cancelled(state)) co_return stopped();
    auto piece = co_await reader->read_some();
    if (!piece) co_return std::move(piece).error();
    if (piece->empty()) break;
    response.body.append(*piece);
  }
  co_return response;
}

}  // namespace vireo::http
