/*
 * Tests the feeding of a hardware watchdog against a plain file in place of the device and a clock
 * that moves only by hand. Each test opens the watchdog with a hardware period and an event
 * timeout, advances the clock, and calls check_and_feed(), which returns true once the event
 * timeout has run out. What was fed is read back from the file, and what was reported from the
 * captured log. Two pure helpers, for the text that is written and for printed durations, are
 * checked by table.
 */
#include "system/hardware_watchdog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/log.hpp"
#include "support/death_test.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Time stands still between calls to advance(), so a test can stop exactly on a limit or one
// nanosecond past it.
class ManualClock final : public MonotonicClock {
 public:
  time_point now() const override { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  // The start lies far from zero: a ten-second timer counted from the epoch, not from the opening,
  // would already have expired.
  time_point now_{std::chrono::hours(1000)};
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WatchdogFeedText, IsTheHardwarePeriodInRoundedMinutes) {
  // Halves round up and the result is at least 1: 89 s gives 1, 90 s gives 2, and 0 s still gives
  // 1. In the last row, adding 30 before dividing by 60 would wrap around; the exact quotient is
  // 307445734561825860.25.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1"},
      {30, "1"},
      {59, "1"},
      {60, "1"},
      {89, "1"},
      {90, "2"},
      {120, "2"},
      {149, "2"},
      {150, "3"},
      {3600, "60"},
      {3629, "60"},
      {3630, "61"},
      {std::numeric_limits<std::uint64_t>::max(), "307445734561825860"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(watchdog_feed_text(seconds), text) << seconds << " s";
  }
}

TEST(WatchdogFormatDuration, UsesTheLargestFittingUnitWithoutTrailingZeros) {
  // Seconds are the largest unit, so 300 s is not turned into minutes. The fraction goes down to
  // the nanosecond, as in 1.000000001s, and a negative duration prints as zero.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1'250ns, "1.25µs"},
      {300ms, "300ms"},
      {1'500'001ns, "1.500001ms"},
      {1s, "1s"},
      {12'500ms, "12.5s"},
      {300s, "300s"},
      {1s + 1ns, "1.000000001s"},
      {-5s, "0ns"},
  };
  for (const auto& [d, text] : cases)
    EXPECT_EQ(format_duration(d), text);
}

class HardwareWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's directory.
    dir_ = fs::temp_directory_path() /
           ("vireo-wd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    device_ = dir_ / "watchdog";
    // The file has to exist beforehand, since opening the watchdog does not create it.
    write_file(device_, "");
  }
  void TearDown() override { fs::remove_all(dir_); }

  HardwareWatchdog open(std::uint64_t hardware_s, std::uint64_t event_s) {
    auto wd = HardwareWatchdog::try_open({device_.string(), hardware_s, event_s}, clock_);
    EXPECT_TRUE(wd.ok()) << (wd.ok() ? "" : wd.error().diagnostic());
    return std::move(wd).value();
  }

  bool check(HardwareWatchdog& wd) { return wd.check_and_feed(); }

  // The whole record of the first message equal to `message`, or "".
  std::string record_of(const std::string& message) const {
    for (const auto& line : logs_.lines()) {
      // The level and target stand before "] ", so the whole record is returned for the caller to
      // search for them.
      const auto at = line.find("] ");
      if (at != std::string::npos && line.substr(at + 2) == message) return line;
    }
    return "";
  }

  test::LogCapture logs_;
  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  fs::path dir_;
  fs::path device_;
};

TEST_F(HardwareWatchdogTest, OpeningNeitherCreatesNorTruncates) {
  write_file(device_, "abcdef");
  auto wd = open(90, 60);
  EXPECT_FALSE(check(wd));
  // A period of 90 s is fed as "2". That one byte replaces the "a", and the five that follow show
  // that the file was not cut.
  EXPECT_EQ(read_file(device_), "2bcdef");

  const fs::path missing = dir_ / "missing";
  auto failed = HardwareWatchdog::try_open({missing.string(), 90, 60}, clock_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), AgentError::io("No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(HardwareWatchdogTest, FeedsUpToAndIncludingTheEventTimeoutThenStops) {
  auto wd = open(30, 10);
  clock_->advance(10s);
  EXPECT_FALSE(check(wd)) << "an elapsed time equal to the timeout still feeds";
  EXPECT_EQ(read_file(device_), "1");
  EXPECT_NE(record_of("Last event elapsed: 10s").find("DEBUG vireo::system]"), std::string::npos);
  EXPECT_NE(record_of("Event timeout: 10s").find("DEBUG vireo::system]"), std::string::npos);
  EXPECT_NE(record_of("Hardware watchdog fed successfully").find("DEBUG vireo::system]"),
            std::string::npos);

  // The elapsed time is now 10.000000001 s, just over the limit of 10 s.
  clock_->advance(1ns);
  logs_.clear();
  EXPECT_TRUE(check(wd));
  EXPECT_FALSE(wd.feeding());
  EXPECT_NE(record_of("Watchdog timeout exceeded. Stop feeding and try a graceful reboot.")
                .find("ERROR vireo::system]"),
            std::string::npos);
  EXPECT_TRUE(logs_.contains("Last event elapsed: 10.000000001s"));
  EXPECT_FALSE(logs_.contains("fed successfully"));

  // Expired for good: nothing more is written.
  EXPECT_TRUE(check(wd));
  EXPECT_EQ(read_file(device_), "1");
}

// The first check comes 16 s after the opening but 8 s after the reset, so it feeds. Feeding does
// not restart the timer: 2.5 s later the count stands at 10.5 s since the reset, over the limit of
// 10 s. The file holds the single feed, 150 s rounded to "3".
TEST_F(HardwareWatchdogTest, ResetRestartsTheEventTimer) {
  auto wd = open(150, 10);
  clock_->advance(8s);
  wd.reset();
  EXPECT_NE(record_of("Watchdog reset called").find("DEBUG vireo::system]"), std::string::npos);
  clock_->advance(8s);
  EXPECT_FALSE(check(wd));
  EXPECT_TRUE(logs_.contains("Last event elapsed: 8s"));
  clock_->advance(2500ms);
  EXPECT_TRUE(check(wd));
  EXPECT_EQ(read_file(device_), "3");
}

TEST_F(HardwareWatchdogTest, ZeroEventTimeoutExpiresOnceAnyTimeHasPassed) {
  // With no time passed, the elapsed 0 s equals the timeout of 0 s and still feeds; one nanosecond
  // more exceeds it.
  auto wd = open(0, 0);
  EXPECT_FALSE(check(wd));
  EXPECT_EQ(read_file(device_), "1");
  clock_->advance(1ns);
  EXPECT_TRUE(check(wd));
}

TEST_F(HardwareWatchdogTest, HugeEventTimeoutNeverRunsOut) {
  // This many seconds do not fit a 64-bit count of nanoseconds, so a plain conversion would
  // overflow and could make the timeout look short. The log line shows the number of seconds
  // unchanged.
  auto wd = open(60, std::numeric_limits<std::uint64_t>::max());
  clock_->advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(check(wd));
  EXPECT_TRUE(logs_.contains("Event timeout: 18446744073709551615s"));
}

TEST_F(HardwareWatchdogTest, DeviceThatRefusesWritesIsLoggedEveryPassAndNotFatal) {
  // /dev/full can be opened for writing but fails each write with "no space left", which an
  // ordinary file cannot imitate.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto wd = HardwareWatchdog::try_open({"/dev/full", 60, 10}, clock_);
  ASSERT_TRUE(wd.ok());
  const std::string failure = "Failed to feed the watchdog: No space left on device (os error 28)";
  for (int pass = 0; pass < 2; ++pass) {
    logs_.clear();
    // Two passes make 2 s in all, well within the 10 s timeout, so a check that returns true could
    // only come from the failed write.
    clock_->advance(1s);
    EXPECT_FALSE(check(*wd));
    EXPECT_NE(record_of(failure).find("ERROR vireo::system]"), std::string::npos) << pass;
    EXPECT_TRUE(wd->feeding());
  }
}

TEST(HardwareWatchdogDeathTest, MissingDeviceStopsTheAgent) {
  test::use_threadsafe_death_tests();
  const std::string path = "/nonexistent-vireo-dir/watchdog";
  // Runs in the child process of the death test, so the log is installed here and its records go
  // to the stderr that EXPECT_EXIT searches.
  auto body = [&] {
    log::install(log::Filter{log::Level::Info, {}, {}}, log::Style::Never);
    auto opened = [](std::string device) -> Task<bool> {
      WatchdogConfig config{device, 60, 10};
      co_await HardwareWatchdog::open(std::move(config));
      co_return true;
    };
    asio::io_context io;
    test::run(io, opened(path));
    std::_Exit(0);  // not reached when the open stops the agent
  };
  // The pattern needs the phrase twice, in the log record and again in later output; "(.|\n)*"
  // lets the match run across lines.
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(1),
              "ERROR vireo::system\\] Failed to open the watchdog device at "
              "/nonexistent-vireo-dir/watchdog: No such file or directory \\(os error 2\\)"
              "(.|\n)*Failed to open the watchdog device");
}

}  // namespace
}  // namespace vireo
