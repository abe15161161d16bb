#pragma once

#include <string>

#include "base/async.hpp"
#include "base/result.hpp"

namespace vireo::ota {

// GET url and stream the body into path (created or truncated once the
// status is known to be 2xx), piece by piece as it arrives, each write on
// the blocking pool; the file is closed before this returns. Errors
// (AgentError::Error): "Download failed: ...", "Failed to download file:
// HTTP 404 Not Found", "Failed to create temp file: ...", "Download chunk
// failed: ...", "Failed to write chunk: ...".
// Cancellation: ends at once (after a write in progress) with "Download
// stopped: ..."; the connection is closed and what was written stays.
Task<Status> async_download_file(std::string url, std::string path);

}  // namespace vireo::ota
