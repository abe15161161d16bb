#include "lib/tls_socket.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/async.hpp"
#include "lib/process.hpp"
#include "support/files.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

using asio::ip::tcp;
namespace ssl = asio::ssl;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_all;
using asio::experimental::wait_for_one;

constexpr const char* kServerName = "vireo.test";

std::string pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 31 + seed * 7 + 3) % 251);
  return s;
}

// A certificate for kServerName, made once for the whole suite.
class Certificate {
 public:
  static const Certificate& get() {
    static const Certificate made;
    return made;
  }
  std::string cert() const { return dir_ / "cert.pem"; }
  std::string key() const { return dir_ / "key.pem"; }

 private:
  Certificate() : dir_("vireo-tls") {
    std::signal(SIGPIPE, SIG_IGN);  // as the agent does: writing to a gone peer is an error
    auto made = run_process(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "1", "-subj", "/CN=vireo test", "-addext",
         std::string("subjectAltName=DNS:") + kServerName, "-keyout", key(), "-out", cert()});
    if (!made || !made->success()) throw std::runtime_error("openssl req failed");
  }
  test::TempDir dir_;
};

// A client TlsSocket and an asio::ssl::stream server, joined over loopback.
struct Loopback {
  explicit Loopback(bool trusted = true) : client_ctx(client_context(trusted)) {}

  // Each SSL takes its certificate from the context when made: fill the
  // contexts before the streams.
  static ssl::context client_context(bool trusted) {
    ssl::context ctx(ssl::context::tls_client);
    if (trusted) ctx.load_verify_file(Certificate::get().cert());
    return ctx;
  }
  static ssl::context server_context() {
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain_file(Certificate::get().cert());
    ctx.use_private_key_file(Certificate::get().key(), ssl::context::pem);
    return ctx;
  }

  // TCP only; the server's end is accepted into `server`.
  Task<void> connect() {
    auto [order, aec, cec] =
        co_await make_parallel_group(
            acceptor.async_accept(server.next_layer(), asio::deferred),
            client.next_layer().async_connect(acceptor.local_endpoint(), asio::deferred))
            .async_wait(wait_for_all(), asio::use_awaitable);
    EXPECT_FALSE(aec);
    EXPECT_FALSE(cec);
  }

  // Both handshakes, the client checking the server against `host`; the
  // client's outcome.
  Task<error_code> handshake(std::string host = kServerName) {
    co_await connect();
    SSL* ssl = client.native_handle();
    EXPECT_EQ(SSL_set_tlsext_host_name(ssl, host.c_str()), 1);
    EXPECT_EQ(SSL_set1_host(ssl, host.c_str()), 1);
    client.set_verify_mode(ssl::verify_peer);
    auto [order, sec, cec] = co_await make_parallel_group(
                                 server.async_handshake(ssl::stream_base::server, asio::deferred),
                                 client.async_handshake(ssl::stream_base::client, asio::deferred))
                                 .async_wait(wait_for_all(), asio::use_awaitable);
    co_return cec;
  }

  asio::io_context io;
  ssl::context client_ctx;
  ssl::context server_ctx = server_context();
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  TlsSocket client{io, client_ctx};
  ssl::stream<tcp::socket> server{io, server_ctx};
};

TEST(TlsSocket, HandshakeChecksTheServer) {
  struct Case {
    const char* name;
    bool trusted;
    std::string host;
    long verdict;  // X509_V_OK: the handshake succeeds
  };
  const Case cases[] = {
      {"trusted, matching name", true, kServerName, X509_V_OK},
      {"trusted, other name", true, "other.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"untrusted", false, kServerName, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net(c.trusted);
    const error_code ec = test::run(net.io, net.handshake(c.host));
    EXPECT_EQ(SSL_get_verify_result(net.client.native_handle()), c.verdict);
    if (c.verdict == X509_V_OK) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      ASSERT_EQ(ec.category(), asio::error::get_ssl_category());
      EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec.value())),
                SSL_R_CERTIFICATE_VERIFY_FAILED);
    }
  }
}

// Everything the client sends comes back through an echoing server while the
// client's read is outstanding: with more data than the sockets buffer, a
// stream that cannot read and write at once stalls.
TEST(TlsSocket, EchoesWhileReadingAndWritingAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> writes;  // buffer sizes of each async_write
  };
  std::vector<std::vector<std::size_t>> small;
  for (std::size_t i = 0; i < 3000; ++i)
    small.push_back({1 + i % 64});
  std::vector<std::vector<std::size_t>> sequences;
  for (std::size_t i = 0; i < 40; ++i)
    sequences.push_back({5, 1, 20000, 0, 3, 17000, 2, 2, 2});
  const Case cases[] = {
      {"one large buffer", {{1'000'000}}},
      {"many small writes", small},
      {"multi-buffer sequences", sequences},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net;
    std::vector<std::string> parts;
    std::string sent;
    for (const auto& write : c.writes) {
      for (std::size_t size : write) {
        parts.push_back(pattern(size, parts.size()));
        sent += parts.back();
      }
    }
    std::string received;
    auto echo = [&]() -> Task<void> {
      std::vector<char> buf(4096);
      for (std::size_t echoed = 0; echoed < sent.size();) {
        auto [rec, n] = co_await net.server.async_read_some(asio::buffer(buf), use_nothrow);
        if (rec) co_return;
        auto [wec, w] =
            co_await asio::async_write(net.server, asio::buffer(buf.data(), n), use_nothrow);
        if (wec) co_return;
        echoed += n;
      }
    };
    auto read = [&]() -> Task<void> {
      std::vector<char> buf(3000);
      while (received.size() < sent.size()) {
        auto [ec, n] = co_await net.client.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec) {
          ADD_FAILURE() << "read: " << ec.message();
          co_return;
        }
        received.append(buf.data(), n);
      }
    };
    auto write = [&]() -> Task<void> {
      std::size_t next = 0;
      for (const auto& sizes : c.writes) {
        std::vector<asio::const_buffer> buffers;
        for (std::size_t k = 0; k < sizes.size(); ++k, ++next) {
          buffers.push_back(asio::buffer(parts[next]));
        }
        auto [ec, n] = co_await asio::async_write(net.client, buffers, use_nothrow);
        if (ec) {
          ADD_FAILURE() << "write: " << ec.message();
          co_return;
        }
      }
    };
    auto all = [&]() -> Task<void> {
      const error_code hec = co_await net.handshake();
      if (hec) {
        ADD_FAILURE() << hec.message();
        co_return;
      }
      // The read starts first, so it is waiting when the writes begin.
      auto both = make_parallel_group(asio::co_spawn(net.io, read(), asio::deferred),
                                      asio::co_spawn(net.io, write(), asio::deferred),
                                      asio::co_spawn(net.io, echo(), asio::deferred));
      co_await std::move(both).async_wait(wait_for_all(), asio::use_awaitable);
    };
    test::run(net.io, all());
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
  }
}

// Small buffers handed over in one call leave in one record, which the server
// reads in one go. (asio::async_write hands over at most 16 buffers a call.)
TEST(TlsSocket, SmallBuffersOfOneWriteShareARecord) {
  Loopback net;
  const std::string piece = "0123456789abcdefghij";
  const std::vector<asio::const_buffer> buffers(50, asio::buffer(piece));
  auto exchange = [&]() -> Task<std::string> {
    const error_code hec = co_await net.handshake();
    EXPECT_FALSE(hec);
    auto [wec, written] = co_await net.client.async_write_some(buffers, use_nothrow);
    EXPECT_FALSE(wec);
    EXPECT_EQ(written, 1000u);
    std::vector<char> buf(20000);
    auto [rec, n] = co_await net.server.async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_FALSE(rec);
    co_return std::string(buf.data(), n);
  };
  std::string expected;
  for (int i = 0; i < 50; ++i)
    expected += piece;
  EXPECT_EQ(test::run(net.io, exchange()), expected);
}

// Small records that have all arrived come out of one read, so a burst of
// acknowledgements is handled (and answered) in one go.
TEST(TlsSocket, RecordsAlreadyArrivedAreReadTogether) {
  Loopback net;
  const std::vector<std::string> records = {"one", "two", "three", "four", "five"};
  auto exchange = [&]() -> Task<std::string> {
    const error_code hec = co_await net.handshake();
    EXPECT_FALSE(hec);
    std::size_t sent = 0;
    for (const auto& r : records) {
      auto [wec, w] = co_await asio::async_write(net.server, asio::buffer(r), use_nothrow);
      EXPECT_FALSE(wec);
      sent += r.size();
    }
    // Each record adds at least a 5-byte header and a 16-byte tag.
    const std::size_t wire = sent + records.size() * 21;
    for (int i = 0; i < 2000 && net.client.next_layer().available() < wire; ++i)
      co_await sleep_for(std::chrono::milliseconds(1));
    std::vector<char> buf(20000);
    auto [rec, n] = co_await net.client.async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_FALSE(rec);
    co_return std::string(buf.data(), n);
  };
  EXPECT_EQ(test::run(net.io, exchange()), "onetwothreefourfive");
}

TEST(TlsSocket, ReportsHowThePeerClosed) {
  struct Case {
    const char* name;
    bool close_notify;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify", true, asio::error::eof},
      {"no close_notify", false, ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net;
    auto server_side = [&]() -> Task<void> {
      if (c.close_notify) {
        co_await net.server.async_shutdown(use_nothrow);
      } else {
        net.server.lowest_layer().close();
      }
    };
    auto client_side = [&]() -> Task<void> {
      std::array<char, 64> buf;
      auto [ec, n] = co_await net.client.async_read_some(asio::buffer(buf), use_nothrow);
      EXPECT_EQ(ec, c.expected) << ec.message();
      // Answering a close_notify completes the server's shutdown.
      if (c.close_notify) {
        auto [sec] = co_await net.client.async_shutdown(asio::deferred)(use_nothrow);
        EXPECT_FALSE(sec) << sec.message();
      }
    };
    auto all = [&]() -> Task<void> {
      const error_code hec = co_await net.handshake();
      EXPECT_FALSE(hec);
      auto both = make_parallel_group(asio::co_spawn(net.io, client_side(), asio::deferred),
                                      asio::co_spawn(net.io, server_side(), asio::deferred));
      co_await std::move(both).async_wait(wait_for_all(), asio::use_awaitable);
    };
    test::run(net.io, all());
  }
}

// Per-operation cancellation, here from a parallel group whose other branch
// finishes first.
TEST(TlsSocket, CancelledOperationsEndAtOnce) {
  // The post goes to the test's own context: a bare post(deferred) would
  // finish on the system executor's thread and cancel the other branch from
  // there.
  auto against_post = [](asio::io_context& io, auto op) {
    return make_parallel_group(std::move(op), asio::post(io, asio::deferred))
        .async_wait(wait_for_one(), asio::use_awaitable);
  };

  {
    SCOPED_TRACE("pending handshake");
    Loopback net;  // the server accepts but never answers the hello
    auto run = [&]() -> Task<void> {
      co_await net.connect();
      auto [order, ec] = co_await against_post(
          net.io, net.client.async_handshake(ssl::stream_base::client, asio::deferred));
      EXPECT_EQ(order[0], 1u);
      EXPECT_EQ(ec, asio::error::operation_aborted);
    };
    test::run(net.io, run());
  }
  {
    SCOPED_TRACE("pending read");
    Loopback net;
    auto run = [&]() -> Task<void> {
      const error_code hec = co_await net.handshake();
      EXPECT_FALSE(hec);
      std::array<char, 64> buf;
      auto [order, ec, n] = co_await against_post(
          net.io, net.client.async_read_some(asio::buffer(buf), asio::deferred));
      EXPECT_EQ(order[0], 1u);
      EXPECT_EQ(ec, asio::error::operation_aborted);
      // A cancelled read consumed nothing: the stream reads on.
      auto [wec, w] = co_await asio::async_write(net.server, asio::buffer("late", 4), use_nothrow);
      EXPECT_FALSE(wec);
      auto [rec, got] = co_await net.client.async_read_some(asio::buffer(buf), use_nothrow);
      EXPECT_FALSE(rec);
      EXPECT_EQ(std::string(buf.data(), got), "late");
    };
    test::run(net.io, run());
  }
}

}  // namespace
}  // namespace vireo
