#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fd.hpp"
#include "base/utf8.hpp"

namespace vireo {

namespace {

// A leftover temporary may carry wider permissions than asked for: remove it
// and create a fresh one, so the new content is never readable by others.
int create_fresh(const std::string& tmp, mode_t mode) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return -errno;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

// Makes the rename itself durable.
int sync_directory(const std::filesystem::path& dir) {
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  // Some file systems cannot sync a directory; the rename has happened anyway.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace

Status write_file_atomically(const std::string& path, std::string_view contents,
                             std::optional<mode_t> mode) {
  const std::string tmp = path + ".tmp";
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return AgentError::io("Failed to create directory: " + os_error_text(ec));
  }

  const int raw = create_fresh(tmp, mode.value_or(0666));
  if (raw < 0) return AgentError::from_errno(-raw);
  UniqueFd fd(raw);
  // The creation mode is reduced by the umask; an explicit mode is meant exactly.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return AgentError::from_errno(errno);
  if (const int err = write_all(fd.get(), contents)) return AgentError::from_errno(err);
  if (::fsync(fd.get()) != 0) return AgentError::from_errno(errno);
  if (fd.close() != 0) return AgentError::from_errno(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return AgentError::from_errno(errno);
  if (const int err = sync_directory(parent)) return AgentError::from_errno(err);
  return {};
}

Result<std::string, int> read_utf8_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (text && !utf8::is_valid(*text)) return EILSEQ;
  return text;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vireo
