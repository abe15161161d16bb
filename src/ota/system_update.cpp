/*
 * Runs an update in four passes over the file list: download to temporary names, verify those,
 * move them into place, verify again at the final paths. The passes are separate loops, so one bad
 * download stops the update while the old files are still there. The vectors of finished paths
 * follow the order of the parsed list, which lets one index pair a path with its checksum. File
 * steps run on the blocking pool, and the outer coroutine races the whole procedure against a
 * timer.
 */
#include "ota/system_update.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <utility>

#include "base/log.hpp"
#include "ota/checksum.hpp"
#include "ota/download.hpp"

namespace vireo::ota {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vireo::ota";

// Null when obj is not an object, the key is absent or the value is not a string, so callers need
// one test for all three. The pointer leads into obj and must not outlive it.
const std::string* string_at(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Beside the destination because rename(2) cannot cross file systems: "/opt/app/tool" gives
// "/opt/app/tool.tmp".
std::string temp_path(const std::string& destination) {
  return destination + ".tmp";
}

// Blocking file steps; the error is the system's text.
using FileResult = Result<void, std::string>;

FileResult create_parent_dirs(const std::string& destination) {
  const fs::path dir = fs::path(destination).parent_path();
  // A bare name such as "tool" has no parent part, so there is nothing to create.
  if (dir.empty()) return FileResult();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "Failed to create directory " + dir.string() + ": " + os_error_text(ec);
  return FileResult();
}

FileResult install(const std::string& tmp, const std::string& destination) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling symbolic link also counts as existing;
  // unlink then removes the link, not its target.
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
    if (::unlink(destination.c_str()) != 0) {
      return "Failed to delete existing file: " + os_error_text(errno);
    }
  }
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    return "Failed to move file: " + os_error_text(errno);
  }
  return FileResult();
}

// Results of unlink are ignored: a path may already be gone, and the callers have their own error
// to report.
void remove_quietly(std::vector<std::string> paths) {
  for (const auto& p : paths)
    ::unlink(p.c_str());
}

Task<void> remove_all_quietly(std::vector<std::string> paths) {
  auto work = [paths = std::move(paths)] {
    remove_quietly(paths);
    return true;
  };
  co_await offload(blocking_pool(), std::move(work));
}

}  // namespace

Result<UpdateParams> parse_update_params(const nlohmann::json& params) {
  UpdateParams out;
  const std::string* version = string_at(params, "version");
  if (!version) return AgentError::general("Missing version");
  out.version = *version;

  // params is an object by now, since string_at finds no version in anything else.
  auto files = params.find("files");
  if (files == params.end() || !files->is_array()) return AgentError::general("Missing files");
  if (files->empty()) return AgentError::general("File list is empty");

  for (const auto& item : *files) {
    UpdateFile f;
    const std::string* url = string_at(item, "url");
    if (!url) return AgentError::general("Missing URL");
    const std::string* destination = string_at(item, "destination");
    if (!destination) return AgentError::general("Missing destination");
    const nlohmann::json* checksum = nullptr;
    if (auto it = item.find("checksum"); it != item.end()) checksum = &*it;
    // A checksum that is absent or not an object leaves both pointers null, so every such case
    // ends in the same error.
    const std::string* type = checksum ? string_at(*checksum, "type") : nullptr;
    const std::string* value = checksum ? string_at(*checksum, "value") : nullptr;
    if (!type || !value) return AgentError::general("Missing checksum or checksum type");
    f.url = *url;
    f.destination = *destination;
    f.checksum_type = *type;
    f.checksum_value = *value;
    out.files.push_back(std::move(f));
  }
  return out;
}

Task<Status> perform_system_update(nlohmann::json params) {
  auto parsed = parse_update_params(params);
  if (!parsed) co_return std::move(parsed).error();
  const UpdateParams& update = *parsed;
  LOG_DEBUG(kTarget, "Starting OTA update for version {}", update.version);

  // Download: every file into "{destination}.tmp"; a failure leaves the
  // temporary files written so far.
  std::vector<std::string> downloaded;
  for (const auto& file : update.files) {
    auto mkdirs = [destination = file.destination] { return create_parent_dirs(destination); };
    FileResult dirs = co_await offload(blocking_pool(), std::move(mkdirs));
    if (!dirs) co_return AgentError::general(std::move(dirs).error());
    Status got = co_await async_download_file(file.url, temp_path(file.destination));
    if (!got) co_return std::move(got).error();
    downloaded.push_back(temp_path(file.destination));
  }

  // Verify every download before anything is replaced.
  for (std::size_t i = 0; i < downloaded.size(); ++i) {
    Status ok = co_await validate_checksum(downloaded[i], update.files[i].checksum_value);
    if (!ok) {
      LOG_ERROR(kTarget, "Validation failed: {}", ok.error().message());
      // validate_checksum may have removed the failing file already; this takes the other
      // downloads too, and a second unlink of the same path does no harm.
      co_await remove_all_quietly(downloaded);
      co_return AgentError::general("Checksum validation failed");
    }
  }

  // Install; a failure here leaves what was installed and the rest in .tmp.
  std::vector<std::string> installed;
  for (std::size_t i = 0; i < downloaded.size(); ++i) {
    const std::string& destination = update.files[i].destination;
    auto move = [tmp = downloaded[i], destination] { return install(tmp, destination); };
    FileResult moved = co_await offload(blocking_pool(), std::move(move));
    if (!moved) co_return AgentError::general(std::move(moved).error());
    // Appended in list order, so installed[i] belongs to update.files[i] in the check below.
    installed.push_back(destination);
    LOG_DEBUG(kTarget, "File moved to final destination: {}", destination);
  }

  for (std::size_t i = 0; i < installed.size(); ++i) {
    Status ok = co_await validate_checksum(installed[i], update.files[i].checksum_value);
    if (!ok) {
      LOG_ERROR(kTarget, "Post-move validation failed for {}: {}", installed[i],
                ok.error().message());
      // Covers every destination, including those that passed, so that files of a rejected update
      // are not kept selectively.
      co_await remove_all_quietly(installed);
      co_return AgentError::general("Post-move checksum validation failed");
    }
  }

  LOG_DEBUG(kTarget, "OTA update completed successfully for version {}", update.version);
  co_return Status();
}

Task<std::optional<Status>> run_system_update(nlohmann::json params,
                                              std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // The first operation to finish cancels the other, but the group completes only when both have
  // ended. After a timeout the update has therefore wound down before this resumes, and nothing of
  // the coroutine is still running.
  auto [order, failure, status, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, perform_system_update(std::move(params)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the index of the operation that finished first: 0 for the update, 1 for the timer.
  // With a limit of 1200 s and a slow download, order[0] is 1 and timer_ec is clear, so it counts
  // as a timeout. If a cancellation from outside ends the timer first, timer_ec is set and this is
  // false.
  const bool timed_out = order[0] == 1 && !timer_ec;
  if (!timed_out) {
    // status holds a real result only when the update did not end in an exception, so failure is
    // looked at first.
    if (failure) std::rethrow_exception(failure);
    co_return std::move(status);
  }
  // An update that succeeded in the same turn as the timer still counts;
  // any other end after the timer is the cancellation's doing.
  if (!failure && status.ok()) co_return std::move(status);
  co_return std::nullopt;
}

}  // namespace vireo::ota
