#include "net/tls_socket.hpp"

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

#include "base/async.hpp"
#include "base/process.hpp"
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
  // server_max: the newest TLS version the server speaks (0: any).
  explicit Loopback(bool trusted = true, int server_max = 0)
      : client_ctx(client_context(trusted)), server_ctx(server_context(server_max)) {}

  // Each SSL takes its certificate from the context when made: fill the
  // contexts before the streams.
  static ssl::context client_context(bool trusted) {
    ssl::context ctx(ssl::context::tls_client);
    if (trusted) ctx.load_verify_file(Certificate::get().cert());
    return ctx;
  }
  static ssl::context server_context(int max_version) {
    ssl::context ctx(ssl::context::tls_server);
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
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

  // Both handshakes, then the tasks at once (started in order) until all
  // have ended.
  template <class... Tasks>
  Task<void> after_handshake(Tasks... tasks) {
    const error_code hec = co_await handshake();
    if (hec) {
      ADD_FAILURE() << "handshake: " << hec.message();
      co_return;
    }
    auto all = make_parallel_group(asio::co_spawn(io, std::move(tasks), asio::deferred)...);
    co_await std::move(all).async_wait(wait_for_all(), asio::use_awaitable);
  }

  asio::io_context io;
  ssl::context client_ctx;
  ssl::context server_ctx;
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
    // The read starts first, so it is waiting when the writes begin.
    test::run(net.io, net.after_handshake(read(), write(), echo()));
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
    test::run(net.io, net.after_handshake(client_side(), server_side()));
  }
}

// The server asks for a key update (TLS 1.3) or a renegotiation (TLS 1.2)
// whenever the client's write is stuck half-way behind small socket buffers:
// the client answers from its read while that record waits, and neither end
// loses a byte.
TEST(TlsSocket, PostHandshakeRequestsDuringAStuckWriteKeepTheConnection) {
  struct Case {
    const char* name;
    int version;
    bool (*ask)(SSL*);
  };
  const Case cases[] = {
      {"key update", TLS1_3_VERSION,
       [](SSL* s) { return SSL_key_update(s, SSL_KEY_UPDATE_REQUESTED) == 1; }},
      {"renegotiation", TLS1_2_VERSION, [](SSL* s) { return SSL_renegotiate(s) == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net(true, c.version);
    const std::string sent = pattern(1'500'000);
    std::string received;
    int asked = 0;
    auto server_side = [&]() -> Task<void> {
      std::vector<char> buf(65536);
      while (received.size() < sent.size()) {
        // Not reading for a moment: the client's socket fills up mid-record.
        co_await sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(c.ask(net.server.native_handle()));
        // The request goes out before this record, and the client reads it
        // while its write still waits.
        auto [wec, w] = co_await asio::async_write(net.server, asio::buffer("k", 1), use_nothrow);
        if (wec) {
          ADD_FAILURE() << "server write: " << wec.message();
          co_return;
        }
        ++asked;
        co_await sleep_for(std::chrono::milliseconds(2));
        for (int i = 0; i < 3 && received.size() < sent.size(); ++i) {
          auto [rec, n] = co_await net.server.async_read_some(asio::buffer(buf), use_nothrow);
          if (rec) {
            ADD_FAILURE() << "server read: " << rec.message();
            co_return;
          }
          received.append(buf.data(), n);
        }
      }
      co_await asio::async_write(net.server, asio::buffer("E", 1), use_nothrow);
    };
    auto client_reads = [&]() -> Task<void> {
      std::array<char, 256> buf;
      for (;;) {
        auto [ec, n] = co_await net.client.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec) {
          ADD_FAILURE() << "client read: " << ec.message();
          co_return;
        }
        if (std::string_view(buf.data(), n).find('E') != std::string_view::npos) co_return;
      }
    };
    auto client_writes = [&]() -> Task<void> {
      net.client.next_layer().set_option(tcp::socket::send_buffer_size(4096));
      for (std::size_t at = 0; at < sent.size(); at += TlsSocket::kRecordSize) {
        const std::size_t size = std::min(TlsSocket::kRecordSize, sent.size() - at);
        auto [ec, n] = co_await asio::async_write(net.client, asio::buffer(sent.data() + at, size),
                                                  use_nothrow);
        if (ec) {
          ADD_FAILURE() << "client write: " << ec.message();
          co_return;
        }
      }
    };
    net.acceptor.set_option(tcp::socket::receive_buffer_size(4096));
    test::run(net.io, net.after_handshake(client_reads(), client_writes(), server_side()));
    EXPECT_GT(asked, 10);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
  }
}

// A damaged record behind a good one in the same read: the good bytes come
// first, then the TLS error itself, not a closed connection; the stream
// keeps reporting it.
TEST(TlsSocket, ADamagedRecordIsReportedAsTheTlsError) {
  Loopback net;
  auto exchange = [&]() -> Task<void> {
    const error_code hec = co_await net.handshake();
    EXPECT_FALSE(hec);
    auto [wec, w] = co_await asio::async_write(net.server, asio::buffer("good", 4), use_nothrow);
    EXPECT_FALSE(wec);
    // Application data, TLS 1.2 framing, 32 bytes that no key decrypts.
    std::array<std::uint8_t, 37> bad{0x17, 0x03, 0x03, 0x00, 0x20};
    for (std::size_t i = 5; i < bad.size(); ++i)
      bad[i] = static_cast<std::uint8_t>(i * 13);
    auto [bec, b] =
        co_await asio::async_write(net.server.next_layer(), asio::buffer(bad), use_nothrow);
    EXPECT_FALSE(bec);
    for (int i = 0; i < 2000 && net.client.next_layer().available() < 4 + 22 + bad.size(); ++i)
      co_await sleep_for(std::chrono::milliseconds(1));
    std::string got;
    std::array<char, 64> buf;
    error_code ec;
    for (int reads = 0; reads < 3 && !ec; ++reads) {
      auto [rec, n] = co_await net.client.async_read_some(asio::buffer(buf), use_nothrow);
      got.append(buf.data(), n);
      ec = rec;
    }
    EXPECT_EQ(got, "good");
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec.value())),
              SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC)
        << ec.message();
    auto [again, n] = co_await net.client.async_read_some(asio::buffer(buf), use_nothrow);
    EXPECT_EQ(again, ec) << again.message();
    auto [wec2, w2] = co_await asio::async_write(net.client, asio::buffer("x", 1), use_nothrow);
    EXPECT_EQ(wec2, ec) << wec2.message();
  };
  test::run(net.io, exchange());
}

// A TLS 1.2 server asking again and again to renegotiate while data flows
// both ways: every renegotiation completes and nothing is lost.
TEST(TlsSocket, RenegotiationsCompleteWhileDataFlows) {
  Loopback net(true, TLS1_2_VERSION);
  constexpr int kRounds = 8;
  int answered = 0;
  auto read_until = [](auto& stream, std::string_view what) -> Task<error_code> {
    std::array<char, 64> buf;
    std::string got;
    while (got.find(what) == std::string::npos) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) co_return ec;
      got.append(buf.data(), n);
    }
    co_return error_code{};
  };
  auto server_side = [&]() -> Task<void> {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(SSL_renegotiate(net.server.native_handle()), 1);
      auto [wec, w] = co_await asio::async_write(net.server, asio::buffer("ask;", 4), use_nothrow);
      error_code rec = wec;
      if (!rec) rec = co_await read_until(net.server, "answer;");
      if (rec) {
        ADD_FAILURE() << "server, round " << round << ": " << rec.message();
        co_return;
      }
      ++answered;
    }
    co_await asio::async_write(net.server, asio::buffer("end;", 4), use_nothrow);
  };
  auto client_side = [&]() -> Task<void> {
    for (int round = 0; round < kRounds; ++round) {
      error_code ec = co_await read_until(net.client, "ask;");
      if (!ec) {
        auto [wec, w] =
            co_await asio::async_write(net.client, asio::buffer("answer;", 7), use_nothrow);
        ec = wec;
      }
      if (ec) {
        ADD_FAILURE() << "client, round " << round << ": " << ec.message();
        co_return;
      }
    }
    const error_code ec = co_await read_until(net.client, "end;");
    EXPECT_FALSE(ec) << ec.message();
  };
  test::run(net.io, net.after_handshake(client_side(), server_side()));
  EXPECT_EQ(answered, kRounds);
  EXPECT_EQ(SSL_renegotiate_pending(net.server.native_handle()), 0);
}

// close() ends the connection with a close_notify, so the peer sees an
// orderly end rather than a cut.
TEST(TlsSocket, CloseSendsCloseNotify) {
  Loopback net;
  auto exchange = [&]() -> Task<error_code> {
    const error_code hec = co_await net.handshake();
    EXPECT_FALSE(hec);
    error_code ignored;
    net.client.close(ignored);
    EXPECT_FALSE(net.client.next_layer().is_open());
    std::array<char, 64> buf;
    auto [rec, n] = co_await net.server.async_read_some(asio::buffer(buf), use_nothrow);
    co_return rec;
  };
  EXPECT_EQ(test::run(net.io, exchange()), asio::error::eof);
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
