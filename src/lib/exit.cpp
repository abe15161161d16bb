/*
 * Flushes stdout by hand, because `_exit` skips stdio buffers and atexit handlers.
 */
#include "lib/exit.hpp"

#include <unistd.h>

#include <cstdio>

namespace vireo {

void exit_now(int status) {
  std::fflush(stdout);
  ::_exit(status);
}

}  // namespace vireo
