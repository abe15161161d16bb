/*
 * Runs small shell scripts through run_process and checks how outcomes are told apart. A program
 * that cannot be started yields an error text, while one that ran yields a result with either an
 * exit status or a signal, plus its captured output.
 */
#include "base/process.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/prov_fixtures.hpp"

namespace vireo {
namespace {

// Swaps PATH for the guard's lifetime. The environment belongs to the whole process, so later
// tests would otherwise search a temporary directory.
class PathGuard {
 public:
  explicit PathGuard(const std::string& value) : old_(std::getenv("PATH")) {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { old_ ? ::setenv("PATH", old_->c_str(), 1) : ::unsetenv("PATH"); }

 private:
  std::optional<std::string> old_ = std::nullopt;
};

TEST(RunProcess, ProgramsThatCannotStartAreErrorsNotExitStatuses) {
  test::TempDir dir;
  const std::string plain = dir.write("bin/plain", "#!/bin/sh\nexit 0\n");
  const std::string tool = dir.write("bin/tool", "#!/bin/sh\nexit 0\n");
  ::chmod(tool.c_str(), 0755);
  // The first entry holds no program, so a lookup must go on to the second. Only tool has been
  // made executable.
  const PathGuard path(dir / "empty" + ":" + dir / "bin");

  struct Case {
    std::vector<std::string> argv;
    // When false, argv[0] is taken as a path as it stands, so a bare "tool" is not found even
    // though PATH leads to it.
    bool search_path;
    const char* error;  // nullptr: starts and exits 0
  } cases[] = {
      {{"vireo-no-such-program"}, true, "No such file or directory (os error 2)"},
      {{dir / "bin/missing"}, false, "No such file or directory (os error 2)"},
      {{"plain"}, true, "Permission denied (os error 13)"},
      {{plain}, false, "Permission denied (os error 13)"},
      {{"tool"}, true, nullptr},
      {{"tool"}, false, "No such file or directory (os error 2)"},  // not looked up
      {{tool}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0] + (c.search_path ? " (search)" : ""));
    auto r = run_process(c.argv, ProcessOptions{.search_path = c.search_path});
    if (c.error) {
      ASSERT_FALSE(r) << (r->exit_status ? *r->exit_status : -1);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->success());
    }
  }
}

TEST(RunProcess, ReportsStatusSignalAndOutput) {
  auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");

  // The shell expands $$ to its own process id and so kills itself, which leaves a signal and no
  // exit status.
  auto killed = run_process({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_FALSE(killed->exit_status);
  EXPECT_EQ(killed->signal, SIGTERM);
}

}  // namespace
}  // namespace vireo
