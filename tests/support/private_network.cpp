/*
 * Runs a test body in a forked child that has its own network and mount namespaces, and carries
 * the body's text back over a pipe. The parent first writes each overlay's content to a temporary
 * file. The child binds those files over the fixed paths, raises the loopback and only then calls
 * the body. The parent reads until the pipe ends or 60 seconds pass, then reaps the child and
 * removes the temporary files.
 */
#include "support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace vireo::test {

namespace {

bool bring_up_loopback() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  // The current flags are read first so that IFF_UP is added to them and does not replace them.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

}  // namespace

std::string in_private_network(const FileOverlay& files, std::function<std::string()> body) {
  std::vector<std::string> temps;
  auto remove_temps = [&temps] {
    for (const auto& t : temps)
      ::unlink(t.c_str());
  };
  for (const auto& [path, content] : files) {
    char name[] = "/tmp/vireo-overlay-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
      remove_temps();
      return "mkstemp failed";
    }
    (void)!::write(fd, content.data(), content.size());
    ::close(fd);
    temps.emplace_back(name);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    remove_temps();
    return "pipe failed";
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    // Private propagation keeps the bind mounts below inside this child; on a shared mount they
    // would reach the host as well.
    bool ready = ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    for (std::size_t i = 0; ready && i < files.size(); ++i) {
      ready = ::mount(temps[i].c_str(), files[i].first.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    if (!ready || !bring_up_loopback()) {
      out = "could not set up the namespaces";
    } else {
      out = body();
    }
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string result;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    // A wait of at most 100 ms lets the loop check the deadline even when the child writes
    // nothing.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    // The end of the pipe shows only because the parent closed its own write end after the fork.
    if (n <= 0) {
      finished = true;
      break;
    }
    result.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  remove_temps();
  if (!finished) return "child timed out";
  // A failed set-up exits with 0 and reports through the pipe, so this catches a body that crashed
  // or ended the process itself.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return result;
}

}  // namespace vireo::test
