#include "source/driver.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "mqtt/client/scripted_broker.hpp"
#include "source/scripted_framing.hpp"
#include "source/source_harness.hpp"
#include "support/run.hpp"

namespace vireo::source {
namespace {

using namespace std::chrono_literals;
using mqtt::test_env::VirtualClock;
using Publishes = std::vector<mqtt::PublishRequest>;

// A device at the end of a socket pair: the test writes what it sends.
class PairLink final : public Link {
 public:
  explicit PairLink(Executor ex) : ex_(std::move(ex)) {}
  ~PairLink() override {
    if (peer_ >= 0) ::close(peer_);
  }

  Task<Result<asio::posix::stream_descriptor, Ending>> open() override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      co_return Ending{"no socket pair", std::nullopt};
    }
    if (peer_ >= 0) ::close(peer_);
    peer_ = fds[1];
    co_return asio::posix::stream_descriptor(ex_, fds[0]);
  }
  Framing& framing() override { return framing_; }
  const Endings& endings() const override { return scripted::kEndings; }
  std::size_t read_size() const override { return 64; }

  bool send(std::string_view bytes) const {
    return ::write(peer_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  Executor ex_;
  scripted::Semicolons framing_;
  int peer_ = -1;
};

// The time limit on a virtual clock: data moves the limit, not the alarm;
// the alarm is set again only when it goes off before the limit, and the
// limit ends the connection when its time comes.
TEST(Driver, TheAlarmFollowsTheLimitOnlyWhenItGoesOffEarly) {
  struct Case {
    const char* what;
    bool injected;  // the limit restarts by an injection, else by a line
  };
  for (const Case c : {Case{"a line", false}, Case{"an injection", true}}) {
    test::LogCapture logs(log::Level::Warn);
    asio::io_context io;
    test::run(io, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto clock = std::make_shared<VirtualClock>();
      const TimePoint t0 = clock->now();
      PairLink link(ex);
      test::SourceRig rig(ex);
      Sink sink{rig.client.handle, mqtt::Topic::make("gw/data").value()};
      test::Spawned task(ex, drive(link, std::move(sink), rig.leds.controller,
                                   std::move(rig.inject_rx), Timing{10, 3600}, clock));
      auto alarm_at = [&clock](TimePoint t) {
        return [&clock, t]() { return clock->next_alarm() == t; };
      };
      CO_ASSERT_TRUE(co_await test::eventually(alarm_at(t0 + 10s)));

      clock->advance_to(t0 + 4s);
      if (c.injected) {
        CO_ASSERT_TRUE(!co_await rig.inject.send("x"));
      } else {
        CO_ASSERT_TRUE(link.send("x;"));
      }
      Publishes got;
      auto one = [](const Publishes& p) { return p.size() == 1; };
      CO_ASSERT_TRUE(co_await test::collect_until(rig.client, got, one));
      EXPECT_EQ(got[0].payload, "x") << c.what;
      // The limit is at 14 s now; the alarm stays where it was.
      EXPECT_TRUE(clock->next_alarm() == t0 + 10s) << c.what;

      clock->advance_to(t0 + 10s);
      CO_ASSERT_TRUE(co_await test::eventually(alarm_at(t0 + 14s)));
      EXPECT_TRUE(logs.messages().empty()) << c.what;

      clock->advance_to(t0 + 14s);
      auto timed_out = [&logs]() { return logs.contains("timed out"); };
      CO_ASSERT_TRUE(co_await test::eventually(timed_out));
      CO_EXPECT_TRUE(co_await task.stop());
    }());
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"timed out"})) << c.what;
  }
}

}  // namespace
}  // namespace vireo::source
