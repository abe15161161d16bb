#pragma once

#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"

namespace vireo {

// Reads operator commands from standard input and injects their payloads
// into the queues; "exit" ends it with an exit request for status 0 (the
// task set ends the process at once). Ends with success at the end of input
// (the other tasks go on); never fails.
// Cancellation: ends promptly, also while a read or a send waits.
Task<Status> run_console(Sender<std::string> rpc_inject,
                         std::optional<Sender<std::string>> serial_inject,
                         std::optional<Sender<std::string>> tcp_inject);

// The same, reading commands from fd.
Task<Status> run_console_on(int fd, Sender<std::string> rpc_inject,
                            std::optional<Sender<std::string>> serial_inject,
                            std::optional<Sender<std::string>> tcp_inject);

}  // namespace vireo
