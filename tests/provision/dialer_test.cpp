/*
 * Covers adding a custom section to a PPP dialer file and starting the modem service through
 * systemctl. The PPP tests point all paths into a temporary directory and judge the outcome by the
 * resulting file text and the captured log records. The service tests put a scripted systemctl
 * alone on PATH and compare both the commands it recorded and the returned result. Table-driven
 * tests share one directory between their cases, so each case first clears what the previous one
 * left.
 */
#include "provision/dialer.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/prov_fixtures.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

using test::read_file;
using test::TempDir;

// Ends in a newline, so the newline that starts the appended section shows up as one blank line
// before the header.
constexpr const char* kDefault = "[Dialer Defaults]\nModem = /dev/ttyUSB0\n";

// "LEVEL target] message" of every captured record.
std::vector<std::string> records(const test::LogCapture& logs) {
  std::vector<std::string> out;
  // Drops everything up to the first space, the varying start of a line, so the rest can be
  // compared exactly. A line without a space is kept whole, because npos + 1 wraps round to 0.
  for (const auto& line : logs.lines())
    out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

class PppSection : public ::testing::Test {
 protected:
  ProvisioningPaths paths() const {
    // With these values custom_dialer() is vireo/wvdial.conf, the name under which tests write an
    // existing custom file.
    ProvisioningPaths p;
    p.config_dir = dir_ / "vireo/";
    p.default_dialer = dir_ / "wvdial.conf";
    return p;
  }
  std::string custom() const { return paths().custom_dialer(); }

  // Creates the target directory but no file in it, so a test starts in the state where the
  // default has to be copied.
  void SetUp() override { std::filesystem::create_directories(dir_ / "vireo"); }

  TempDir dir_;
  test::LogCapture logs_;
};

TEST_F(PppSection, FreshCopyGetsTheSectionAppended) {
  dir_.write("wvdial.conf", kDefault);
  install_ppp_section({{"Modem", "/dev/ttyUSB2"}, {"Phone", "*99#"}}, paths());
  const auto text = read_file(custom());
  ASSERT_TRUE(text);
  const std::string head = std::string(kDefault) + "\n[Dialer Custom]\n";
  // Either order of the two fields is accepted; only the header has to come first.
  EXPECT_TRUE(*text == head + "Modem = /dev/ttyUSB2\nPhone = *99#\n" ||
              *text == head + "Phone = *99#\nModem = /dev/ttyUSB2\n")
      << *text;
  EXPECT_EQ(records(logs_),
            (std::vector<std::string>{
                "INFO  lib] Custom PPP config does not exist. Copying from default.",
                "INFO  lib] PPP configuration updated with custom section 'Custom'."}));
}

// Only the exact header counts; a fresh copy is never scanned.
TEST_F(PppSection, HeaderScan) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // the custom file, if any
    std::string default_file;
    bool appended;
  };
  const Case cases[] = {
      {"blanks around header", "a\n  \t[Dialer Custom]  \nModem = x\n", kDefault, false},
      {"header with CRLF", "[Dialer Custom]\r\nModem = x\r\n", kDefault, false},
      {"header after a non-UTF-8 line", "\xFF\xFE\n[Dialer Custom]\n", kDefault, false},
      {"lower-case header", "[dialer custom]\n", kDefault, true},
      {"other section", "[Dialer Other]\n", kDefault, true},
      {"header in the default only", std::nullopt, "[Dialer Custom]\nPhone = 1\n", true},
  };
  for (const auto& c : cases) {
    // Lets the case without an existing file really start without one. Removing a file that is not
    // there is no error.
    std::filesystem::remove(custom());
    dir_.write("wvdial.conf", c.default_file);
    if (c.existing) dir_.write("vireo/wvdial.conf", *c.existing);
    // The text expected ahead of any appended section: the existing custom file, or else the
    // copied default. In the last case that default already has the header, so the result holds it
    // twice.
    const std::string before = c.existing ? *c.existing : c.default_file;
    logs_.clear();
    install_ppp_section({{"Phone", "*99#"}}, paths());
    // A missing file reads as empty text, so the comparison fails with a message instead of
    // dereferencing an empty optional.
    const std::string after = read_file(custom()).value_or("");
    if (c.appended) {
      EXPECT_EQ(after, before + "\n[Dialer Custom]\nPhone = *99#\n") << c.name;
    } else {
      EXPECT_EQ(after, before) << c.name;
      EXPECT_EQ(records(logs_),
                std::vector<std::string>{
                    "WARN  lib] PPP config section 'Custom' already exists in " + custom()})
          << c.name;
    }
  }
}

TEST_F(PppSection, EmptyFieldsAppendOnlyTheHeader) {
  // The existing text has no final newline. The newline that leads the appended section ends that
  // line, so the header still starts on a line of its own.
  dir_.write("vireo/wvdial.conf", "x");
  install_ppp_section({}, paths());
  EXPECT_EQ(read_file(custom()), "x\n[Dialer Custom]\n");
}

TEST_F(PppSection, FailuresAreLoggedNotReturned) {
  // No default file to copy from.
  install_ppp_section({{"Phone", "*99#"}}, paths());
  // A failed copy must not leave an empty custom file behind, which a later run would take for an
  // existing one.
  EXPECT_FALSE(read_file(custom()));
  EXPECT_EQ(records(logs_).back(),
            "ERROR lib] Failed to install custom PPP configuration: I/O error: Failed to copy "
            "default PPP config: No such file or directory (os error 2).");

  // A custom "file" that cannot be opened for appending.
  logs_.clear();
  std::filesystem::create_directory(custom());
  install_ppp_section({{"Phone", "*99#"}}, paths());
  // The error is the only record, so a directory at that path counts as existing and no copy from
  // the default is announced.
  EXPECT_EQ(records(logs_),
            std::vector<std::string>{"ERROR lib] Failed to install custom PPP configuration: I/O "
                                     "error: Is a directory (os error 21)."});
}

// A fake systemctl alone on PATH: it records its arguments and answers with
// the exit status kept in "<verb>.rc" next to it (0 when absent).
class ModemService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string at once, since the setenv call below may invalidate the
    // pointer that getenv returned.
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    install_script();
    // Only the fake: the real systemctl must never run from a test.
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The script sets its own PATH because the test's PATH holds only the fake, with no dirname or
  // cat. It logs the call before anything else, so a run that is then killed still counts. The
  // hook is sourced, not executed, so "$$" and "$0" in it mean the script itself.
  void install_script() const {
    const std::string path = dir_.write("bin/systemctl",
                                        "#!/bin/sh\n"
                                        "PATH=/usr/bin:/bin\n"
                                        "here=$(dirname \"$0\")\n"
                                        "echo \"$*\" >> \"$here/../calls\"\n"
                                        "[ -f \"$here/$1.sh\" ] && . \"$here/$1.sh\"\n"
                                        "[ -f \"$here/$1.rc\" ] && exit $(cat \"$here/$1.rc\")\n"
                                        "exit 0\n");
    ::chmod(path.c_str(), 0755);
  }

  // One entry per run, with the arguments joined by spaces. No calls file gives an empty list,
  // meaning systemctl never ran.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "calls").value_or(""));
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

  TempDir dir_;
  std::string old_path_;
};

TEST_F(ModemService, Outcomes) {
  const std::string check = "is-active --quiet pelta-wwan.service";
  const std::string start = "start pelta-wwan.service";
  struct Case {
    const char* name;
    // An empty string means that the file is not written: the fake then exits with 0, or runs no
    // hook.
    std::string check_rc, start_rc, check_hook;
    std::vector<std::string> calls;
    std::optional<std::string> error;
  };
  // Any check that does not exit with 0 leads to a start, including one ended by a signal. In the
  // last case the check logs itself, its hook deletes the script, and it still exits with 3; the
  // start then finds no program, so only the check is recorded.
  const Case cases[] = {
      {"already active", "0", "", "", {check}, std::nullopt},
      {"started", "3", "0", "", {check, start}, std::nullopt},
      {"start fails", "3", "1", "", {check, start}, "Failed to start pelta-wwan service"},
      {"check killed by a signal", "", "0", "kill -TERM $$\n", {check, start}, std::nullopt},
      // systemctl vanishes between the two runs.
      {"start cannot run",
       "3",
       "",
       "rm \"$0\"\n",
       {check},
       "Failed to start pelta-wwan service: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    for (const char* f : {"calls", "bin/is-active.rc", "bin/start.rc", "bin/is-active.sh"}) {
      std::filesystem::remove(dir_ / f);
    }
    // The last case deletes the script, so it is put back each time and the cases do not depend on
    // their order.
    install_script();
    if (!c.check_rc.empty()) dir_.write("bin/is-active.rc", c.check_rc);
    if (!c.start_rc.empty()) dir_.write("bin/start.rc", c.start_rc);
    if (!c.check_hook.empty()) dir_.write("bin/is-active.sh", c.check_hook);
    auto r = start_modem_service();
    EXPECT_EQ(calls(), c.calls) << c.name;
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().diagnostic(), AgentError::io(*c.error).diagnostic()) << c.name;
    } else {
      // The streamed text is evaluated only if the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    }
  }
}

TEST_F(ModemService, NoSystemctlOnThePath) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  // The first run already fails here, so the text speaks of checking the status, unlike the "start
  // cannot run" case, where the check ran and only the start failed.
  auto r = start_modem_service();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().diagnostic(),
            AgentError::io("Failed to check service status: No such file or directory (os error 2)")
                .diagnostic());
}

}  // namespace
}  // namespace vireo
