#pragma once

// The spool's disk side: numbered segment files of framed records (see
// frame.hpp), appended to and removed whole, and a small state file naming
// the first record not yet acknowledged, replaced atomically. Blocking, one
// caller at a time: the spool runs every call on the blocking pool.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace vireo::spool {

// What opening found.
struct Recovery {
  std::uint64_t pending = 0;    // records kept and not yet acknowledged
  std::uint64_t cut_bytes = 0;  // torn or corrupt tail removed
  std::string cut_file;         // where the first cut was made
};

struct StoredLine {
  std::uint64_t seq;
  std::string payload;
};

class SegmentLog {
 public:
  // Opens `dir` (created with mode 0700 when missing), cuts a damaged tail
  // and forgets what the state file says was acknowledged.
  static Result<std::unique_ptr<SegmentLog>, std::string> open(std::string dir,
                                                               std::uint64_t max_bytes);

  const Recovery& recovery() const { return recovery_; }
  // Above every sequence number on disk or acknowledged.
  std::uint64_t next_seq() const { return next_seq_; }
  // The first record not yet acknowledged.
  std::uint64_t acked() const { return acked_; }
  // Records on disk not acknowledged.
  std::uint64_t pending() const;
  std::uint64_t bytes_written() const { return bytes_written_; }

  // Appends framed records (sequence numbers first_seq.. in order, each
  // above what the log holds) and makes them durable. Over the budget the
  // oldest segments go first: the result is how many unacknowledged lines
  // that dropped.
  Result<std::uint64_t, std::string> append(std::string_view framed, std::uint64_t first_seq,
                                            std::uint64_t count);

  // Up to `max` records from sequence number `from` on, in order.
  Result<std::vector<StoredLine>, std::string> read(std::uint64_t from, std::size_t max);

  // Every record before `seq` was acknowledged: segments wholly before it
  // go, and the state file says so.
  Result<void, std::string> acknowledge(std::uint64_t seq);

 private:
  struct Segment {
    std::uint64_t first = 0;  // sequence number of its first record
    std::uint64_t end = 0;    // one past its last
    std::uint64_t bytes = 0;
    std::string path;
  };

  SegmentLog(std::string dir, std::uint64_t max_bytes);
  Result<void, std::string> recover();
  Result<void, std::string> start_segment(std::uint64_t first);
  std::uint64_t drop_over_budget(std::uint64_t incoming);
  void drop_front();
  Result<void, std::string> write_state();

  std::string dir_;
  std::uint64_t max_bytes_;
  std::uint64_t segment_bytes_;
  std::deque<Segment> segments_;
  UniqueFd active_;  // the last segment, open for appending
  std::uint64_t total_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::uint64_t acked_ = 0;
  std::uint64_t state_acked_ = 0;  // what the state file says
  std::uint64_t bytes_written_ = 0;
  Recovery recovery_;
  // Where the last read stopped, so a drain reads each segment once.
  std::uint64_t cursor_seq_ = 0;
  std::uint64_t cursor_offset_ = 0;
};

}  // namespace vireo::spool
