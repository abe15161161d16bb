// The agent's download path on its own, for bench/download.py: the same
// run time as the agent (one io_context, a two-thread blocking pool) and the
// same download code as a system update.
//
//     vireo_bench_download URL PATH

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "base/async.hpp"
#include "ota/download.hpp"

int main(int argc, char** argv) {
  using namespace vireo;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL PATH\n", argv[0]);
    return 2;
  }
  ::mallopt(M_ARENA_MAX, 1);
  auto pool = BlockingPool::start(2);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().c_str());
    return 1;
  }
  set_blocking_pool(pool->get());
  asio::io_context io(1);
  std::string failure;
  asio::co_spawn(io, ota::async_download_file(argv[1], argv[2]),
                 [&](std::exception_ptr e, Status done) {
                   if (e) {
                     failure = "exception";
                   } else if (!done) {
                     failure = done.error().message();
                   }
                 });
  io.run();
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  return 0;
}
