#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/async.hpp"
#include "lib/exit.hpp"
#include "lib/http.hpp"
#include "lib/log.hpp"
#include "main/args.hpp"
#include "main/supervisor.hpp"

namespace vireo {
extern const std::string_view kLicenseListing;
}

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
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

}  // namespace

int main(int argc, char** argv) {
  using namespace vireo;

  // A vanished reader of standard error or of a socket is an error to
  // handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  http::global_init();

  std::optional<asio::thread_pool> pool;
  try {
    pool.emplace(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  set_blocking_pool(&*pool);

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
    asio::io_context io(1);
    asio::co_spawn(io, run_supervisor(args), [&](std::exception_ptr e, Status s) {
      fault = e;
      if (!e) outcome.emplace(std::move(s));
    });
    io.run();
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
