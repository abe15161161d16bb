#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/exit.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "main/args.hpp"
#include "main/supervisor.hpp"

namespace vireo {
extern const std::string_view kLicenseListing;
}

namespace {

// A daemon may be started with standard descriptors closed; the next
// descriptor we open would take the number, and standard input or error
// would read the run time's eventfd or write into a configuration file.
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the lower ones are open by now.
    const int got = ::open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

vireo::log::Filter logger_filter(bool debug) {
  const auto level = debug ? vireo::log::Level::Debug : vireo::log::Level::Info;
  const char* env = std::getenv("VIREO_LOG");
  return vireo::log::Filter::parse(level, env ? env : "");
}

vireo::log::Style logger_style() {
  const char* env = std::getenv("VIREO_LOG_STYLE");
  return vireo::log::parse_style(env ? env : "");
}

// Formats on the stack: the failure may be a lack of memory.
[[noreturn]] void runtime_failed(std::string_view what) {
  char line[512];
  const int n =
      std::snprintf(line, sizeof line, "Failed building the Runtime: %.*s\n",
                    static_cast<int>(std::min<std::size_t>(what.size(), 400)), what.data());
  vireo::write_all(STDERR_FILENO, std::string_view(line, static_cast<std::size_t>(std::max(n, 0))));
  vireo::exit_now(101);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vireo;

  open_missing_standard_descriptors();
  // A vanished reader of standard error or of a socket is an error to
  // handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);

  // The run time: the blocking pool and the io_context with its reactor.
  // Each may fail for want of memory, threads or descriptors; none of them
  // may leave the process hanging.
  // One heap for every thread: a few pool threads gain nothing from arenas
  // of their own, and each would keep dirty pages on a small gateway.
  ::mallopt(M_ARENA_MAX, 1);

  // Blocking work is short file work, child processes and the console's read
  // of standard input, which holds a thread while it waits: two threads
  // serve that on any number of cores.
  constexpr std::size_t kBlockingThreads = 2;
  auto pool = BlockingPool::start(kBlockingThreads);
  if (!pool) runtime_failed(pool.error());
  set_blocking_pool(pool->get());
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
    // Timers and sockets share one reactor (epoll, eventfd, timerfd): a
    // first timer creates it now rather than in the middle of the run.
    asio::steady_timer first(*io);
  } catch (const std::exception& e) {
    runtime_failed(e.what());
  }

  std::vector<std::string> words(argv + 1, argv + argc);
  auto parsed = parse_args(words);
  if (auto* print = std::get_if<PrintAndExit>(&parsed)) {
    write_all(print->status == 0 ? STDOUT_FILENO : STDERR_FILENO, print->text);
    exit_now(print->status);
  }
  const Args args = std::get<Args>(parsed);

  if (args.show_licenses) {
    write_all(STDOUT_FILENO, kLicenseListing);
    write_all(STDOUT_FILENO, "\n");
    exit_now(0);
  }

  log::install(logger_filter(args.debug), logger_style());

  std::optional<Status> outcome;
  std::exception_ptr fault;
  try {
    asio::co_spawn(*io, run_supervisor(args), [&](std::exception_ptr e, Status s) {
      fault = e;
      if (!e) outcome.emplace(std::move(s));
    });
    io->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Internal fault: %s\n", e.what());
    exit_now(101);
  }
  if (fault || !outcome) {
    std::string what = "unknown";
    try {
      if (fault) std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "Internal fault: %s\n", what.c_str());
    exit_now(101);
  }
  if (!outcome->ok()) {
    write_all(STDERR_FILENO, "Error: " + outcome->error().diagnostic() + "\n");
    exit_now(1);
  }
  // Pool threads may still be blocked (a pending read of standard input):
  // end without waiting for them.
  exit_now(0);
}
