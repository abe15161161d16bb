#pragma once

#include <atomic>
#include <string>

#include "lib/async.hpp"
#include "lib/result.hpp"

namespace vireo::ota {

// GET url and stream the body into path (created or truncated once the
// status is known to be 2xx), chunk by chunk; the file is closed before this
// returns. Blocking. Errors (AgentError::Error): "Download failed: ...",
// "Failed to download file: HTTP 404 Not Found", "Failed to create temp
// file: ...", "Download chunk failed: ...", "Failed to write chunk: ...".
// Raising `stop` ends a transfer in progress; what was written stays.
Status download_file(const std::string& url, const std::string& path,
                     const std::atomic<bool>& stop);

// download_file on the blocking pool. Cancellation raises the stop flag, so
// the transfer ends promptly wherever it is.
Task<Status> async_download_file(std::string url, std::string path);

}  // namespace vireo::ota
