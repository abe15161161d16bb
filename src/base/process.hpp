#pragma once

// Child processes started by argv (never through a shell).

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vireo {

struct ProcessOptions {
  // Look the program up on PATH (as execvp does) instead of using it as a path.
  bool search_path = true;
  // Capture standard output and error into the outcome; otherwise they are
  // thrown away. Standard input is always empty (/dev/null).
  bool capture_output = true;
};

struct ProcessOutcome {
  std::optional<int> exit_status;  // set when the child exited
  std::optional<int> signal;       // set when a signal ended it
  std::string out;
  std::string err;

  bool success() const { return exit_status && *exit_status == 0; }
};

// Runs the program and waits for it. The error is the system's description
// of why it could not be started or waited for ("{text} (os error N)").
Result<ProcessOutcome, std::string> run_process(const std::vector<std::string>& argv,
                                                const ProcessOptions& options = {});

}  // namespace vireo
