#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <optional>
#include <string>

#include "base/async.hpp"

namespace vireo::cmd {

// Lines read from a file descriptor (standard input in the product), without
// their line feed; the last line may lack one. Pipes, terminals and sockets
// are waited on by the io_context; inputs it cannot watch (regular files,
// /dev/null) are read on the blocking pool, where a read never waits long.
class LineInput {
 public:
  LineInput(const Executor& ex, int fd);
  ~LineInput();
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // The next line; nullopt at the end of input, on a read failure and for a
  // line that is not UTF-8. Cancellation: a wait on a watched input ends at
  // once; a read on the pool ends first.
  Task<std::optional<std::string>> next_line();

 private:
  // Appends what one read returns; false at the end or on failure.
  Task<bool> read_more();

  std::optional<asio::posix::stream_descriptor> stream_;
  int file_fd_ = -1;
  std::string buf_;
  std::size_t scan_ = 0;
  bool ended_ = false;
  std::array<char, 8192> chunk_{};
};

}  // namespace vireo::cmd
