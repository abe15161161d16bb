#pragma once

#include "base/async.hpp"
#include "base/result.hpp"
#include "main/args.hpp"

namespace vireo {

// From LED selection to the end of the task set. An error means start-up
// failed (status 1); once the tasks run, the result is always success.
Task<Status> run_supervisor(Args args);

}  // namespace vireo
