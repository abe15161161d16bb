/*
 * Runs a program from an argument vector, waits for it and reports how it ended. The program is
 * resolved to a file first, then pipes are made if output is captured, and the child is spawned
 * with /dev/null as its input. The parent closes its own write ends, drains both pipes until they
 * close, and only then reaps the child. Failures before the spawn, in the spawn or in the wait
 * come back as error text, while a non-zero exit or a signal is a normal outcome.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/fd.hpp"

extern char** environ;

namespace vireo {

namespace {

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of every program this process starts. The child
  // still gets its output, because the copies made by dup2 do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Reads both pipes until they close, so a chatty child never blocks.
void drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
  char buf[4096];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    // poll skips negative descriptors, so a pipe that has already closed keeps its slot and the
    // indexes stay fixed.
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up shows as POLLHUP, and the read then
      // returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? out_fd : err_fd;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of input or a real error ends this pipe. EINTR leaves it open for the next round.
        fd.reset();
      }
    }
  }
}

// The executable that exec would run for `name`, or the errno it would fail
// with. Resolved here rather than left to posix_spawnp: where the child
// cannot report a failed exec (an emulator turning vfork into fork), a
// missing program would otherwise look like one that exited with 127.
std::variant<std::string, int> resolve_program(const std::string& name, bool search_path) {
  // As in execvp, a name with a slash is a path and is never looked up on PATH.
  if (!search_path || name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) != 0) return errno;
    return name;
  }
  const char* env = std::getenv("PATH");
  const std::string_view path = env && *env ? env : "/bin:/usr/bin";
  // Becomes EACCES once a regular file of that name is found but cannot be executed, so the caller
  // hears about permission rather than absence.
  int error = ENOENT;
  std::size_t start = 0;
  // The comparison includes the end so that an empty last entry counts. For "/bin:" the first
  // round sets start to 5, which equals the size, and the second round yields an empty entry,
  // meaning the current directory.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    std::string dir(path.substr(start, end - start));
    start = end + 1;
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    error = EACCES;
  }
  return error;
}

}  // namespace

Result<ProcessOutcome, std::string> run_process(const std::vector<std::string>& argv,
                                                const ProcessOptions& options) {
  if (argv.empty()) return std::string(os_error_text(EINVAL));
  auto program = resolve_program(argv[0], options.search_path);
  if (const int* error = std::get_if<int>(&program)) return os_error_text(*error);

  UniqueFd out_r, out_w, err_r, err_w;
  if (options.capture_output && (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))) {
    return os_error_text(errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // The child starts with default signal handling (we ignore SIGPIPE).
  posix_spawnattr_t attr;
  // Ignored signals and the signal mask survive exec, so both are reset here. The flags set below
  // are what make posix_spawn apply them.
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is used and not errno.
  const int rc = posix_spawn(&pid, std::get<std::string>(program).c_str(), &actions, &attr,
                             args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error_text(rc);

  ProcessOutcome outcome;
  if (options.capture_output) {
    // While the parent holds a write end the pipe never reports its end, and drain would wait
    // forever.
    out_w.reset();
    err_w.reset();
    drain(out_r, err_r, outcome.out, outcome.err);
  }
  int status = 0;
  // Waiting comes after draining: a child blocked on a full pipe would never exit.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_error_text(errno);
  }
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace vireo
