/*
 * Runs the HTTP client against a local server process whose paths each answer in a fixed way. Both
 * forms are covered: the one that returns the whole body and the one that hands status and chunks
 * to callbacks. A status such as 404 is an ordinary result, while a transfer that breaks, is
 * aborted by the chunk callback or is stopped comes back as an error value that says where it
 * ended.
 */
#include "lib/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>

#include "lib/process.hpp"
#include "prov_fixtures.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

using test::HttpServiceProcess;

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http::global_init();
    // /trickle splits 400 bytes into pieces of 4, 100 in all, with a delay, so that the transfer
    // is still running when a test aborts it. Paths not listed here answer 404 with an empty body.
    service_ = std::make_unique<HttpServiceProcess>(nlohmann::json{
        {"/ok", {{"status", 200}, {"body", "hello"}}},
        {"/missing", {{"status", 404}, {"body", "nope"}}},
        {"/empty", {{"status", 204}}},
        {"/redirect", {{"status", 302}, {"body", "moved"}, {"location", "/ok"}}},
        {"/broken", {{"status", 200}, {"body", "0123456789abcdef"}, {"mode", "close_mid_body"}}},
        {"/trickle",
         {{"status", 200},
          {"body", std::string(400, 'x')},
          {"mode", "trickle"},
          {"chunk", 4},
          {"delay", 0.05}}},
        {"/hang", {{"mode", "hang"}}},
    });
  }
  // Ends the server with the suite instead of leaving it to static destruction at program exit.
  static void TearDownTestSuite() { service_.reset(); }

  static std::string url(const std::string& path) { return service_->url(path); }

  static std::unique_ptr<HttpServiceProcess> service_;
};

std::unique_ptr<HttpServiceProcess> HttpTest::service_;

TEST(HttpStatusText, StandardPhraseOrUnknown) {
  const std::pair<long, std::string> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {103, "103 Early Hints"},
      {425, "425 Too Early"},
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
  const std::tuple<std::string, long, std::string> cases[] = {
      {"/ok", 200, "hello"},      {"/missing", 404, "nope"},
      {"/empty", 204, ""},        {"/redirect", 200, "hello"},  // followed
      {"/unknown-path", 404, ""},
  };
  for (const auto& [path, status, body] : cases) {
    auto r = http::get(url(path));
    // Leaves the test before r is dereferenced; error() is evaluated only when the request failed.
    ASSERT_TRUE(r) << path << ": " << r.error();
    EXPECT_EQ(r->status, status) << path;
    EXPECT_EQ(r->body, body) << path;
  }
}

TEST_F(HttpTest, SendsOnlyHostAndAccept) {
  ASSERT_TRUE(http::get(url("/ok?headers")));
  std::optional<test::RecordedRequest> seen;
  // The server is shared by the suite, so its record may also hold requests of other tests; the
  // query ?headers picks out this one.
  for (auto& r : service_->requests()) {
    if (r.path == "/ok?headers") seen = r;
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  std::set<std::string> names;
  for (const auto& h : seen->headers)
    names.insert(h.first);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept"}));
}

TEST_F(HttpTest, RequestFailuresAreValues) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
  for (const auto& u : {refused, std::string("not a url"), std::string("ftp://127.0.0.1/x")}) {
    auto whole = http::get(u);
    ASSERT_FALSE(whole) << u;
    EXPECT_FALSE(whole.error().empty()) << u;
    // The handlers may be left empty. No response arrives for these addresses, so the failure has
    // to be assigned to the request.
    auto streamed = http::get_stream(u, {});
    ASSERT_FALSE(streamed) << u;
    EXPECT_EQ(streamed.error().where, http::StreamError::Where::Request) << u;
  }
}

TEST_F(HttpTest, StatusReportedOnceBeforeTheBody) {
  std::vector<std::string> events;
  http::StreamHandlers h;
  h.on_status = [&](long s) {
    events.push_back("status " + std::to_string(s));
    return true;
  };
  h.on_chunk = [&](std::string_view c) {
    // Chunks are joined onto one event, so the test does not depend on how the body is split:
    // "hel" and "lo" would still end as "bodyhello". A status reported late or twice would add an
    // entry of its own.
    if (events.empty() || events.back().rfind("body", 0) != 0) events.push_back("body");
    events.back() += std::string(c);
    return true;
  };
  auto r = http::get_stream(url("/redirect"), h);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 200);
  // The 302 that led here is not reported; on_status sees the final response.
  EXPECT_EQ(events, (std::vector<std::string>{"status 200", "bodyhello"}));

  events.clear();
  r = http::get_stream(url("/empty"), h);
  ASSERT_TRUE(r);
  EXPECT_EQ(events, (std::vector<std::string>{"status 204"}));
}

TEST_F(HttpTest, RefusedStatusEndsWithoutErrorOrBody) {
  int chunks = 0;
  http::StreamHandlers h;
  // Returning false here is a normal end, and the call still succeeds with the status. The same
  // answer from on_chunk is an error, as ChunkCallbackCanAbort checks.
  h.on_status = [](long s) { return s == 200; };
  h.on_chunk = [&](std::string_view) { return ++chunks > 0; };
  auto r = http::get_stream(url("/missing"), h);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 404);
  EXPECT_EQ(chunks, 0);
}

TEST_F(HttpTest, BodyBreakingOffIsReportedAsBody) {
  long status = 0;
  http::StreamHandlers h;
  // Stores the status and accepts it. Finding 200 there afterwards shows that the head had arrived
  // and that the failure lies in the body.
  h.on_status = [&](long s) { return (status = s) != 0; };
  auto r = http::get_stream(url("/broken"), h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().where, http::StreamError::Where::Body);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_EQ(status, 200);
  // The whole-body form fails too instead of returning the part it received.
  EXPECT_FALSE(http::get(url("/broken")));
}

TEST_F(HttpTest, ChunkCallbackCanAbort) {
  http::StreamHandlers h;
  h.on_chunk = [](std::string_view) { return false; };
  auto r = http::get_stream(url("/trickle"), h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().where, http::StreamError::Where::Callback);
}

// The stop flag ends a transfer that waits for the head and one that is
// receiving its body.
TEST_F(HttpTest, StopFlagAbortsTransferInProgress) {
  for (const std::string path : {"/hang", "/trickle"}) {
    std::atomic<bool> stop{false};
    std::atomic<bool> receiving{false};
    http::StreamHandlers h;
    h.on_chunk = [&](std::string_view) {
      receiving = true;
      return true;
    };
    h.stop = &stop;
    // The thread uses h, path and the flags by reference. They are declared before the future and
    // so destroyed after it, and the destructor of a std::async future waits for the thread, even
    // when an ASSERT leaves the test early.
    auto transfer = std::async(std::launch::async, [&] { return http::get_stream(url(path), h); });
    if (path == "/trickle") {
      // Waits up to 200 * 10 ms = 2 s for the first chunk. /hang gives no such sign, so there the
      // flag may be set at any stage of the request.
      for (int i = 0; i < 200 && !receiving; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(receiving);
    }
    stop = true;
    ASSERT_EQ(transfer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << path;
    auto r = transfer.get();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().where, http::StreamError::Where::Stopped) << path;
  }
}

TEST_F(HttpTest, AsyncGetCompletesOnTheCaller) {
  asio::io_context io;
  auto r = test::run_task(io, http::async_get(url("/ok")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

// A server certificate that the system store does not vouch for is refused.
TEST(HttpsTest, UntrustedCertificateIsRefused) {
  // This test does not use the fixture, so it sets the library up itself.
  http::global_init();
  test::ScratchDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  auto made =
      run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_TRUE(made && made->success());
  HttpServiceProcess service(nlohmann::json{{"/ok", {{"status", 200}, {"body", "hello"}}}},
                             HttpServiceProcess::Tls{cert, key});
  auto r = http::get_stream(service.url("/ok"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().where, http::StreamError::Where::Request);
  // Where::Request would also fit a refused connection, so the text has to confirm the cause.
  EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace vireo
