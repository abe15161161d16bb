#pragma once

// Blocking file helpers for provisioning; callers run them on the blocking pool.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace vireo {

// Replaces path through "{path}.tmp" and a rename, so readers see the old or
// the new content, never a mix; parent directories are created. With a mode
// the file never exists with other permissions, not even as the temporary.
// Errors are IoError.
Status write_file_atomically(const std::string& path, std::string_view contents,
                             std::optional<mode_t> mode = std::nullopt);

// The whole file as UTF-8 text; EILSEQ when it is not UTF-8.
Result<std::string, int> read_utf8_file(const std::string& path);

// The file system can report on the path (any file type).
bool path_exists(const std::string& path);

}  // namespace vireo
