#pragma once

// File descriptors: one owner, and whole writes and reads with the retries
// every caller needs. Blocking: callers run them on the blocking pool.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace vireo {

// Owns one descriptor and closes it when done.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and returns close(2)'s result, errno set on failure: a
  // delayed write error shows here. The descriptor is gone either way.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short and interrupted writes. 0, or the
// errno of the write that failed (EIO for a write that takes nothing).
// Async-signal-safe and allocation-free: the logger writes records with it.
int write_all(int fd, std::string_view data) noexcept;

// Reads fd to its end, handing each piece to `take`; interrupted reads are
// retried. 0, or the errno of the read that failed.
int read_all(int fd, const std::function<void(std::string_view)>& take);

// The whole file; the error is an errno value.
Result<std::string, int> read_whole_file(const std::string& path);

}  // namespace vireo
