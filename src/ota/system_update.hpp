#pragma once

// The system update procedure: download every listed file next to its
// destination, verify all SHA-256 digests, move the files into place and
// verify them again.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"

namespace vireo::ota {

struct UpdateFile {
  std::string url;
  std::string destination;
  std::string checksum_type;  // not examined: the digest is always SHA-256
  std::string checksum_value;
};

struct UpdateParams {
  std::string version;
  std::vector<UpdateFile> files;
};

inline constexpr std::chrono::seconds kUpdateTimeLimit{1200};

// The request's params; the first fault gives AgentError::Error with its text
// ("Missing version", "Missing files", "File list is empty", "Missing URL",
// "Missing destination", "Missing checksum or checksum type").
Result<UpdateParams> parse_update_params(const nlohmann::json& params);

// The whole procedure; every failure is an AgentError::Error. Cancellation
// stops it wherever it is (a download in progress included) and leaves the
// files as they are at that moment.
Task<Status> perform_system_update(nlohmann::json params);

// perform_system_update under a time limit: nullopt when the limit ran out
// (the update was then cancelled). Cancellation: cancels the update.
Task<std::optional<Status>> run_system_update(
    nlohmann::json params, std::chrono::steady_clock::duration limit = kUpdateTimeLimit);

}  // namespace vireo::ota
