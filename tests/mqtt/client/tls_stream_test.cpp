// The TLS stream against a scripted TLS broker and a resolver that never
// answers: bytes both ways after a checked handshake, failures named by
// their step, and the connect limit covering the name lookup.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_broker.hpp"
#include "mqtt/client/client.hpp"
#include "mqtt/client/tls_stream.hpp"
#include "support/private_network.hpp"
#include "support/run.hpp"
#include "test_env.hpp"

namespace vireo::mqtt {
namespace {

using namespace std::chrono_literals;
using test_env::FakeBroker;
using test_env::Peer;

// test::run needs a default-constructible result, which Result is not.
template <class T>
T run_value(asio::io_context& io, Task<T> task, std::chrono::seconds limit = 15s) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*test::run(io, wrapped(std::move(task)), limit));
}

// One stream operation, awaited.
template <class Start>
std::pair<error_code, std::size_t> run_op(asio::io_context& io, Start start) {
  std::optional<std::pair<error_code, std::size_t>> out;
  start([&](const error_code& ec, std::size_t n) { out.emplace(ec, n); });
  io.restart();
  while (!out && io.run_one_for(10s) > 0) {
  }
  return out.value_or(std::pair(error_code(asio::error::timed_out), 0));
}

TEST(TlsStream, CarriesBytesBothWaysAfterTheHandshake) {
  asio::io_context io;
  FakeBroker broker(io, test_env::shared_pki());
  std::optional<Connect> got;
  auto script = [&]() -> Task<void> {
    auto peer = co_await broker.accept_connect();
    if (peer) got = peer->connect;
    co_await sleep_for(10s);  // keeps the peer open for the read
  };
  broker.run(script());
  auto tls = test_env::client_tls(test_env::shared_pki());
  auto stream = tls_streams(tls)(io.get_executor());
  auto opened = run_value(io, stream->open("127.0.0.1", broker.port()));
  ASSERT_TRUE(opened.ok()) << opened.error().text;

  Connect connect;
  connect.client_id = "dev-1";
  const Bytes bytes = encode(Packet(connect)).value();
  auto [wec, written] = run_op(io, [&](auto done) { stream->write(bytes, done); });
  ASSERT_FALSE(wec) << wec.message();
  EXPECT_EQ(written, bytes.size());

  std::array<std::uint8_t, 64> buf{};
  auto [rec, n] = run_op(io, [&](auto done) { stream->read_some(buf, done); });
  ASSERT_FALSE(rec) << rec.message();
  auto answer = decode(std::span<const std::uint8_t>(buf.data(), n));
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(std::holds_alternative<ConnAck>(*answer));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->client_id, "dev-1");

  // After close, a read ends with an error instead of waiting.
  stream->close();
  auto [cec, ignored] = run_op(io, [&](auto done) { stream->read_some(buf, done); });
  EXPECT_TRUE(cec);
}

TEST(TlsStream, FailuresToOpenNameTheirStep) {
  asio::io_context io;
  // A port nobody listens on: bound, then closed.
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  auto tls = test_env::client_tls(test_env::shared_pki());
  auto stream = tls_streams(tls)(io.get_executor());
  auto r = run_value(io, stream->open("127.0.0.1", closed_port));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConnectionError::Kind::Io);
  EXPECT_EQ(r.error().text,
            fmt::format("cannot connect to 127.0.0.1:{}: Connection refused", closed_port));
}

TEST(TlsStream, AResolverThatNeverAnswersIsBoundByTheEventLoopsConnectLimit) {
  auto body = []() -> std::string {
    // A name server that takes every question and answers none.
    const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (dns < 0 || ::bind(dns, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return "no name server socket";
    }
    std::string out;
    try {
      asio::io_context io;
      Options options;
      options.client_id = "dev-1";
      options.host = "broker.test";
      options.port = 8883;
      options.connect_timeout = 300ms;
      options.tls = test_env::client_tls(test_env::shared_pki());
      auto client = make_client(io.get_executor(), options);
      // The resolver would take a minute: each attempt must end at its own
      // limit, the later ones too, while the first lookup still hangs.
      for (int attempt = 1; attempt <= 3 && out.empty(); ++attempt) {
        auto r = run_value(io, client.second.poll(), 10s);
        if (r.ok() || r.error().kind != ConnectionError::Kind::Timeout ||
            r.error().text != "connecting to broker.test:8883 took longer than 300 ms") {
          out = "attempt " + std::to_string(attempt) + ": " +
                (r.ok() ? std::string("an event") : r.error().diagnostic());
        }
      }
    } catch (const std::exception& e) {
      out = e.what();
    }
    ::close(dns);
    return out;
  };
  EXPECT_EQ(test::in_private_network(
                {{"/etc/hosts", "127.0.0.1 localhost\n"},
                 {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n"}},
                body),
            "");
}

}  // namespace
}  // namespace vireo::mqtt
