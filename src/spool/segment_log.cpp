/*
 * Keeps sequence-numbered records in a queue of files, adding at the back and deleting whole files
 * from the front. Opening rebuilds the queue from the directory and the state file; after that
 * append() extends it, read() copies records out without removing them, and acknowledge() or a
 * full budget shortens it. These paths share acked_, the lower bound of what still counts, and
 * total_bytes_, which must match the sum of the queued segments' sizes for the budget to hold.
 */
#include "spool/segment_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/atomic_file.hpp"
#include "spool/frame.hpp"

namespace vireo::spool {

namespace {

constexpr std::string_view kSuffix = ".seg";
constexpr std::string_view kStateName = "state";

std::string errno_text(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

// Syncing a file does not by itself make its directory entry durable, so the directory is synced
// separately.
Result<void, std::string> sync_dir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return errno_text("cannot sync", dir, errno);
  return {};
}

// Returns fewer bytes than asked when the file ends early, so callers must check the size.
// Interrupted reads are retried.
Result<std::string, std::string> pread_range(const std::string& path, std::uint64_t offset,
                                             std::uint64_t length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno_text("cannot open", path, errno);
  std::string out(length, '\0');
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t n =
        ::pread(fd.get(), out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_text("cannot read", path, errno);
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

// The clamp bounds the segment size: a 1 MiB budget gives 128 KiB segments, budgets under 2 KiB
// still get 256 bytes, and those above 32 MiB stay at 4 MiB and so spread over more than eight
// files.
SegmentLog::SegmentLog(std::string dir, std::uint64_t max_bytes)
    : dir_(std::move(dir)),
      max_bytes_(max_bytes),
      // Eight segments per budget: the oldest eighth goes when it is full.
      segment_bytes_(std::clamp<std::uint64_t>(max_bytes / 8, 256, 4u << 20)) {}

Result<std::unique_ptr<SegmentLog>, std::string> SegmentLog::open(std::string dir,
                                                                  std::uint64_t max_bytes) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return errno_text("cannot create", dir, errno);
  std::unique_ptr<SegmentLog> log(new SegmentLog(std::move(dir), max_bytes));
  auto recovered = log->recover();
  if (!recovered) return std::move(recovered.error());
  return log;
}

Result<void, std::string> SegmentLog::recover() {
  const std::string state_path = dir_ + "/" + std::string(kStateName);
  // A missing state file means nothing was acknowledged yet, so acked_ stays 0; other read errors
  // stop the opening.
  if (auto state = read_whole_file(state_path)) {
    acked_ = std::strtoull(state->c_str(), nullptr, 10);
  } else if (state.error() != ENOENT) {
    return errno_text("cannot read", state_path, state.error());
  }
  state_acked_ = acked_;
  // Starting from acked_ lets the one comparison in the record loop below drop both acknowledged
  // and out-of-order records.
  next_seq_ = acked_;

  std::vector<std::string> names;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return errno_text("cannot list", dir_, errno);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());  // zero-padded numbers sort in order

  for (const auto& name : names) {
    const std::string path = dir_ + "/" + name;
    auto bytes = read_whole_file(path);
    if (!bytes) return errno_text("cannot read", path, bytes.error());
    const Scan scan = scan_records(*bytes);
    // Cutting the file back to its valid records keeps its size equal to the segment's byte count,
    // which read() uses as its limit.
    if (scan.valid_bytes < bytes->size()) {
      if (::truncate(path.c_str(), static_cast<off_t>(scan.valid_bytes)) != 0)
        return errno_text("cannot cut", path, errno);
      if (recovery_.cut_file.empty()) recovery_.cut_file = path;
      recovery_.cut_bytes += bytes->size() - scan.valid_bytes;
    }
    // Records already acknowledged, or not above those before them, are
    // spent; a segment holding nothing else goes.
    Segment seg{0, 0, scan.valid_bytes, path};
    // With acked_ at 5 and records 3 to 7 in the file, 3 and 4 are skipped, first becomes 5 and
    // end 8. The byte count still covers all five records, as they remain in the file. An end of 0
    // means no live record was found.
    for (const auto& r : scan.records) {
      if (r.seq < next_seq_) continue;
      if (seg.end == 0) seg.first = r.seq;
      seg.end = r.seq + 1;
      next_seq_ = seg.end;
    }
    if (seg.end == 0) {
      if (::unlink(path.c_str()) != 0) return errno_text("cannot remove", path, errno);
      continue;
    }
    total_bytes_ += seg.bytes;
    segments_.push_back(std::move(seg));
  }
  cursor_seq_ = segments_.empty() ? acked_ : segments_.front().first;
  recovery_.pending = pending();
  return {};
}

std::uint64_t SegmentLog::pending() const {
  if (segments_.empty()) return 0;
  // Counts sequence numbers rather than stored records: with segments covering 5 up to but not
  // including 8 and acked_ at 6, the result is 2.
  return segments_.back().end - std::max(acked_, segments_.front().first);
}

Result<void, std::string> SegmentLog::start_segment(std::uint64_t first) {
  // Twenty digits fit the largest 64-bit number, so sorting names as text in recover() matches
  // numeric order.
  const std::string path = fmt::format("{}/{:020}{}", dir_, first, kSuffix);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno_text("cannot create", path, errno);
  // The new name must survive a power cut as well as its records.
  auto synced = sync_dir(dir_);
  if (!synced) return synced;
  // The members change only after the file exists and its name is synced, so a failure leaves the
  // queue and the active descriptor as they were.
  active_ = std::move(fd);
  segments_.push_back(Segment{first, first, 0, path});
  return {};
}

void SegmentLog::drop_front() {
  const Segment& seg = segments_.front();
  ::unlink(seg.path.c_str());  // a file that will not go is only wasted space
  total_bytes_ -= seg.bytes;
  // Unacknowledged records in the dropped file are gone, so acked_ moves past them and read() will
  // not look for them. The state file catches up at the next acknowledge().
  acked_ = std::max(acked_, seg.end);
  // The only segment left is also the one being appended to; closing it makes the next append()
  // start a new file instead of writing to an unlinked one.
  if (segments_.size() == 1) active_.reset();
  segments_.pop_front();
}

// With a budget of 1000, 900 bytes stored and 200 incoming, dropping a 250-byte segment leaves 850
// and the loop stops. A batch larger than the whole budget empties the queue and is still written.
std::uint64_t SegmentLog::drop_over_budget(std::uint64_t incoming) {
  std::uint64_t dropped = 0;
  while (!segments_.empty() && total_bytes_ + incoming > max_bytes_) {
    const Segment& seg = segments_.front();
    // Counts the lost lines before drop_front() raises acked_: a segment from 10 to 20 with acked_
    // at 15 adds 5. The min keeps the subtraction from wrapping when acked_ is already past the
    // end.
    dropped += seg.end - std::min(seg.end, std::max(acked_, seg.first));
    drop_front();
  }
  return dropped;
}

Result<std::uint64_t, std::string> SegmentLog::append(std::string_view framed,
                                                      std::uint64_t first_seq,
                                                      std::uint64_t count) {
  const std::uint64_t dropped = drop_over_budget(framed.size());
  // Recovery leaves no active descriptor, so the first append after opening starts a new file. The
  // size is checked before writing, so a segment can exceed its target by up to one batch.
  if (segments_.empty() || !active_.valid() || segments_.back().bytes >= segment_bytes_) {
    auto started = start_segment(first_seq);
    if (!started) return std::move(started.error());
  }
  Segment& seg = segments_.back();
  if (const int err = write_all(active_.get(), framed); err != 0)
    return errno_text("cannot write", seg.path, err);
  if (::fdatasync(active_.get()) != 0) return errno_text("cannot sync", seg.path, errno);
  seg.bytes += framed.size();
  seg.end = first_seq + count;
  total_bytes_ += framed.size();
  bytes_written_ += framed.size();
  next_seq_ = std::max(next_seq_, seg.end);
  return dropped;
}

Result<std::vector<StoredLine>, std::string> SegmentLog::read(std::uint64_t from, std::size_t max) {
  std::vector<StoredLine> lines;
  from = std::max(from, acked_);
  for (const Segment& seg : segments_) {
    if (lines.size() >= max) break;
    if (seg.end <= from) continue;
    // Carry on where the last read stopped, or scan the segment from its start.
    const std::size_t before = lines.size();
    std::uint64_t offset = 0;
    // The saved offset is valid only strictly inside a segment. At its first live record the scan
    // starts from byte 0, since a recovered file may begin with spent records, which the sequence
    // check below skips.
    if (cursor_seq_ == from && cursor_seq_ > seg.first && cursor_seq_ < seg.end)
      offset = cursor_offset_;
    while (lines.size() < max && offset < seg.bytes) {
      auto chunk =
          pread_range(seg.path, offset, std::min<std::uint64_t>(seg.bytes - offset, 64 << 10));
      if (!chunk) return std::move(chunk.error());
      // A record split by the chunk's end is not counted as valid; offset advances over whole
      // records, so the next chunk begins with it.
      Scan scan = scan_records(*chunk);
      if (scan.valid_bytes == 0) {
        // A record longer than the chunk: read exactly it.
        if (chunk->size() < kHeaderBytes) break;
        std::uint64_t length = 0;
        for (int i = 0; i < 4; ++i)
          length |= std::uint64_t{static_cast<unsigned char>((*chunk)[i])} << (8 * i);
        chunk = pread_range(seg.path, offset, kHeaderBytes + length);
        if (!chunk) return std::move(chunk.error());
        scan = scan_records(*chunk);
        if (scan.valid_bytes == 0) break;  // damaged since it was written
      }
      std::size_t used = 0;
      for (const auto& r : scan.records) {
        // Stopping here keeps used at the first record not returned: with three 20-byte records
        // and room for two lines, used is 40 and the next read resumes there.
        if (lines.size() >= max) break;
        used += kHeaderBytes + r.payload.size();
        if (r.seq < from) continue;
        lines.push_back({r.seq, std::string(r.payload)});
      }
      offset += used;
    }
    // Without a new line from this segment there is no new position to save, and lines may even be
    // empty.
    if (lines.size() > before) {
      cursor_seq_ = lines.back().seq + 1;
      cursor_offset_ = offset;
    }
    from = std::max(from, seg.end);
  }
  return lines;
}

Result<void, std::string> SegmentLog::acknowledge(std::uint64_t seq) {
  // A number below acked_ changes nothing. With segments ending at 10 and 20, acknowledging 15
  // deletes the first and keeps the second whole, and the state file records the 15.
  acked_ = std::max(acked_, seq);
  while (!segments_.empty() && segments_.front().end <= acked_)
    drop_front();
  return write_state();
}

Result<void, std::string> SegmentLog::write_state() {
  if (acked_ == state_acked_) return {};
  const std::string path = dir_ + "/" + std::string(kStateName);
  const std::string text = fmt::format("{}\n", acked_);
  auto written = write_file_atomically(path, text, mode_t{0600});
  if (!written) return written.error().message();
  // Updated only after a successful write, so a failed one is tried again at the next
  // acknowledge() even if acked_ has not moved.
  state_acked_ = acked_;
  bytes_written_ += text.size();
  return {};
}

}  // namespace vireo::spool
