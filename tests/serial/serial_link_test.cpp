/*
 * Runs the serial link task against a pseudo-terminal and checks what it publishes, logs and shows
 * on the data source LED. A test writes device bytes into the master side, the link opens the
 * slave by path, and the publish requests are collected from the rig's client. Progress is
 * observed from outside, through the terminal's rate, its count of unread bytes and the captured
 * log, so tests wait on such conditions before they take the next step. Most tests stop the link
 * themselves, since it reconnects after an ending; a failed publish is what makes it end by
 * itself.
 */
#include "serial/serial_link.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "source/source_harness.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

using namespace std::chrono_literals;
using test::collect_until;
using test::count_containing;
using test::eventually;
using test::Spawned;
using Publishes = std::vector<mqtt::PublishRequest>;

constexpr const char* kTopic = "gw/data";

// The task as the supervisor starts it, on the rig's client, LEDs and queue.
Spawned spawn_link(const Executor& ex, test::SourceRig& rig, Serial cfg) {
  // The receiving end of the inject queue is moved into the task, so one rig serves one link.
  return Spawned(ex, run_serial_link(std::move(cfg), rig.client.handle, kTopic, rig.leds.controller,
                                     std::move(rig.inject_rx)));
}

// A pseudo-terminal: the link opens the slave by path, the test writes the
// device's bytes into the master and keeps a slave descriptor of its own so
// that the terminal's settings persist between the link's connections.
class Pty {
 public:
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    path_ = ::ttyname(slave_);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Raw mode passes bytes through unchanged. The usual settings would turn "\r" into "\n" and
    // hold input back until a line is complete, which would spoil the tests on line endings.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    // A rate no test expects, so the link's first setting is visible.
    ::cfsetspeed(&tio, B1200);
    ::tcsetattr(slave_, TCSANOW, &tio);
  }
  ~Pty() {
    close_master();
    ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }

  // False when the bytes could not all be written within 5 s or a stop was
  // requested (the link is not reading).
  bool write(std::string_view bytes, std::stop_token stop = {}) const {
    // The master does not block, so a full terminal buffer shows as EAGAIN. The loop then polls
    // for at most 10 ms at a time, which lets it notice a stop request or the deadline soon. A
    // partial write continues with the rest.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
      if (stop.stop_requested() || std::chrono::steady_clock::now() > deadline) return false;
      pollfd pfd{master_, POLLOUT, 0};
      ::poll(&pfd, 1, 10);
    }
    return true;
  }

  // Read through the test's own slave descriptor. Rate settings belong to the terminal, so this
  // sees what the link set through its descriptor.
  speed_t speed() const {
    termios tio{};
    ::tcgetattr(slave_, &tio);
    return ::cfgetispeed(&tio);
  }

  // Bytes written but not yet read by the link.
  int unread() const {
    // Stays 0 when the request fails.
    int n = 0;
    ::ioctl(slave_, FIONREAD, &n);
    return n;
  }

  // Hangs the terminal up: the link's reads see the end of the stream.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    // Marks the descriptor as closed: the destructor calls this again, and by then the number
    // could belong to another file.
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// The B constants are codes, not the rates themselves, so a number from the configuration cannot
// be compared with speed() directly. Rates outside this list throw, to stop a test that was
// extended without it.
speed_t speed_constant(std::uint32_t baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 115200:
      return B115200;
  }
  throw std::invalid_argument("unexpected rate");
}

class SerialLinkTest : public ::testing::Test {
 public:
  // A read limit of 60 s lies beyond what the tests wait for, so no timeout comes in between, and
  // a delay of 0 s makes reconnects immediate. No rate is set: the link then uses 115200, which
  // several tests take as the sign that the port is open.
  Serial config() const {
    Serial s;
    s.tty_path = pty.path();
    s.read_timeout_s = 60;
    s.retry_delay_s = 0;
    return s;
  }

  std::vector<std::string> messages() const { return logs.messages(); }
  std::size_t logged(const std::string& part) const { return count_containing(messages(), part); }

  // Every "Trying to connect" rate, in order.
  std::vector<std::string> attempts() const {
    // Keeps what follows the prefix, so "... at baud rate 9600" gives "9600". Attempts on another
    // path do not match.
    std::vector<std::string> out;
    const std::string prefix = "Trying to connect to " + pty.path() + " at baud rate ";
    for (const auto& m : messages()) {
      if (m.starts_with(prefix)) out.push_back(m.substr(prefix.size()));
    }
    return out;
  }

  Pty pty;
  test::LogCapture logs{log::Level::Debug};
  asio::io_context io;  // last: torn down first, with any task still on it
};

TEST_F(SerialLinkTest, PublishesEachLineOnceWithQos1) {
  // The last line marks the end: nothing may come between.
  ASSERT_TRUE(pty.write("abc\r\nabc\r\r\n\nh\xC3\xA9 there\nend\n"));
  // The closure is a temporary that lives until run returns, so the coroutine can use its captures
  // after each suspension.
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, config());
    Publishes got;
    auto last = [](const Publishes& p) { return !p.empty() && p.back().payload == "end"; };
    // The ASSERT macros of gtest leave the function with a plain return, which a coroutine may not
    // contain; hence the CO_ forms.
    CO_ASSERT_TRUE(co_await collect_until(rig.client, got, last));
    got.pop_back();
    CO_EXPECT_TRUE(co_await link.stop());

    std::vector<std::string> payloads;
    for (const auto& p : got) {
      EXPECT_EQ(p.topic, kTopic);
      EXPECT_EQ(p.qos, mqtt::QoS::AtLeastOnce);
      EXPECT_FALSE(p.retain);
      payloads.push_back(p.payload);
    }
    // One "\r" before the "\n" belongs to the line ending and a second one to the text, so
    // "abc\r\r\n" gives "abc\r". The lone "\n" is published as an empty payload.
    EXPECT_EQ(payloads, (std::vector<std::string>{"abc", "abc\r", "", "h\xC3\xA9 there"}));
    // Five lines arrive, but solid green is recorded once.
    EXPECT_EQ(rig.leds.driver->states(LedType::DataSource),
              (std::vector<LedState>{LedState::BlinkingGreen, LedState::SolidGreen}));
  }());
  EXPECT_EQ(attempts(), (std::vector<std::string>{"115200"}));
  // Each line is logged alone at debug level.
  EXPECT_EQ(logged("h\xC3\xA9 there"), 1u);
}

// Drives the link through its rates: wait until the terminal shows the
// expected rate, then send an undecodable line so that it moves on.
void cycle_rates(const Pty& pty, asio::io_context& io, Serial cfg,
                 std::vector<std::uint32_t> expected, std::function<std::size_t()> errors) {
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, cfg);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const speed_t want = speed_constant(expected[i]);
      auto at_rate = [&pty, want]() { return pty.speed() == want; };
      CO_ASSERT_TRUE(co_await eventually(at_rate));
      // No bad line is sent at the last rate. Four expected rates therefore mean three errors and
      // exactly four attempts, which the caller can compare as a list.
      if (i + 1 == expected.size()) break;
      CO_ASSERT_TRUE(pty.write("\xFF\n"));
      // Waits until this bad line has been counted before looking for the next rate, so that
      // errors and rates stay in step.
      auto moved_on = [&errors, i]() { return errors() == i + 1; };
      CO_ASSERT_TRUE(co_await eventually(moved_on));
    }
    CO_EXPECT_TRUE(co_await link.stop());
    EXPECT_TRUE(rig.client.take_publishes().empty());
    EXPECT_FALSE(rig.leds.driver->saw(LedType::DataSource, LedState::SolidGreen));
  }());
}

// Lines before an undecodable one in the same read are published first.
TEST_F(SerialLinkTest, LinesBeforeABadLineInOneReadArePublished) {
  // Written before the link starts, so all four lines are waiting when it first reads.
  ASSERT_TRUE(pty.write("one\ntwo\n\xFF\nthree\n"));
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, config());
    auto failed = [this]() {
      return logged("Error reading line: Unable to decode input as UTF8. Reconnecting...") > 0;
    };
    CO_ASSERT_TRUE(co_await eventually(failed));
    Publishes got;
    auto two = [](const Publishes& p) { return p.size() >= 2; };
    CO_ASSERT_TRUE(co_await collect_until(rig.client, got, two));
    CO_EXPECT_TRUE(co_await link.stop());
    std::vector<std::string> payloads;
    for (const auto& p : got)
      payloads.push_back(p.payload);
    // "three" stands behind the bad line and is not expected: the link drops the connection there.
    EXPECT_EQ(payloads, (std::vector<std::string>{"one", "two"}));
  }());
}

TEST_F(SerialLinkTest, CyclesThroughTheRateListAndWrapsAround) {
  Serial cfg = config();
  cfg.baud_rate_list = std::vector<std::uint32_t>{9600, 19200, 38400};
  auto errors = [this]() {
    return logged("Error reading line: Unable to decode input as UTF8. Reconnecting...");
  };
  // The list has three rates; the fourth expected one is the first again.
  cycle_rates(pty, io, cfg, {9600, 19200, 38400, 9600}, errors);
  EXPECT_EQ(attempts(), (std::vector<std::string>{"9600", "19200", "38400", "9600"}));
}

TEST_F(SerialLinkTest, FixedRateIgnoresTheList) {
  Serial cfg = config();
  // Deliberately not in the list below, so any use of the list would show in the attempts.
  cfg.baud_rate = 19200;
  cfg.baud_rate_list = std::vector<std::uint32_t>{9600, 38400};
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, cfg);
    auto at_rate = [this]() { return pty.speed() == B19200; };
    CO_ASSERT_TRUE(co_await eventually(at_rate));
    CO_ASSERT_TRUE(pty.write("\xFF\n"));
    auto second = [this]() { return attempts().size() == 2; };
    CO_ASSERT_TRUE(co_await eventually(second));
    CO_EXPECT_TRUE(co_await link.stop());
    // Red belongs to the decoding error, the second green to the new attempt.
    EXPECT_EQ(rig.leds.driver->states(LedType::DataSource),
              (std::vector<LedState>{LedState::BlinkingGreen, LedState::BlinkingRed,
                                     LedState::BlinkingGreen}));
  }());
  EXPECT_EQ(attempts(), (std::vector<std::string>{"19200", "19200"}));
  EXPECT_EQ(pty.speed(), B19200);
}

TEST_F(SerialLinkTest, FailedOpenWaitsAndMovesToTheNextRate) {
  Serial cfg = config();
  cfg.tty_path = "/nonexistent/ttyVIREO";
  cfg.baud_rate_list = std::vector<std::uint32_t>{9600, 19200};
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, cfg);
    // Three failures are the least that show a wrap over two rates: 9600, 19200, 9600.
    auto wrapped = [this]() { return logged("Failed to open port at baud rate") >= 3; };
    CO_ASSERT_TRUE(co_await eventually(wrapped));
    CO_EXPECT_TRUE(co_await link.stop());
    // Failed opens leave the LED alone.
    EXPECT_EQ(rig.leds.driver->states(LedType::DataSource),
              (std::vector<LedState>{LedState::BlinkingGreen}));
  }());
  const auto m = messages();
  const std::string first =
      "Failed to open port at baud rate 9600: I/O error: Failed to open port: No such file or "
      "directory (os error 2). Retrying in 0s";
  // The colon matters: the "Trying to connect" messages end after the number, so this counts
  // failures alone. Equal counts mean that each failure at 9600 had the full text.
  EXPECT_EQ(logged(first), logged("baud rate 9600: "));
  EXPECT_GE(logged(first), 2u);
  EXPECT_GE(logged("Failed to open port at baud rate 19200: "), 1u);
  EXPECT_EQ(m[0], "Trying to connect to /nonexistent/ttyVIREO at baud rate 9600");
  EXPECT_EQ(m[1], first);
  EXPECT_EQ(m[2], "Trying to connect to /nonexistent/ttyVIREO at baud rate 19200");
}

TEST_F(SerialLinkTest, EmptyRateListNeverOpens) {
  Serial cfg = config();
  cfg.baud_rate_list = std::vector<std::uint32_t>{};
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, cfg);
    // Many turns of the loop, each a pause of 0 s.
    co_await test::yield_turns(200);
    EXPECT_FALSE(link.done());
    CO_EXPECT_TRUE(co_await link.stop());
  }());
  EXPECT_TRUE(messages().empty());
  // Still the rate set by the Pty constructor, so the link has not configured the terminal.
  EXPECT_EQ(pty.speed(), B1200);
}

TEST_F(SerialLinkTest, LastUnterminatedLineAtEndOfStream) {
  Serial cfg = config();
  // Long enough that the link is still pausing when it is stopped. With no delay it would try
  // again at once and log more than the sequence checked here.
  cfg.retry_delay_s = 1;
  // Hanging up discards what the terminal still holds, so the bytes are
  // queued before the link starts and the hang-up waits until it took them.
  ASSERT_TRUE(pty.write("first\ntail\r"));
  test::run(io, [&]() -> Task<void> {
    // "first\n" has 6 bytes and "tail\r" has 5, together 11.
    auto queued = [this]() { return pty.unread() == 11; };
    CO_ASSERT_TRUE(co_await eventually(queued));
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, cfg);
    auto taken = [this]() { return pty.unread() == 0; };
    CO_ASSERT_TRUE(co_await eventually(taken));
    pty.close_master();

    Publishes got;
    auto two = [](const Publishes& p) { return p.size() >= 2; };
    CO_ASSERT_TRUE(co_await collect_until(rig.client, got, two));
    EXPECT_EQ(got[0].payload, "first");
    // At the end of the stream the unfinished line is published too, and the "\r" at its end is
    // dropped as if a "\n" had followed.
    EXPECT_EQ(got[1].payload, "tail");
    auto closed = [this]() { return logged("Serial connection closed. Reconnecting...") == 1; };
    CO_ASSERT_TRUE(co_await eventually(closed));
    // The LED follows the record, once the controller's lock is taken.
    auto red = [&rig]() {
      return rig.leds.driver->saw(LedType::DataSource, LedState::BlinkingRed);
    };
    CO_EXPECT_TRUE(co_await eventually(red));
    // Cancelled during the pause that follows.
    CO_EXPECT_TRUE(co_await link.stop());
  }());
  EXPECT_EQ(logged("Serial connection closed."), 1u);
}

TEST_F(SerialLinkTest, ZeroTimeoutTakesOnlyALineAlreadyThere) {
  Serial cfg = config();
  // With no time to wait, bytes that are already there still win over the limit: the line is
  // published first, then the timeout is reported.
  cfg.read_timeout_s = 0;
  // Keeps the link in its pause after the first timeout, so that the count of one and the three
  // LED states hold while they are checked.
  cfg.retry_delay_s = 1;
  ASSERT_TRUE(pty.write("ready\n"));
  test::run(io, [&]() -> Task<void> {
    auto queued = [this]() { return pty.unread() == 6; };
    CO_ASSERT_TRUE(co_await eventually(queued));
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, cfg);
    // The LED turns red just after the line is logged.
    auto timed_out = [this, &rig]() {
      return logged("Read timeout. Reconnecting...") == 1 &&
             rig.leds.driver->states(LedType::DataSource).size() >= 3;
    };
    CO_ASSERT_TRUE(co_await eventually(timed_out));
    const auto got = rig.client.take_publishes();
    CO_ASSERT_TRUE(got.size() == 1);
    EXPECT_EQ(got[0].payload, "ready");
    EXPECT_EQ(rig.leds.driver->states(LedType::DataSource),
              (std::vector<LedState>{LedState::BlinkingGreen, LedState::SolidGreen,
                                     LedState::BlinkingRed}));
    CO_EXPECT_TRUE(co_await link.stop());
  }());
}

TEST_F(SerialLinkTest, LimitTooLargeForTheClockMeansNoLimit) {
  Serial cfg = config();
  // A 64-bit clock in nanoseconds reaches about 9.2e9 s; this value is about 1.8e19 s, so adding
  // it to the current time would overflow.
  cfg.read_timeout_s = std::numeric_limits<std::uint64_t>::max();
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, cfg);
    // The terminal starts at B1200, so this rate appears once the link has opened and set it.
    auto opened = [this]() { return pty.speed() == B115200; };
    CO_ASSERT_TRUE(co_await eventually(opened));
    // A limit that wrapped round would lie in the past and end the wait
    // within these turns.
    co_await test::yield_turns(200);
    CO_ASSERT_TRUE(pty.write("late\n"));
    Publishes got;
    auto one = [](const Publishes& p) { return p.size() == 1; };
    CO_ASSERT_TRUE(co_await collect_until(rig.client, got, one));
    EXPECT_EQ(got[0].payload, "late");
    CO_EXPECT_TRUE(co_await link.stop());
  }());
  EXPECT_EQ(logged("Read timeout"), 0u);
  EXPECT_EQ(attempts().size(), 1u);
}

// The runner's tests cover injections; here only what serial says of them.
TEST_F(SerialLinkTest, InjectedTextsAreLoggedAtDebugAndLeaveTheLedAlone) {
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, config());
    // A result that tests true means the send failed, hence the negation.
    CO_ASSERT_TRUE(!co_await rig.inject.send("m3"));
    Publishes got;
    auto one = [](const Publishes& p) { return p.size() == 1; };
    CO_ASSERT_TRUE(co_await collect_until(rig.client, got, one));
    CO_EXPECT_TRUE(co_await link.stop());
    EXPECT_EQ(got[0].payload, "m3");
    EXPECT_EQ(got[0].qos, mqtt::QoS::AtLeastOnce);
    EXPECT_FALSE(rig.leds.driver->saw(LedType::DataSource, LedState::SolidGreen));
  }());
  // Searches the full lines instead of the messages, because level and module are part of what is
  // checked.
  EXPECT_EQ(count_containing(logs.lines(), " DEBUG vireo::serial] 📥 Injected Serial Message: m3"),
            1u);
}

// A message queued for injection is never lost, however often the wait for
// it loses against device bytes or the time limit.
TEST_F(SerialLinkTest, InjectionsSurviveRacesWithReadsAndTimeouts) {
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Room for everything: the test drains only between sends.
    test::SourceRig rig(ex, 1000);
    Spawned link = spawn_link(ex, rig, config());
    auto opened = [this]() { return pty.speed() == B115200; };
    CO_ASSERT_TRUE(co_await eventually(opened));

    constexpr int kEach = 300;
    // Stopped and joined on every way out of this scope.
    std::jthread device([this](std::stop_token stop) {
      for (int i = 0; i < kEach; ++i) {
        // The stop token reaches into the write. If the test leaves early, the thread ends its
        // wait for room and the join does not hang.
        if (!pty.write("L" + std::to_string(i) + "\n", stop)) return;
        // A short rest after each 16 lines spreads the device bytes over the run, so reads and
        // injections keep overtaking each other.
        if (i % 16 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    Publishes got;
    for (int i = 0; i < kEach; ++i) {
      CO_ASSERT_TRUE(!co_await rig.inject.send("I" + std::to_string(i)));
      // Drained between sends, and the rig's capacity of 1000 exceeds the 600 publishes in total,
      // so the link does not stall on a full client queue.
      for (auto& p : rig.client.take_publishes())
        got.push_back(std::move(p));
    }
    auto all = [](const Publishes& p) { return p.size() == 2 * kEach; };
    CO_EXPECT_TRUE(co_await collect_until(rig.client, got, all, 10000ms));
    CO_EXPECT_TRUE(co_await link.stop());

    // Compared by source: each must arrive complete and in its own order, while the mixture of the
    // two is left open.
    EXPECT_EQ(test::tagged(got, 'L'), test::numbered('L', kEach));
    EXPECT_EQ(test::tagged(got, 'I'), test::numbered('I', kEach));
  }());
}

TEST_F(SerialLinkTest, InjectionsSurviveRacesWithAZeroTimeLimit) {
  Serial cfg = config();
  cfg.read_timeout_s = 0;
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    // Queued before the link exists, so all ten are waiting when its first wait meets a limit of 0
    // s. The delay of 0 s then makes it reconnect without pause.
    for (int i = 0; i < 10; ++i)
      CO_ASSERT_TRUE(!co_await rig.inject.send("I" + std::to_string(i)));
    Spawned link = spawn_link(ex, rig, cfg);
    Publishes got;
    auto ten = [](const Publishes& p) { return p.size() >= 10; };
    CO_EXPECT_TRUE(co_await collect_until(rig.client, got, ten));
    CO_EXPECT_TRUE(co_await link.stop());
    // Must hold before the loop below, which reads got by index.
    CO_ASSERT_TRUE(got.size() == 10);
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(got[static_cast<std::size_t>(i)].payload, "I" + std::to_string(i));
  }());
}

TEST_F(SerialLinkTest, AClosedInjectQueueLeavesLinesFlowing) {
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    test::SourceRig rig(ex);
    Spawned link = spawn_link(ex, rig, config());
    auto opened = [this]() { return pty.speed() == B115200; };
    CO_ASSERT_TRUE(co_await eventually(opened));
    rig.inject.reset();  // wakes the wait for the queue: it has ended
    co_await test::yield_turns(20);
    CO_ASSERT_TRUE(pty.write("still here\n"));
    Publishes got;
    auto one = [](const Publishes& p) { return p.size() == 1; };
    CO_ASSERT_TRUE(co_await collect_until(rig.client, got, one));
    EXPECT_EQ(got[0].payload, "still here");
    // The end of the queue is no reason for the link to end; lines from the device go on.
    EXPECT_FALSE(link.done());
    CO_EXPECT_TRUE(co_await link.stop());
  }());
}

TEST_F(SerialLinkTest, AFailedPublishEndsTheLinkWithMqttError) {
  // Device lines and injected texts enter the link by different ways, and a failed publish must
  // end it on both.
  for (const bool injected : {false, true}) {
    test::run(io, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      test::SourceRig rig(ex);
      // Closed before the link starts, so its first publish already fails.
      rig.client.requests.close();
      Spawned link = spawn_link(ex, rig, config());
      if (injected) {
        CO_ASSERT_TRUE(!co_await rig.inject.send("hello"));
      } else {
        CO_ASSERT_TRUE(pty.write("hello\n"));
      }
      auto ended = [&link]() { return link.done(); };
      CO_ASSERT_TRUE(co_await eventually(ended));
      // The link has ended without a stop request, and with an error instead of a plain finish.
      CO_ASSERT_TRUE(link.status() && !link.status()->ok());
      EXPECT_EQ(link.status()->error(),
                AgentError::mqtt("Failed to send mqtt requests to eventloop"))
          << injected;
    }());
  }
}

// Wherever the link waits, a cancellation ends it with its cancelled error.
TEST_F(SerialLinkTest, CancellationEndsItWhereverItWaits) {
  struct Case {
    const char* what;
    std::size_t client_capacity;
    std::size_t queued;  // lines published before the wait
    std::function<void(Serial&)> configure;
    // Brings the link to its wait; true once it is there.
    std::function<Task<bool>(SerialLinkTest&, test::SourceRig&)> reach;
  };
  auto opened = [](SerialLinkTest& t) {
    return eventually([&t]() { return t.pty.speed() == B115200; });
  };
  // Some of these lambdas are coroutines and read their captures from the closure stored here, so
  // the vector has to outlive the runs below.
  const std::vector<Case> cases = {
      {"read", 10, 0, [](Serial&) {},
       [opened](SerialLinkTest& t, test::SourceRig&) { return opened(t); }},
      {"pause after an ending", 10, 0, [](Serial& s) { s.retry_delay_s = 3600; },
       [opened](SerialLinkTest& t, test::SourceRig&) -> Task<bool> {
         const bool there = co_await opened(t);
         if (!there || !t.pty.write("\xFF\n")) co_return false;
         // The log is shared by the cases of this test. The count of one holds because no other
         // case sends an undecodable line.
         auto ended = [&t]() { return t.logged("Error reading line") == 1; };
         co_return co_await eventually(std::move(ended));
       }},
      {"pause between rounds of the rate list", 10, 0,
       [](Serial& s) {
         // An empty list leads straight to the pause and logs nothing. There is no sign to wait
         // for, so the case gives the link some turns of the loop instead.
         s.baud_rate_list = std::vector<std::uint32_t>{};
         s.retry_delay_s = 3600;
       },
       [](SerialLinkTest&, test::SourceRig&) -> Task<bool> {
         co_await test::yield_turns(20);
         co_return true;
       }},
      // The queue holds one request: the second line's publish waits for
      // room.
      {"publish", 1, 1, [](Serial&) {},
       [opened](SerialLinkTest& t, test::SourceRig& rig) -> Task<bool> {
         const bool there = co_await opened(t);
         if (!there || !t.pty.write("one\n")) co_return false;
         auto& queue = rig.client.requests.channel();
         auto one_queued = [&queue]() { return queue.size() == 1; };
         const bool full = co_await eventually(std::move(one_queued));
         if (!full || !t.pty.write("two\n")) co_return false;
         // No unread bytes means that the link has taken "two" while "one" still fills the queue,
         // so it is now held up in the publish.
         auto all_read = [&t]() { return t.pty.unread() == 0; };
         co_return co_await eventually(std::move(all_read));
       }},
  };
  for (const auto& c : cases) {
    test::run(io, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      test::SourceRig rig(ex, c.client_capacity);
      Serial cfg = config();
      c.configure(cfg);
      Spawned link = spawn_link(ex, rig, cfg);
      CO_ASSERT_TRUE(co_await c.reach(*this, rig));
      CO_EXPECT_TRUE(!link.done());
      // Two of the waits last an hour, so a prompt return here comes from the cancellation and not
      // from the end of the pause.
      CO_ASSERT_TRUE(co_await link.stop());
      CO_ASSERT_TRUE(link.status() && !link.status()->ok());
      EXPECT_EQ(link.status()->error(), AgentError::general("serial link cancelled")) << c.what;
      // A cancelled publish queues nothing.
      EXPECT_EQ(rig.client.take_publishes().size(), c.queued) << c.what;
    }());
  }
}

}  // namespace
}  // namespace vireo
