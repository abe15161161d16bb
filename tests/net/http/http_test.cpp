/*
 * Runs the HTTP client against live local servers and checks the bodies, error texts and error
 * kinds it returns. get fetches a whole response, while drain reads piece by piece and keeps what
 * arrived before a failure. RawServer writes exact bytes for the framing cases; HttpServiceProcess
 * serves routes, one process for all HttpTest cases and a new one for each serve() call in
 * HttpsTest. A TLS case calls serve() first, then trust_it() if the certificate is to be accepted,
 * then makes its request. Trust and proxy settings go through environment variables, which are
 * process-wide and so are unset after use.
 */
#include "net/http/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "support/ports.hpp"
#include "support/private_network.hpp"
#include "support/prov_fixtures.hpp"
#include "support/run.hpp"
#include "support/tinyproxy.hpp"

namespace vireo {
namespace {

using test::HttpServiceProcess;
using tcp = asio::ip::tcp;

// Each call has a context of its own, so no pending handler carries over to the next request. An
// HTTP error status is still a value; an error means that the transfer itself failed.
Result<http::Response, http::Error> get(const std::string& url) {
  asio::io_context io;
  return test::run_task(io, http::get(url));
}

// Reads url's body until its end or a failure, noting what arrived.
Task<std::optional<http::Error>> drain(std::string url, std::string* received) {
  // url is taken by value so that the coroutine's frame owns it, while received must outlive the
  // coroutine. A failure to open leaves received untouched, and the status of an opened answer is
  // not looked at.
  auto reader = co_await http::open(std::move(url));
  if (!reader) co_return std::move(reader).error();
  for (;;) {
    auto piece = co_await reader->read_some();
    if (!piece) co_return std::move(piece).error();
    // An empty piece is the regular end of the body. On a later error the pieces appended so far
    // stay in received, which is how tests see a partial body.
    if (piece->empty()) co_return std::nullopt;
    received->append(*piece);
  }
}

// Answers each connection with the bytes given for its request target (as
// they are, so any framing can be written), then closes it.
using Answers = std::map<std::string, std::string>;

// Handles one connection at a time on its own thread: the next is accepted only after the current
// one has sent its head and been answered. The heads are kept for tests to inspect, and they alone
// need the mutex, since the answers never change after construction.
class RawServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the thread
  // starts, so a client may connect as soon as the constructor returns.
  explicit RawServer(Answers answers)
      : answers_(std::move(answers)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this] { serve(); }) {}
  // The thread may be blocked in accept, so a throwaway connection wakes it. The flag has to be
  // set first: otherwise serve() could take that connection for a client and wait for a head,
  // while join() waits for serve() and wake stays open.
  ~RawServer() {
    stopping_ = true;
    tcp::socket wake(io_);
    error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + target;
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy, so the caller can go through it without the lock while the thread adds more.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket s(io_);
      error_code ec;
      acceptor_.accept(s, ec);
      // The second check catches the destructor's wake-up connection before anything is read from
      // it.
      if (ec || stopping_) return;
      std::string head;
      asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) continue;
      // The target lies between the first two spaces, query included: in "GET /x?a=b HTTP/1.1"
      // start is 4, the next space is at 10, and the six characters between them are the key
      // looked up in answers_.
      const auto start = head.find(' ') + 1;
      const std::string target = head.substr(start, head.find(' ', start) - start);
      {
        // The head is stored before the answer goes out, so a client that has its answer can count
        // on finding its request in heads().
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      auto it = answers_.find(target);
      // Both arms name strings that outlive the write, so the buffer stays valid. A write error is
      // ignored on purpose of the loop: a client that gives up on an endless answer must not stop
      // the server from taking the next connection.
      asio::write(s, asio::buffer(it == answers_.end() ? kNotFound : it->second), ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  static inline const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  const Answers answers_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  // Declared last because members are initialized in this order: the thread uses the flag, the
  // mutex and the vector at once, so they must exist before it starts.
  std::thread thread_;
};

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The query is part of a route's key, so "/ok" and "/ok?from=rel" are separate entries. The
    // body "moved" of /redirect must never reach a caller, because the redirect is followed.
    nlohmann::json routes = {
        {"/ok", {{"status", 200}, {"body", "hello"}}},
        {"/missing", {{"status", 404}, {"body", "nope"}}},
        {"/empty", {{"status", 204}}},
        {"/redirect", {{"status", 302}, {"body", "moved"}, {"location", "/ok"}}},
        {"/deep/er/rel", {{"status", 301}, {"location", "../../ok?from=rel"}}},
        {"/choices", {{"status", 300}, {"location", "/ok"}}},
        {"/ok?from=rel", {{"status", 200}, {"body", "relative"}}},
        {"/loop", {{"status", 307}, {"location", "/loop"}}},
        {"/to-file", {{"status", 302}, {"location", "file:///etc/passwd"}}},
        {"/broken", {{"status", 200}, {"body", "0123456789abcdef"}, {"mode", "close_mid_body"}}},
        // Four bytes, then nothing for as long as the service lives.
        {"/stall",
         {{"status", 200},
          {"body", std::string(400, 'x')},
          {"mode", "trickle"},
          {"chunk", 4},
          {"delay", 600}}},
        {"/hang", {{"mode", "hang"}}},
    };
    // /hop/0 -> /hop/1 -> ... -> /hop/10 -> /ok: eleven redirects from /hop/0.
    for (int i = 0; i <= 10; ++i) {
      const std::string next = i == 10 ? "/ok" : "/hop/" + std::to_string(i + 1);
      routes["/hop/" + std::to_string(i)] = {{"status", 302}, {"location", next}};
    }
    service_ = std::make_unique<HttpServiceProcess>(routes);
  }
  static void TearDownTestSuite() { service_.reset(); }

  static std::string url(const std::string& path) { return service_->url(path); }

  // Shared by the whole suite, so its record of requests also holds those of earlier tests; a test
  // must pick out its own by path.
  static std::unique_ptr<HttpServiceProcess> service_;
};

std::unique_ptr<HttpServiceProcess> HttpTest::service_;

TEST(HttpStatusText, StandardPhraseOrUnknown) {
  // Codes without a standard phrase, in or out of the usual range, keep their number and get the
  // placeholder. 413, 414 and 422 are given with their current standard names, not the older ones
  // such as "Payload Too Large".
  const std::pair<long, std::string> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {103, "103 Early Hints"},
      {425, "425 Too Early"},
      {413, "413 Content Too Large"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {422, "422 Unprocessable Content"},
      {299, "299 <unknown status code>"},
      {444, "444 <unknown status code>"},  // nginx's, not a standard code
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [code, text] : cases)
    EXPECT_EQ(http::status_text(code), text) << code;
}

TEST_F(HttpTest, WholeBodyForAnyStatus) {
  // The 404 rows show that an error status still comes with its body and is not turned into an
  // http::Error.
  const std::tuple<std::string, long, std::string> cases[] = {
      {"/ok", 200, "hello"},      {"/missing", 404, "nope"},
      {"/empty", 204, ""},        {"/redirect", 200, "hello"},  // followed
      {"/unknown-path", 404, ""},
  };
  for (const auto& [path, status, body] : cases) {
    auto r = get(url(path));
    ASSERT_TRUE(r) << path << ": " << r.error().text;
    EXPECT_EQ(r->status, status) << path;
    EXPECT_EQ(r->body, body) << path;
  }
}

TEST_F(HttpTest, SendsOnlyHostAndAccept) {
  // The query makes this request easy to tell from the other /ok requests that the shared service
  // has recorded.
  ASSERT_TRUE(get(url("/ok?headers")));
  std::optional<test::RecordedRequest> seen;
  for (auto& r : service_->requests()) {
    if (r.path == "/ok?headers") seen = r;
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  std::map<std::string, std::string> headers(seen->headers.begin(), seen->headers.end());
  // Comparing the whole map makes an added field, such as a User-Agent, fail the test, while the
  // order of the fields does not matter.
  EXPECT_EQ(headers,
            (std::map<std::string, std::string>{
                {"Host", "127.0.0.1:" + std::to_string(service_->port())}, {"Accept", "*/*"}}));
}

TEST_F(HttpTest, RequestFailuresAreValues) {
  const std::string port = std::to_string(test::closed_port());
  // A text ending in a space is only a prefix: the resolver's own reason follows and differs
  // between systems. The check below then also asks for more text than the prefix, so that a
  // missing reason is noticed. Names under .invalid are reserved and never resolve.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + port + "/x",
       "could not connect to 127.0.0.1 port " + port + ": Connection refused (os error 111)"},
      {"not a url", "malformed URL: no scheme"},
      {"ftp://127.0.0.1/x", "unsupported URL scheme 'ftp'"},
      {"http://name.invalid/x", "could not resolve host name.invalid: "},
  };
  for (const auto& [u, text] : cases) {
    auto r = get(u);
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().where, http::Error::Where::Request) << u;
    if (text.back() == ' ') {
      EXPECT_EQ(r.error().text.rfind(text, 0), 0u) << r.error().text;
      EXPECT_GT(r.error().text.size(), text.size()) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, text) << u;
    }
  }
}

TEST_F(HttpTest, RedirectsFollowedUpToTen) {
  // Starting at /hop/1, the hops 1 to 10 give exactly ten redirects, the most that are allowed;
  // /hop/0 further down needs an eleventh and is refused.
  const std::pair<std::string, std::string> followed[] = {
      {"/redirect", "hello"},
      {"/deep/er/rel", "relative"},  // "../../ok?from=rel" against /deep/er/
      {"/hop/1", "hello"},           // ten redirects
      {"/choices", "hello"},         // 300 with a Location
  };
  for (const auto& [path, body] : followed) {
    auto r = get(url(path));
    ASSERT_TRUE(r) << path << ": " << r.error().text;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, body) << path;
  }
  // An absolute Location, here to the same service.
  RawServer absolute(Answers{{"/elsewhere", "HTTP/1.1 308 Permanent Redirect\r\nLocation: " +
                                                url("/ok") + "\r\nContent-Length: 0\r\n\r\n"}});
  auto r = get(absolute.url("/elsewhere"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "hello");

  // The error names the URL the caller asked for, not the hop where the limit was reached. A
  // redirect to a file URL is refused as a failed request, so no local file is read through it.
  const std::pair<std::string, std::string> refused[] = {
      {"/hop/0", "too many redirects (more than 10) from " + url("/hop/0")},
      {"/loop", "too many redirects (more than 10) from " + url("/loop")},
      {"/to-file", "redirect to 'file:///etc/passwd' refused: unsupported URL scheme 'file'"},
  };
  for (const auto& [path, text] : refused) {
    auto failed = get(url(path));
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().where, http::Error::Where::Request) << path;
    EXPECT_EQ(failed.error().text, text);
  }
}

// A header field line of exactly `size` bytes, its line end not counted.
std::string field(const std::string& name, std::size_t size) {
  // The two bytes taken off are the ": ". With "X-Big" and 102400 the value has 102393 characters,
  // and 5 + 2 + 102393 is 102400 again. size must be at least the name's length plus two, or the
  // unsigned subtraction wraps round.
  return name + ": " + std::string(size - name.size() - 2, 'v') + "\r\n";
}

// curl's limits: a header line of 100 KiB, a head of 300 KiB.
constexpr std::size_t kLine = 100 * 1024;
constexpr std::size_t kHead = 300 * 1024;
const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Every framing of a body, sloppy heads, and answers that break off or
// never end.
TEST(HttpBodies, FramingAndShortBodies) {
  // The long cases sit close to the limits. In /long-head the third field has 307200 - 204800 -
  // 100 = 102300 bytes; with the status line, Content-Length and line ends the head comes to
  // 307144 bytes, just under 307200. In /head-too-long the three fields alone reach 307200, so the
  // status line takes it over, while no single line exceeds 102400. The endless cases send 16 MiB
  // without finishing their line.
  RawServer server(Answers{
      {"/length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"},
      {"/chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n"},
      {"/until-close", "HTTP/1.1 200 OK\r\n\r\nhello world"},
      {"/interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"/no-location", "HTTP/1.1 302 Found\r\nContent-Length: 4\r\n\r\nstay"},
      {"/not-modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n"},
      {"/short-length", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello world"},
      {"/short-chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
      {"/bad-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n"},
      {"/no-answer", ""},
      {"/half-head", "HTTP/1.1 200 OK\r\nContent-"},
      {"/not-http", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
      // Sloppy but accepted, as curl accepts them.
      {"/no-reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"},
      {"/no-reason-404", "HTTP/1.1 404\r\nContent-Length: 4\r\n\r\nnope"},
      {"/glued-reason", "HTTP/1.1 200OK\r\nContent-Length: 2\r\n\r\nok"},
      {"/bare-lf", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok"},
      {"/bare-lf-chunked", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\r\nok\r\n0\r\n\r\n"},
      {"/long-line", "HTTP/1.1 200 OK\r\n" + field("X-Big", kLine) + "Content-Length: 2\r\n\r\nok"},
      {"/long-head", "HTTP/1.1 200 OK\r\n" + field("X-A", kLine) + field("X-B", kLine) +
                         field("X-C", kHead - 2 * kLine - 100) + "Content-Length: 2\r\n\r\nok"},
      {"/line-too-long", "HTTP/1.1 200 OK\r\n" + field("X-Big", kLine + 1) + "\r\n"},
      {"/head-too-long", "HTTP/1.1 200 OK\r\n" + field("X-A", kLine) + field("X-B", kLine) +
                             field("X-C", kHead - 2 * kLine) + "\r\n"},
      {"/status-000", "HTTP/1.1 000 None\r\nContent-Length: 0\r\n\r\n"},
      {"/status-099", "HTTP/1.1 099 None\r\nContent-Length: 0\r\n\r\n"},
      // Chunk-size lines and trailers are bounded; a server sending an
      // endless one is cut off long before it is done.
      {"/short-extension", kChunked + "2;x=" + std::string(2000, 'a') + "\r\nok\r\n0\r\n\r\n"},
      {"/whole-extension", kChunked + "2;x=" + std::string(5000, 'a') + "\r\nok\r\n0\r\n\r\n"},
      {"/endless-extension", kChunked + "1;x=" + std::string(16 << 20, 'a')},
      {"/trailer", kChunked + "2\r\nok\r\n0\r\nX-Check: 1\r\nX-More: 2\r\n\r\n"},
      {"/huge-trailer-field", kChunked + "2\r\nok\r\n0\r\n" + field("X-Pad", kLine) + "\r\n"},
      {"/endless-trailer", kChunked + "2\r\nok\r\n0\r\nX-Pad: " + std::string(16 << 20, 'a')},
  });
  // where doubles as the success mark: a case with a nonzero status and where left at Request is
  // expected to succeed, and body_or_error is then the body. With status 0 or where set to Body it
  // is the error text, and the status itself is not compared.
  struct Case {
    std::string target;
    long status;  // 0: no answer head
    std::string body_or_error;
    http::Error::Where where = http::Error::Where::Request;
  };
  // /short-length promises 20 bytes and sends 11, so 9 remain. A 304 has no body whatever its
  // Content-Length says, so /not-modified ends cleanly. A chunk extension of 2000 characters
  // passes and one of 5000 does not. A trailer field as long as the longest accepted header line
  // is refused, so trailers have a tighter bound than the head.
  const Case cases[] = {
      {"/length", 200, "hello world"},
      {"/chunked", 200, "hello world"},
      {"/until-close", 200, "hello world"},
      {"/interim", 200, "ok"},
      {"/no-location", 302, "stay"},
      {"/not-modified", 304, ""},
      {"/short-length", 200, "transfer closed with 9 bytes remaining to read",
       http::Error::Where::Body},
      {"/short-chunked", 200, "transfer closed with outstanding read data remaining",
       http::Error::Where::Body},
      {"/bad-chunk", 200, "malformed body: bad chunk", http::Error::Where::Body},
      {"/no-answer", 0, "the server closed the connection without answering"},
      {"/half-head", 0, "the server closed the connection in the middle of its answer"},
      {"/not-http", 0, "malformed answer from the server: bad version"},
      {"/no-reason", 200, "ok"},
      {"/no-reason-404", 404, "nope"},
      {"/glued-reason", 200, "ok"},
      {"/bare-lf", 200, "ok"},
      {"/bare-lf-chunked", 200, "ok"},
      {"/long-line", 200, "ok"},
      {"/long-head", 200, "ok"},
      {"/line-too-long", 0, "malformed answer from the server: header limit exceeded"},
      {"/head-too-long", 0, "malformed answer from the server: header limit exceeded"},
      {"/status-000", 0, "malformed answer from the server: bad status"},
      {"/status-099", 0, "malformed answer from the server: bad status"},
      {"/short-extension", 200, "ok"},
      {"/whole-extension", 200, "malformed body: bad chunk extension", http::Error::Where::Body},
      {"/endless-extension", 200, "malformed body: bad chunk extension", http::Error::Where::Body},
      {"/trailer", 200, "ok"},
      {"/huge-trailer-field", 200, "malformed body: header limit exceeded",
       http::Error::Where::Body},
      {"/endless-trailer", 200, "malformed body: header limit exceeded", http::Error::Where::Body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    asio::io_context io;
    std::string received;
    // Reading piece by piece comes first, since it also shows the partial state. A case that
    // succeeds is then fetched again with get, which must put together the same body and also
    // reports the status.
    auto outcome = test::run(io, drain(server.url(c.target), &received));
    const bool ok = c.status != 0 && c.where == http::Error::Where::Request;
    if (ok) {
      EXPECT_FALSE(outcome) << outcome->text;
      EXPECT_EQ(received, c.body_or_error);
      auto whole = get(server.url(c.target));
      ASSERT_TRUE(whole);
      EXPECT_EQ(whole->status, c.status);
      EXPECT_EQ(whole->body, c.body_or_error);
    } else {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->where, c.where);
      EXPECT_EQ(outcome->text, c.body_or_error);
    }
  }
  // What a short body delivered before it broke off is handed out.
  asio::io_context io;
  std::string received;
  // The 11 bytes that did arrive are kept although the transfer ends in an error.
  ASSERT_TRUE(test::run(io, drain(server.url("/short-length"), &received)));
  EXPECT_EQ(received, "hello world");
}

TEST(HttpBodies, HostHeaderNamesThePort) {
  RawServer server(Answers{{"/x", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  // get gives a value for any status, so the answer matters little here; the test is about the
  // head that the server recorded.
  ASSERT_TRUE(get(server.url("/x?a=b")));
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  // rfind with position 0 matches only at the very start, so this is a "starts with" check on the
  // request line, query included.
  EXPECT_EQ(heads[0].rfind("GET /x?a=b HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos)
      << heads[0];
}

TEST_F(HttpTest, BodyBreakingOffIsReportedAsBody) {
  asio::io_context io;
  std::string received;
  // The service breaks off after half of the 16 bytes: 8 arrive and 8 are still missing. drain
  // keeps the first half, while get below gives only the error.
  auto outcome = test::run(io, drain(url("/broken"), &received));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->where, http::Error::Where::Body);
  EXPECT_EQ(outcome->text, "transfer closed with 8 bytes remaining to read");
  EXPECT_EQ(received, "01234567");
  auto whole = get(url("/broken"));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().where, http::Error::Where::Body);
}

// Cancelling the awaiting coroutine ends a transfer that waits for the head
// and one whose body has stalled, without waiting for the server.
TEST_F(HttpTest, CancellationEndsTheTransferAtOnce) {
  for (const std::string path : {"/hang", "/stall"}) {
    SCOPED_TRACE(path);
    asio::io_context io;
    asio::cancellation_signal signal;
    std::string received;
    bool done = false;
    std::optional<http::Error> outcome;
    // Cancellation has to come back as an ordinary error value; an exception leaving the coroutine
    // would arrive in e and fail the test.
    auto finished = [&](std::exception_ptr e, std::optional<http::Error> r) {
      EXPECT_FALSE(e);
      outcome = std::move(r);
      done = true;
    };
    asio::co_spawn(io, drain(url(path), &received),
                   asio::bind_cancellation_slot(signal.slot(), std::move(finished)));
    // Tells when the transfer is really waiting, so that the signal does not hit it while it is
    // still connecting. For /stall that is when the first bytes are in; for /hang no byte ever
    // comes, so the service's own record of the request is asked.
    auto started = [&] {
      if (path == "/stall") return !received.empty();
      const auto seen = service_->paths();
      return std::find(seen.begin(), seen.end(), path) != seen.end();
    };
    // Runs the context in small steps so that started() is checked in between; io.run() would not
    // return while the transfer hangs. 400 steps of up to 50 ms bound the wait at about 20
    // seconds.
    for (int i = 0; i < 400 && !started() && !done; ++i)
      io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(started());
    ASSERT_FALSE(done);
    // A coroutine started with co_spawn reacts by default only to terminal cancellation; a weaker
    // type would be filtered out.
    signal.emit(asio::cancellation_type::terminal);
    // The server would keep the transfer going for minutes.
    for (int i = 0; i < 400 && !done; ++i)
      io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(done);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->where, http::Error::Where::Stopped);
    // /stall has delivered its first chunk of four bytes by now, and those are kept after the
    // cancellation.
    EXPECT_EQ(received, path == "/stall" ? "xxxx" : "");
  }
}

// TLS against certificates made for the case; SSL_CERT_FILE stands in for
// the system trust store.
class HttpsTest : public ::testing::Test {
 protected:
  // A self-signed certificate for the given subjectAltName, trusted or not.
  HttpServiceProcess& serve(const std::string& san,
                            nlohmann::json routes = nlohmann::json::object()) {
    // The certificate is self-signed, so the same file can later serve as its own trust anchor.
    // The common name matches no host used here, which leaves subjectAltName to decide. The key is
    // written without a passphrase so that the service can load it unattended.
    const std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    auto made = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                             "/CN=vireo test", "-addext", "subjectAltName=" + san, "-keyout", key,
                             "-out", cert});
    // Not an ASSERT: those return without a value, and this function has to return a reference.
    EXPECT_TRUE(made && made->success());
    // Set after the caller's routes, so these two paths are there in every case and replace routes
    // of the same name.
    routes["/ok"] = {{"status", 200}, {"body", "hello"}};
    routes["/broken"] = {{"status", 200}, {"body", "0123456789abcdef"}, {"mode", "close_mid_body"}};
    service_ = std::make_unique<HttpServiceProcess>(routes, HttpServiceProcess::Tls{cert, key});
    return *service_;
  }
  // Needs serve() to have written the certificate before a request is made. TearDown removes the
  // variable again, so that the next case starts without this trust.
  void trust_it() { ::setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // The port comes from the running service, so serve() must have been called; before that
  // service_ is null.
  std::string url_for(const std::string& host, const std::string& path = "/ok") const {
    return "https://" + host + ":" + std::to_string(service_->port()) + path;
  }

  test::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the service is gone before the directory with
  // its certificate and key.
  std::unique_ptr<HttpServiceProcess> service_;
};

TEST_F(HttpsTest, UntrustedCertificateIsRefused) {
  // trust_it() is left out, so the name on the certificate is right and only the missing trust can
  // cause the refusal.
  serve("IP:127.0.0.1");
  auto r = get(url_for("127.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().where, http::Error::Where::Request);
  EXPECT_EQ(r.error().text, "TLS certificate verify failed: self-signed certificate");
}

TEST_F(HttpsTest, AddressCertificateChecksTheAddress) {
  serve("IP:127.0.0.1");
  trust_it();
  auto ok = get(url_for("127.0.0.1"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->body, "hello");
  // The same service is reached and the certificate is trusted, but it lists an address and no
  // name. The next test is the mirror image.
  auto by_name = get(url_for("localhost"));
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().text, "TLS certificate verify failed: hostname mismatch");
}

TEST_F(HttpsTest, NameCertificateChecksTheName) {
  serve("DNS:localhost");
  trust_it();
  auto ok = get(url_for("localhost"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->body, "hello");
  auto by_address = get(url_for("127.0.0.1"));
  ASSERT_FALSE(by_address);
  EXPECT_EQ(by_address.error().text, "TLS certificate verify failed: IP address mismatch");
}

// The service closes without a TLS close_notify: still a short body.
TEST_F(HttpsTest, BodyBreakingOffIsReportedAsBody) {
  serve("IP:127.0.0.1");
  trust_it();
  asio::io_context io;
  std::string received;
  // The text and the 8 bytes delivered must be the same as over plain HTTP, so a caller need not
  // know which transport broke off.
  auto outcome = test::run(io, drain(url_for("127.0.0.1", "/broken"), &received));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->where, http::Error::Where::Body);
  EXPECT_EQ(outcome->text, "transfer closed with 8 bytes remaining to read");
  EXPECT_EQ(received, "01234567");
}

// The root's trailing dot is neither sent as SNI nor looked for in the
// certificate. The forked child starts threads, which ThreadSanitizer
// allows only when the test has its process to itself (as under CTest).
TEST_F(HttpsTest, TrailingDotNameIsCheckedWithoutTheDot) {
  // Runs in the child, so its outcome travels back as a string: either the reason for a failure or
  // nothing to report. The parent makes the actual comparison.
  auto body = [this]() -> std::string {
    // The forked child has none of the parent's pool threads.
    auto pool = BlockingPool::start(1);
    set_blocking_pool(pool.value().get());
    serve("DNS:gw.test");
    trust_it();
    auto r = get(url_for("gw.test."));
    if (!r) return r.error().text;
    return r->body == "hello" ? "" : "body: " + r->body;
  };
  // The hosts file lists the name with and without the dot, so it resolves whichever form is
  // looked up. The certificate has only "gw.test", so the request succeeds only if the dot is
  // dropped for the name check.
  EXPECT_EQ(test::in_private_network({{"/etc/hosts", "127.0.0.1 gw.test. gw.test\n"}}, body), "");
}

// The credentials answer carries the private key: never downgraded.
TEST_F(HttpsTest, RedirectToPlainHttpIsRefused) {
  // Created before serve() because its URL, with the port the system chose, goes into the /to-http
  // route.
  RawServer plain(Answers{{"/x", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  serve("IP:127.0.0.1", {{"/to-http", {{"status", 302}, {"location", plain.url("/x")}}},
                         {"/to-https", {{"status", 301}, {"location", "/ok"}}}});
  trust_it();
  auto refused = get(url_for("127.0.0.1", "/to-http"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().where, http::Error::Where::Request);
  EXPECT_EQ(refused.error().text,
            "redirect to '" + plain.url("/x") + "' refused: it leaves https for plain http");
  // No recorded head means that the refusal came before a request was sent, not after the answer
  // was read.
  EXPECT_TRUE(plain.heads().empty());

  // A relative Location keeps the https scheme and is followed. The redirect from http to https
  // below is followed too, so only the step down is refused.
  auto same = get(url_for("127.0.0.1", "/to-https"));
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(same->body, "hello");
  RawServer upgrade(Answers{{"/up", "HTTP/1.1 302 Found\r\nLocation: " + url_for("127.0.0.1") +
                                        "\r\nContent-Length: 0\r\n\r\n"}});
  auto up = get(upgrade.url("/up"));
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(up->body, "hello");
}

using EnvVars = std::map<std::string, std::string>;

// Sets environment variables while alive and unsets them after.
class ScopedEnv {
 public:
  // An existing value is overwritten and not brought back afterwards, so use this only for
  // variables that nothing else in the process depends on.
  explicit ScopedEnv(EnvVars vars) : vars_(std::move(vars)) {
    for (const auto& [name, value] : vars_)
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : vars_)
      ::unsetenv(name.c_str());
  }

 private:
  EnvVars vars_;
};

// Through tinyproxy: CONNECT tunnels for https with the origin's name
// checked, absolute-form requests for http, no_proxy for direct hosts.
TEST_F(HttpsTest, ThroughARealProxy) {
  test::Tinyproxy proxy;
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  serve("DNS:localhost");
  trust_it();
  const std::string port = std::to_string(service_->port());
  const std::string closed = std::to_string(test::closed_port());
  {
    // The inner scope removes https_proxy again before the plain http cases further down.
    ScopedEnv env(EnvVars{{"https_proxy", "http://" + at}});
    auto tunnelled = get(url_for("localhost"));
    ASSERT_TRUE(tunnelled) << tunnelled.error().text;
    EXPECT_EQ(tunnelled->body, "hello");
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + port + " HTTP/1.1"), std::string::npos)
        << proxy.log();
    // The tunnel does not change whom the client checks: the certificate is compared with the host
    // in the URL, not with the proxy, and the error is the same as without one.
    auto by_address = get(url_for("127.0.0.1"));
    ASSERT_FALSE(by_address);
    EXPECT_EQ(by_address.error().text, "TLS certificate verify failed: IP address mismatch");
    // Nothing listens on the closed port, so the proxy cannot reach it and answers CONNECT with an
    // error. That status belongs to the proxy, so it becomes a failed request and not a response.
    auto no_tunnel = get("https://127.0.0.1:" + closed + "/ok");
    ASSERT_FALSE(no_tunnel);
    EXPECT_EQ(no_tunnel.error().where, http::Error::Where::Request);
    EXPECT_EQ(no_tunnel.error().text,
              "the proxy refused the tunnel: HTTP 500 Internal Server Error");
  }
  RawServer plain(Answers{{"/x", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  // The first value has no scheme and the second has one; both forms must be understood.
  const std::pair<std::string, std::string> variables[] = {{"http_proxy", at},
                                                           {"ALL_PROXY", "http://" + at}};
  for (const auto& [name, value] : variables) {
    SCOPED_TRACE(name);
    ScopedEnv env(EnvVars{{name, value}});
    // plain is used for both variables, so the count before the request is needed to see that
    // exactly one more arrived.
    const auto before = plain.heads().size();
    auto r = get(plain.url("/x"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "ok");
    EXPECT_NE(proxy.log().find("GET " + plain.url("/x") + " HTTP/1.1"), std::string::npos);
    // The proxy's log still holds the first round's line during the second, so the new head with
    // the Via field that the proxy adds is what shows that this round went through it.
    const auto heads = plain.heads();
    ASSERT_EQ(heads.size(), before + 1);
    EXPECT_NE(heads.back().find("\r\nVia: "), std::string::npos) << heads.back();
  }
  const std::pair<std::string, std::string> direct[] = {
      {"localhost", ""},
      {"", "could not connect to 127.0.0.1 port " + closed + ": Connection refused (os error 111)"},
  };
  for (const auto& [no_proxy, outcome] : direct) {
    SCOPED_TRACE(no_proxy);
    // The proxy variable points to a port where nothing listens, so a request that uses the proxy
    // ends in a refused connection. With localhost listed in NO_PROXY the client goes straight to
    // the service and succeeds.
    ScopedEnv env(EnvVars{{"HTTPS_PROXY", "127.0.0.1:" + closed}, {"NO_PROXY", no_proxy}});
    auto r = get(url_for("localhost"));
    EXPECT_EQ(r ? std::string() : r.error().text, outcome);
  }
}

TEST_F(HttpsTest, PlainHttpToATlsPortFails) {
  serve("IP:127.0.0.1");
  // The service expects a TLS handshake, so no usable answer head comes back and the failure
  // counts as one of the request. The text is left open here.
  auto r = get("http://127.0.0.1:" + std::to_string(service_->port()) + "/ok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().where, http::Error::Where::Request);
}

}  // namespace
}  // namespace vireo
