#pragma once

namespace vireo {

// Ends the process at once with this status: standard output is flushed,
// nothing else is torn down (threads may be blocked in reads that would
// never return). Log records are already written whole when logged.
[[noreturn]] void exit_now(int status);

}  // namespace vireo
