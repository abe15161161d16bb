/*
 * Checks how LED states reach the hardware: first the controller, which drops repeats and guards
 * an update in progress, then the managers under it, and last the choice between those managers.
 * Controller tests mostly put a recording manager underneath and read back its calls. The sysfs
 * and script managers work against a temporary directory, where the files they leave and the
 * messages they log tell what was done.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "leds/brisk_leds/sysfs_led_manager.hpp"
#include "leds/led.hpp"
#include "leds/select.hpp"
#include "leds/source_state.hpp"
#include "leds/talon_leds/script_led_manager.hpp"
#include "support/files.hpp"
#include "support/recording_leds.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

namespace fs = std::filesystem;

using test::RecordingLeds;
using test::slurp;
using test::TempDir;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// manager or script uses it.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

TEST(LedControllerTest, SkipsAStateAlreadyShownButTurnOffAllWritesEverything) {
  asio::io_context io;
  auto rec = std::make_shared<RecordingLeds>();
  LedController leds(io.get_executor(), rec);
  // leds is a parameter and not a capture: parameters are kept in the coroutine frame, while
  // captures stay in the closure and would dangle if it went away first.
  auto body = [](LedController& leds) -> Task<void> {
    co_await leds.update_led(LedType::DataSource, LedState::SolidGreen);
    co_await leds.update_led(LedType::DataSource, LedState::SolidGreen);
    co_await leds.update_led(LedType::DataSource, LedState::BlinkingRed);
    co_await leds.turn_off_all();
    co_await leds.turn_off_all();
    co_await leds.update_led(LedType::Network, LedState::Off);
  };
  test::run(io, body(leds));
  using T = LedType;
  using S = LedState;
  // Two of the three updates come through, as the second SolidGreen is dropped. Each turn_off_all
  // then adds four writes, even with the LEDs already off, which makes ten. The closing Off for
  // Network adds none, so turn_off_all must also record the states it wrote.
  const std::vector<std::pair<T, S>> expected = {
      {T::DataSource, S::SolidGreen}, {T::DataSource, S::BlinkingRed},
      {T::Provisioning, S::Off},      {T::DataSource, S::Off},
      {T::Network, S::Off},           {T::Watchdog, S::Off},
      {T::Provisioning, S::Off},      {T::DataSource, S::Off},
      {T::Network, S::Off},           {T::Watchdog, S::Off},
  };
  EXPECT_EQ(rec->calls(), expected);
}

// shows() answers without waiting, and says no while an update is under way.
TEST(LedControllerTest, ShowsOnlyASettledState) {
  asio::io_context io;
  auto rec = std::make_shared<RecordingLeds>();
  LedController leds(io.get_executor(), rec);
  EXPECT_FALSE(leds.shows(LedType::Network, LedState::Off));  // never set
  test::run(io, leds.update_led(LedType::Network, LedState::SolidGreen));
  EXPECT_TRUE(leds.shows(LedType::Network, LedState::SolidGreen));
  EXPECT_FALSE(leds.shows(LedType::Network, LedState::BlinkingRed));
  EXPECT_FALSE(leds.shows(LedType::DataSource, LedState::SolidGreen));

  asio::co_spawn(io, leds.update_led(LedType::Network, LedState::BlinkingRed), asio::detached);
  // The first run left the context stopped for lack of work. Without restart, poll_one would
  // return 0 at once and the spawned update would not begin.
  io.restart();
  // Runs one handler at a time and stops as soon as shows() turns false, which catches the update
  // midway. If the handlers ran out first, the check for false below would fail.
  while (leds.shows(LedType::Network, LedState::SolidGreen) && io.poll_one() > 0) {
  }
  EXPECT_EQ(rec->calls().size(), 1u);  // still SolidGreen, but the lock is taken
  EXPECT_FALSE(leds.shows(LedType::Network, LedState::SolidGreen));
  io.run();
  EXPECT_TRUE(leds.shows(LedType::Network, LedState::BlinkingRed));
}

// What each data-source state shows, through the controller; a read in
// trouble shows on the network LED and leaves the data-source LED alone.
TEST(SourceStateLeds, EachStateShowsOnItsLed) {
  using T = LedType;
  using S = LedState;
  struct Case {
    SourceState state;
    RecordingLeds::Call shown;
  };
  const std::vector<Case> cases = {
      {SourceState::Opening, {T::DataSource, S::BlinkingGreen}},
      {SourceState::Receiving, {T::DataSource, S::SolidGreen}},
      {SourceState::Lost, {T::DataSource, S::BlinkingRed}},
      {SourceState::Unreachable, {T::DataSource, S::BlinkingRed}},
      {SourceState::ReadTrouble, {T::Network, S::BlinkingRed}},
  };
  for (const auto& c : cases) {
    // Each row gets a new controller because Lost and Unreachable both show BlinkingRed on the
    // data-source LED; a shared one would drop the second as already shown and nothing would be
    // recorded.
    asio::io_context io;
    auto rec = std::make_shared<RecordingLeds>();
    LedController leds(io.get_executor(), rec);
    test::run(io, show_source_state(leds, c.state));
    // Comparing the whole list also proves that no other LED was written.
    EXPECT_EQ(rec->calls(), std::vector{c.shown}) << static_cast<int>(c.state);
  }
}

TEST(DebugLedManagerTest, LogsAtDebugOnly) {
  {
    test::LogCapture capture(log::Level::Debug);
    DebugLedManager().set_led(LedType::Network, LedState::BlinkingGreen);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"[DEBUG] Network LED set to BlinkingGreen"});
  }
  test::LogCapture capture(log::Level::Info);
  DebugLedManager().set_led(LedType::Network, LedState::BlinkingGreen);
  EXPECT_TRUE(capture.lines().empty());
}

// Sysfs: (state, expected writes in order as "led/attr=value").
TEST(SysfsLedManagerTest, WriteOrderPerState) {
  struct Case {
    LedState state;
    std::vector<std::string> writes;
  };
  // With the default table, Network is the pair led_3. A lit state finishes its own colour before
  // it clears the other; Off stops both triggers before it sets either brightness. For blinking
  // the trigger comes first, since the kernel's timer trigger is what makes delay_on and delay_off
  // appear.
  const Case cases[] = {
      {LedState::Off,
       {"red:led_3/trigger=none", "green:led_3/trigger=none", "red:led_3/brightness=0",
        "green:led_3/brightness=0"}},
      {LedState::SolidGreen,
       {"green:led_3/trigger=none", "green:led_3/brightness=1", "red:led_3/trigger=none",
        "red:led_3/brightness=0"}},
      {LedState::SolidRed,
       {"red:led_3/trigger=none", "red:led_3/brightness=1", "green:led_3/trigger=none",
        "green:led_3/brightness=0"}},
      {LedState::BlinkingGreen,
       {"green:led_3/trigger=timer", "green:led_3/delay_on=500", "green:led_3/delay_off=500",
        "red:led_3/trigger=none", "red:led_3/brightness=0"}},
      {LedState::BlinkingRed,
       {"red:led_3/trigger=timer", "red:led_3/delay_on=500", "red:led_3/delay_off=500",
        "green:led_3/trigger=none", "green:led_3/brightness=0"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Without LED directories every write fails and names its path, so the
    // failure lines show the write order.
    test::LogCapture capture;
    SysfsLedManager(default_sysfs_led_table(), dir.path().string())
        .set_led(LedType::Network, c.state);
    std::vector<std::string> seen;
    for (const auto& m : capture.messages()) {
      const auto prefix = "Failed to write to " + dir.path().string() + "/";
      ASSERT_TRUE(m.starts_with(prefix)) << m;
      // The LED name has a colon of its own, so the search for the colon that ends the path starts
      // 10 characters in, past "red:" or "green:" but before the end of the attribute. A message
      // about red:led_3/trigger thus yields just that path.
      seen.push_back(m.substr(prefix.size(), m.find(':', prefix.size() + 10) - prefix.size()));
    }
    std::vector<std::string> expected_paths;
    for (const auto& w : c.writes)
      expected_paths.push_back(w.substr(0, w.find('=')));
    // A full list also shows that a failed write does not stop the ones after it.
    EXPECT_EQ(seen, expected_paths) << state_name(c.state);

    // With the LED directories present, the values land and nothing is logged.
    capture.clear();
    for (const char* n : {"red:led_3", "green:led_3"})
      fs::create_directories(dir.path() / n);
    SysfsLedManager(default_sysfs_led_table(), dir.path().string())
        .set_led(LedType::Network, c.state);
    EXPECT_TRUE(capture.lines().empty());
    // The files show values but not their order. No attribute is written twice within one case, so
    // the final content is the value to expect.
    for (const auto& w : c.writes) {
      const auto eq = w.find('=');
      EXPECT_EQ(slurp(dir.path() / w.substr(0, eq)), w.substr(eq + 1)) << w;
    }
  }
}

// Provisioning is the pair led_1. The first call leaves "timer" in green's trigger file, so the
// second has to rewrite the trigger and brightness of the colour it is not lighting, besides
// setting red.
TEST(SysfsLedManagerTest, SolidRedAfterBlinkingGreenStopsTheGreenTimer) {
  TempDir dir;
  for (const char* n : {"red:led_1", "green:led_1"})
    fs::create_directories(dir.path() / n);
  SysfsLedManager m(default_sysfs_led_table(), dir.path().string());
  m.set_led(LedType::Provisioning, LedState::BlinkingGreen);
  m.set_led(LedType::Provisioning, LedState::SolidRed);
  EXPECT_EQ(slurp(dir.path() / "green:led_1/trigger"), "none");
  EXPECT_EQ(slurp(dir.path() / "green:led_1/brightness"), "0");
  EXPECT_EQ(slurp(dir.path() / "red:led_1/trigger"), "none");
  EXPECT_EQ(slurp(dir.path() / "red:led_1/brightness"), "1");
}

TEST(SysfsLedManagerTest, UnknownLedWritesNothing) {
  TempDir dir;
  test::LogCapture capture;
  // No LED directories exist here, so an attempted write would show up as a further message about
  // a failed write.
  SysfsLedTable table = default_sysfs_led_table();
  table.erase(LedType::Watchdog);
  SysfsLedManager(table, dir.path().string()).set_led(LedType::Watchdog, LedState::SolidRed);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Unknown LED type: Watchdog"});
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Runs the script manager against a shell script that logs how it was called. Each test gets its
// own directory, script and log. The log is appended to, so runs() gives the calls of one test in
// order.
class ScriptLedTest : public ::testing::Test {
 protected:
  // The script first reads a line from standard input, so it would hang if that were left open on
  // a terminal or an idle pipe. It also prints noise on both outputs, which lets a test check that
  // the noise is not logged.
  void SetUp() override {
    script_ = dir_.path() / "set_led_flash.sh";
    log_ = dir_.path() / "runs.log";
    // Records its arguments and what it got on standard input.
    write(script_, "#!/bin/sh\nread -r line; echo \"$# $1 $2 $3 stdin=[$line]\" >> " +
                       log_.string() + "\necho noise; echo noise >&2\n");
    // A file made by ofstream has no execute permission, so it is added here.
    fs::permissions(script_, fs::perms::owner_all);
  }
  // If the script has not run, there is no log; the stream then fails to open and the list is
  // empty.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }
  TempDir dir_;
  fs::path script_, log_;
};

TEST_F(ScriptLedTest, ArgumentsPerLedAndState) {
  test::LogCapture capture;
  ScriptLedManager m(script_.string());
  m.set_led(LedType::Network, LedState::SolidRed);
  m.set_led(LedType::Watchdog, LedState::BlinkingRed);
  m.set_led(LedType::DataSource, LedState::BlinkingGreen);
  m.set_led(LedType::DataSource, LedState::SolidGreen);
  m.set_led(LedType::Network, LedState::Off);
  m.set_led(LedType::Provisioning, LedState::SolidGreen);
  // An entry holds the argument count, the LED (2 Network, 3 DataSource, 4 Watchdog), the colour
  // (0 off, 1 green, 2 red) and a last value of 5 for blinking, otherwise 0. Six calls give five
  // runs, as Provisioning starts none. The log is read straight after the calls, so set_led must
  // not return before its script is done.
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"3 2 2 0 stdin=[]", "3 4 2 5 stdin=[]", "3 3 1 5 stdin=[]",
                                      "3 3 1 0 stdin=[]", "3 2 0 0 stdin=[]"}));
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"[TALON] Provisioning LED is not controllable, ignoring "
                                     "state SolidGreen"});
}

TEST_F(ScriptLedTest, TurnOffAllRunsTheScriptThreeTimes) {
  asio::io_context io;
  LedController leds(io.get_executor(), std::make_shared<ScriptLedManager>(script_.string()));
  test::run(io, leds.turn_off_all());
  // The controller turns off four LEDs, but Provisioning does not reach the script. The others
  // keep the controller's order: 3, 2, 4.
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"3 3 0 0 stdin=[]", "3 2 0 0 stdin=[]", "3 4 0 0 stdin=[]"}));
}

TEST_F(ScriptLedTest, MissingScriptIsLoggedPerChange) {
  // SetUp created the script, so it is removed again. Constructing the manager must work without
  // it, and one failure must not silence the next.
  fs::remove(script_);
  test::LogCapture capture;
  ScriptLedManager m(script_.string());
  m.set_led(LedType::Network, LedState::SolidRed);
  m.set_led(LedType::Watchdog, LedState::SolidRed);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "Failed to set Talon LED 2: No such file or directory (os error 2)",
                "Failed to set Talon LED 4: No such file or directory (os error 2)"}));
}

TEST(SelectLedManagerTest, Detection) {
  struct Case {
    std::optional<std::string> platform;  // nullopt: no file
    bool script;
    const char* expected;  // "sysfs", "script", "debug"
  };
  // The platform text, stripped of white space at both ends, has to match exactly, including case;
  // it then wins even if the script exists. Otherwise an existing script decides, and with neither
  // the debug manager is left. A missing platform file counts the same as one that does not match.
  const Case cases[] = {
      {"verdin-am62-brisk", false, "sysfs"},
      {"verdin-am62-brisk\n", false, "sysfs"},
      {"  verdin-am62-brisk \t\n", true, "sysfs"},
      {"\xE2\x80\x83verdin-am62-brisk\xC2\xA0", false, "sysfs"},  // Unicode white space
      {"Verdin-AM62-Brisk", false, "debug"},
      {"verdin-am62-brisk2", true, "script"},
      {"", false, "debug"},
      {std::nullopt, true, "script"},
      {std::nullopt, false, "debug"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto platform = dir.path() / "platform-system-type";
    const auto script = dir.path() / "set_led_flash.sh";
    if (c.platform) write(platform, *c.platform);
    if (c.script) write(script, "");  // permissions play no part
    auto m = select_led_manager_at(platform.string(), script.string(), dir.path().string());
    const char* kind = dynamic_cast<SysfsLedManager*>(m.get())    ? "sysfs"
                       : dynamic_cast<ScriptLedManager*>(m.get()) ? "script"
                                                                  : "debug";
    EXPECT_STREQ(kind, c.expected) << (c.platform ? *c.platform : "<none>");
  }
}

TEST(SelectLedManagerTest, UnreadablePlatformFileSaysSoOnStandardError) {
  TempDir dir;
  const auto platform = dir.path() / "platform-system-type";
  fs::create_directories(platform);  // exists, but reading it fails
  testing::internal::CaptureStderr();
  auto m =
      select_led_manager_at(platform.string(), (dir.path() / "none").string(), dir.path().string());
  const auto err = testing::internal::GetCapturedStderr();
  // The failed read is not fatal: selection goes on to the script, which does not exist here, and
  // ends at the debug manager.
  EXPECT_NE(dynamic_cast<DebugLedManager*>(m.get()), nullptr);
  EXPECT_EQ(err, "Error reading file " + platform.string() + ": Is a directory (os error 21)\n");
}

}  // namespace
}  // namespace vireo
