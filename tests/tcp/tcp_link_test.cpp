/*
 * Tests the TCP source link against real loopback sockets. A test listens on a port, starts the
 * link as a task on a rig, and then plays the peer: it sends bytes, closes, resets or stays
 * silent. What the link makes of this is read from the publishes the rig's client collects, from
 * the recorded LED states and from the captured log. Each test stops the link before it checks the
 * final state. The name resolution tests do the same inside a private network, where /etc/hosts is
 * replaced.
 */
#include "tcp/tcp_link.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <fstream>

#include "source/source_harness.hpp"
#include "support/private_network.hpp"
#include "support/run.hpp"
#include "tcp/chunk_text.hpp"

namespace vireo {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test::collect_until;
using test::count_containing;
using test::eventually;
using test::Spawned;
using Publishes = std::vector<mqtt::PublishRequest>;

constexpr const char* kTopic = "gw/data";

// The task as the supervisor starts it, on the rig's client, LEDs and queue.
Spawned spawn_link(const Executor& ex, test::SourceRig& rig, Tcp cfg) {
  // The receiving end of the inject queue is moved out of the rig, so one rig can start only one
  // link.
  return Spawned(ex, run_tcp_link(std::move(cfg), rig.client.handle, kTopic, rig.leds.controller,
                                  std::move(rig.inject_rx)));
}

// The next connection to the acceptor, or nothing within the limit.
Task<std::optional<tcp::socket>> accept_within(tcp::acceptor& acceptor,
                                               std::chrono::milliseconds limit = 5000ms) {
  namespace ex = asio::experimental;
  asio::steady_timer timer(acceptor.get_executor(), limit);
  // The first branch to finish cancels the other, and the group completes only when both have
  // ended. Nothing is then still using the acceptor or the timer.
  auto [order, ec, peer, timer_ec] =
      co_await ex::make_parallel_group(acceptor.async_accept(asio::deferred),
                                       timer.async_wait(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  // When the timer wins, the cancelled accept reports an error and the result is empty. An accept
  // that succeeded at the same moment is still handed over.
  if (ec) co_return std::nullopt;
  co_return std::move(peer);
}

// The bytes are taken by value so that they live in the coroutine's frame until the write is
// complete; a reference to a caller's temporary would be easy to leave dangling.
Task<bool> send(tcp::socket& peer, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(peer, asio::buffer(bytes), use_nothrow);
  co_return !ec && n == bytes.size();
}

std::string joined(const Publishes& p) {
  std::string out;
  for (const auto& r : p)
    out += r.payload;
  return out;
}

std::size_t total_size(const Publishes& p) {
  return joined(p).size();
}

class TcpLinkTest : public ::testing::Test {
 protected:
  Tcp config(std::uint16_t port) const {
    Tcp t;
    t.addr = "127.0.0.1";
    t.port = port;
    // Long enough that silence never ends a connection in tests that are about something else.
    t.read_timeout_s = 60;
    // Without a delay the link tries again at once, so tests that wait for a second attempt stay
    // short.
    t.retry_delay_s = 0;
    return t;
  }
  std::size_t logged(const std::string& part) const {
    return count_containing(logs.messages(), part);
  }

  test::LogCapture logs{log::Level::Debug};
  asio::io_context io;  // last: torn down first, with any task still on it
};

TEST_F(TcpLinkTest, PublishesEachReadAsPrintableText) {
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, config(acceptor.local_endpoint().port()));
    auto peer = co_await accept_within(acceptor);
    CO_ASSERT_TRUE(peer);

    Publishes got;
    CO_ASSERT_TRUE(co_await send(*peer, "\xC3\xA9"));
    auto first = [](const Publishes& p) { return p.size() == 1; };
    CO_ASSERT_TRUE(co_await collect_until(rig.client, got, first));
    // Sent only after the first publish has been seen. TCP keeps no message borders, so two writes
    // in a row could arrive as one read and give a single publish.
    CO_ASSERT_TRUE(co_await send(*peer, "hi\r\n"));
    auto second = [](const Publishes& p) { return p.size() == 2; };
    CO_ASSERT_TRUE(co_await collect_until(rig.client, got, second));
    CO_EXPECT_TRUE(co_await link.stop());

    EXPECT_EQ(got[0].payload, "..");
    EXPECT_EQ(got[1].payload, "hi\r\n");
    for (const auto& p : got) {
      EXPECT_EQ(p.topic, kTopic);
      EXPECT_EQ(p.qos, mqtt::QoS::AtLeastOnce);
      EXPECT_FALSE(p.retain);
    }
    // Two chunks were published, yet SolidGreen shows up once: the second chunk adds no further
    // LED change.
    EXPECT_EQ(rig.leds.driver->states(LedType::DataSource),
              (std::vector<LedState>{LedState::BlinkingGreen, LedState::SolidGreen}));
    EXPECT_TRUE(rig.leds.driver->states(LedType::Network).empty());
  }());
  // Messages ending in "..." would match as well, so a count of 1 also means that no reconnect was
  // logged.
  EXPECT_EQ(logged(".."), 1u);  // the chunk alone, at debug level
}

TEST_F(TcpLinkTest, BurstArrivesInOrderInChunksOfAtMost1024) {
  std::string burst;
  // The letters repeat every 26 bytes, and 1024 is not a multiple of 26, so full chunks in the
  // wrong order would break the pattern and fail the comparison with the burst.
  for (int i = 0; i < 3000; ++i)
    burst.push_back(static_cast<char>('a' + i % 26));
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, config(acceptor.local_endpoint().port()));
    auto peer = co_await accept_within(acceptor);
    CO_ASSERT_TRUE(peer);
    CO_ASSERT_TRUE(co_await send(*peer, burst));
    Publishes got;
    // Waiting for at least 3000 bytes, not exactly 3000, lets surplus bytes reach the comparison
    // below, where the difference is visible.
    auto all = [](const Publishes& p) { return total_size(p) >= 3000; };
    CO_ASSERT_TRUE(co_await collect_until(rig.client, got, all));
    CO_EXPECT_TRUE(co_await link.stop());
    // Two chunks hold at most 2048 bytes, so 3000 need three or more; TCP may also split the burst
    // further.
    EXPECT_GE(got.size(), 3u);
    for (const auto& p : got)
      EXPECT_LE(p.payload.size(), 1024u);
    EXPECT_EQ(joined(got), burst);
  }());
}

TEST_F(TcpLinkTest, PeerCloseReconnectsWithoutNetworkLed) {
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, config(acceptor.local_endpoint().port()));
    auto peer = co_await accept_within(acceptor);
    CO_ASSERT_TRUE(peer);
    CO_ASSERT_TRUE(co_await send(*peer, "x"));
    Publishes got;
    auto one = [](const Publishes& p) { return p.size() == 1; };
    CO_ASSERT_TRUE(co_await collect_until(rig.client, got, one));
    // The peer has no unread data at this point, so closing sends an orderly end of stream and not
    // a reset.
    peer->close();
    auto again = co_await accept_within(acceptor);
    CO_ASSERT_TRUE(again);
    CO_EXPECT_TRUE(co_await link.stop());
    // The second BlinkingGreen belongs to the new connection attempt. There is no BlinkingRed
    // between, because a close by the peer does not count as a failure here.
    EXPECT_EQ(rig.leds.driver->states(LedType::DataSource),
              (std::vector<LedState>{LedState::BlinkingGreen, LedState::SolidGreen,
                                     LedState::BlinkingGreen}));
    EXPECT_TRUE(rig.leds.driver->states(LedType::Network).empty());
  }());
  EXPECT_EQ(logged("Connection closed by peer. Reconnecting..."), 1u);
}

TEST_F(TcpLinkTest, ReadErrorAndSilenceShowOnTheNetworkLed) {
  struct Case {
    bool reset;  // the peer resets the connection; else it stays silent
    std::uint64_t read_timeout_s;
    std::string logged;
  };
  for (const auto& c : std::vector<Case>{
           {true, 60, "TCP read error: Connection reset by peer (os error 104). Reconnecting..."},
           // A limit of 0: silence at once, and on every connection after.
           {false, 0, "TCP read timeout. Reconnecting..."},
       }) {
    // The capture belongs to the fixture and so spans both cases; the first message is checked by
    // position below.
    logs.clear();
    test::run(io, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
      test::SourceRig rig(ex);
      Tcp cfg = config(acceptor.local_endpoint().port());
      cfg.read_timeout_s = c.read_timeout_s;
      Spawned link = spawn_link(ex, rig, cfg);
      auto peer = co_await accept_within(acceptor);
      CO_ASSERT_TRUE(peer);
      if (c.reset) {
        // Lingering for zero seconds makes close() send a reset, which the link sees as a read
        // error and not as the end of the stream.
        peer->set_option(asio::socket_base::linger(true, 0));
        peer->close();
      }
      // The link comes back after the failure.
      auto again = co_await accept_within(acceptor, 4000ms);
      CO_ASSERT_TRUE(again);
      CO_EXPECT_TRUE(co_await link.stop());
      // One BlinkingRed is expected even in the silent case, where the time-out strikes again on
      // the next connection.
      EXPECT_EQ(rig.leds.driver->states(LedType::Network),
                (std::vector<LedState>{LedState::BlinkingRed}));
      EXPECT_EQ(rig.leds.driver->states(LedType::DataSource),
                (std::vector<LedState>{LedState::BlinkingGreen}));
    }());
    EXPECT_EQ(logs.messages().at(0), c.logged);
    // With a limit of 0 the time-out line can be logged any number of times before the link stops,
    // so only the reset has a fixed count.
    if (c.reset) {
      EXPECT_EQ(logged(c.logged), 1u);
    }
  }
}

TEST_F(TcpLinkTest, AbsentPeerIsRetriedOnTheDataSourceLed) {
  std::uint16_t port = 0;
  {
    // A port that was free a moment ago and has no listener now.
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
  }
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, config(port));
    auto twice = [this]() { return logged("Failed to connect to") >= 2; };
    CO_ASSERT_TRUE(co_await eventually(twice));
    CO_EXPECT_TRUE(co_await link.stop());
    const auto states = rig.leds.driver->states(LedType::DataSource);
    // Each failed attempt gives two states, BlinkingGreen while connecting and BlinkingRed after,
    // so two attempts give four. More may follow before the link stops, hence the comparison of
    // the first four only.
    CO_ASSERT_TRUE(states.size() >= 4);
    EXPECT_EQ(std::vector<LedState>(states.begin(), states.begin() + 4),
              (std::vector<LedState>{LedState::BlinkingGreen, LedState::BlinkingRed,
                                     LedState::BlinkingGreen, LedState::BlinkingRed}));
  }());
  const std::string expected = "Failed to connect to 127.0.0.1:" + std::to_string(port) +
                               ": Connection refused (os error 111). Retrying...";
  EXPECT_EQ(logs.messages().at(0), expected);
}

// The runner's tests cover injections; here only what TCP does with them.
TEST_F(TcpLinkTest, InjectedTextsGoOutVerbatimAndAreLoggedAtInfo) {
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, config(acceptor.local_endpoint().port()));
    auto peer = co_await accept_within(acceptor);
    CO_ASSERT_TRUE(peer);
    // In a chunk received from the peer, the two bytes of "é" and the 0x01 would become dots.
    // Injected text has to keep them.
    CO_ASSERT_TRUE(!co_await rig.inject.send("caf\xC3\xA9\x01 7"));
    Publishes got;
    auto one = [](const Publishes& p) { return p.size() == 1; };
    CO_ASSERT_TRUE(co_await collect_until(rig.client, got, one));
    CO_EXPECT_TRUE(co_await link.stop());
    EXPECT_EQ(got[0].payload, "caf\xC3\xA9\x01 7");
    EXPECT_EQ(got[0].qos, mqtt::QoS::AtLeastOnce);
    // No bytes came from the peer, and publishing an injected text must not make the data source
    // look active.
    EXPECT_FALSE(rig.leds.driver->saw(LedType::DataSource, LedState::SolidGreen));
  }());
  // Whole records are needed here, since messages() cuts off the level and the target.
  const auto lines = logs.lines();
  EXPECT_EQ(count_containing(lines, " INFO  vireo::tcp] 📥 Injected TCP Message: caf\xC3\xA9\x01 7"),
            1u);
}

// Neither a chunk nor an injected text is lost when both race.
TEST_F(TcpLinkTest, ChunksAndInjectionsSurviveRaces) {
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    // Room for everything: the test drains only between sends.
    test::SourceRig rig(ex, 1000);
    Spawned link = spawn_link(ex, rig, config(acceptor.local_endpoint().port()));
    auto peer = co_await accept_within(acceptor);
    CO_ASSERT_TRUE(peer);
    constexpr int kEach = 300;
    std::string stream;
    Publishes got;
    // Each round sends a chunk and an injected text without waiting for either to be published, so
    // both branches of the link's wait can become ready together.
    for (int i = 0; i < kEach; ++i) {
      const std::string chunk = "C" + std::to_string(i) + ";";
      stream += chunk;
      CO_ASSERT_TRUE(co_await send(*peer, chunk));
      CO_ASSERT_TRUE(!co_await rig.inject.send("#" + std::to_string(i)));
      // Taking the publishes in each round keeps what the client has to hold small.
      for (auto& p : rig.client.take_publishes())
        got.push_back(std::move(p));
    }
    // Several chunks may be read at once, for example "C0;C1;" as one publish, so chunks are
    // counted in bytes. Injected texts are never merged and are counted one by one. The stream
    // contains no '#', so the first character tells the two apart.
    auto all = [&stream](const Publishes& p) {
      std::size_t chunk_bytes = 0, injected = 0;
      for (const auto& r : p) {
        if (r.payload[0] == '#') {
          ++injected;
        } else {
          chunk_bytes += r.payload.size();
        }
      }
      return chunk_bytes == stream.size() && injected == kEach;
    };
    CO_EXPECT_TRUE(co_await collect_until(rig.client, got, all, 10000ms));
    CO_EXPECT_TRUE(co_await link.stop());

    std::string chunks;
    std::vector<std::string> injected;
    for (const auto& p : got) {
      if (p.payload[0] == '#') {
        injected.push_back(p.payload);
      } else {
        chunks += p.payload;
      }
    }
    // Order is checked within each kind only; how chunks and injected texts mix depends on timing.
    EXPECT_EQ(chunks, stream);
    CO_ASSERT_TRUE(injected.size() == kEach);
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(injected[static_cast<std::size_t>(i)], "#" + std::to_string(i));
  }());
}

TEST(TcpLinkResolution, UnresolvableNameIsLoggedAndRetried) {
  // The body runs in a forked child, where a failed gtest check would not reach the parent's
  // results. It therefore reports by returning text, with an empty string for success.
  auto body = []() -> std::string {
    test::LogCapture logs(log::Level::Debug);
    asio::io_context io;
    std::string out;
    test::run(io, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      test::SourceRig rig(ex);
      Tcp cfg;
      // The top-level name "invalid" is reserved and never resolves.
      cfg.addr = "vireo-test.invalid";
      cfg.port = 4000;
      cfg.retry_delay_s = 0;
      Spawned link = spawn_link(ex, rig, cfg);
      auto twice = [&logs]() {
        return count_containing(logs.messages(), "Failed to connect") >= 2;
      };
      const bool retried = co_await eventually(twice, 10000ms);
      const bool stopped = co_await link.stop();
      if (!retried) out = "no retry logged";
      if (!stopped) out = "link did not stop";
    }());
    if (!out.empty()) return out;
    const std::string m = logs.messages().at(0);
    const std::string head = "Failed to connect to vireo-test.invalid:4000: ";
    const std::string tail = ". Retrying...";
    // The resolver's own wording can differ between systems, so only the text around it is fixed.
    // The length check makes sure that some reason stands between the two.
    if (!m.starts_with(head) || !m.ends_with(tail) || m.size() <= head.size() + tail.size()) {
      return "unexpected message: " + m;
    }
    return {};
  };
  EXPECT_EQ(test::in_private_network({{"/etc/hosts", "127.0.0.1 localhost\n"}}, body), "");
}

TEST(TcpLinkResolution, EveryAddressIsTriedInOrder) {
  auto body = []() -> std::string {
    test::LogCapture logs(log::Level::Debug);
    asio::io_context io;
    std::string out;
    test::run(io, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      // Listen on the second address the resolver gives: the first refuses.
      tcp::resolver resolver(ex);
      // The order is asked of the resolver and not taken from the hosts file, because the system
      // may sort the addresses. The port "0" is a mere placeholder; only the addresses are used.
      auto [rec, found] = co_await resolver.async_resolve("vireo-peer.test", "0", use_nothrow);
      std::vector<tcp::endpoint> eps;
      for (const auto& e : found)
        eps.push_back(e.endpoint());
      if (rec || eps.size() != 2) {
        out = "expected two addresses";
        co_return;
      }
      // Bound to the second address alone. In the private network nothing else listens, so the
      // same port on the first address is sure to refuse.
      tcp::acceptor acceptor(ex, {eps[1].address(), 0});
      test::SourceRig rig(ex);
      Tcp cfg;
      cfg.addr = "vireo-peer.test";
      cfg.port = acceptor.local_endpoint().port();
      cfg.retry_delay_s = 0;
      Spawned link = spawn_link(ex, rig, cfg);
      // A connection here proves that the link went on to the second address after the first had
      // refused.
      auto peer = co_await accept_within(acceptor);
      if (!peer) out = "no connection to the second address";
      const bool stopped = co_await link.stop();
      if (!stopped) out = "link did not stop";
    }());
    if (out.empty() && count_containing(logs.messages(), "Failed to connect") != 0) {
      out = "a failed first address must not be reported when another one connects";
    }
    return out;
  };
  EXPECT_EQ(test::in_private_network(
                {{"/etc/hosts", "127.0.0.1 vireo-peer.test\n127.0.0.2 vireo-peer.test\n"}}, body),
            "");
}

TEST(TcpLinkResolution, AnEmptyAddressIsANameThatIsNotFound) {
  // The system call takes a missing host for the loopback: a peer listening
  // there must never see the link.
  auto body = []() -> std::string {
    test::LogCapture logs(log::Level::Debug);
    asio::io_context io;
    std::string out;
    test::run(io, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      // Listens on the very port the link is given, so a link that took the empty name for the
      // loopback would succeed in connecting.
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      test::SourceRig rig(ex);
      Tcp cfg;
      cfg.addr = "";
      cfg.port = acceptor.local_endpoint().port();
      cfg.retry_delay_s = 0;
      Spawned link = spawn_link(ex, rig, cfg);
      // Two logged failures show that the empty name is treated like any other failed lookup:
      // reported and tried again.
      auto twice = [&logs]() {
        return count_containing(logs.messages(), "Failed to connect") >= 2;
      };
      const bool retried = co_await eventually(twice, 10000ms);
      const bool stopped = co_await link.stop();
      // The attempts are over: a connection one of them made waits in the
      // backlog, so a non-blocking accept finds it without a wait.
      acceptor.non_blocking(true);
      tcp::socket peer(ex);
      error_code accepted;
      acceptor.accept(peer, accepted);
      if (!retried) out = "no retry logged";
      // would_block means that the backlog is empty, so no attempt got through. Success or another
      // error would both fail the test.
      if (accepted != asio::error::would_block) out = "the link connected to the loopback";
      if (!stopped) out = "link did not stop";
    }());
    if (!out.empty()) return out;
    const std::string m = logs.messages().at(0);
    // The empty address leaves nothing between "to " and the colon before the port.
    if (!m.starts_with("Failed to connect to :") || !m.ends_with(". Retrying...")) {
      return "unexpected message: " + m;
    }
    return {};
  };
  EXPECT_EQ(test::in_private_network({{"/etc/hosts", "127.0.0.1 localhost\n"}}, body), "");
}

}  // namespace
}  // namespace vireo
