#pragma once

#include <string>

#include "base/async.hpp"
#include "base/result.hpp"

namespace vireo::ota {

// SHA-256 of a file read in 8192-byte pieces, as 64 lower-case hexadecimal
// digits. Blocking. Errors (AgentError::Error): "Failed to open file: ..." and
// "Failed to read file: ...".
Result<std::string> sha256_file(const std::string& path);

// Compares the file's digest with `expected` byte for byte; a file that does
// not match is removed ("Checksum mismatch", or "Failed to delete file: ..."
// when it cannot be). File work runs on the blocking pool. Cancellation: the
// file work in progress runs to its end, then the coroutine stops.
Task<Status> validate_checksum(std::string path, std::string expected);

}  // namespace vireo::ota
