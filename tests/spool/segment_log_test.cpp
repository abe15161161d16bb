/*
 * Tests the record frame and the segmented log built on it, using real files in temporary folders.
 * Records are framed by append_record, handed to SegmentLog::append and read back with their
 * sequence numbers. A restart is played by destroying the log in an inner scope and opening the
 * same folder again. Several tests also cut, measure or count the .seg files themselves, so the
 * log is held to what is on disk.
 */
#include "spool/segment_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "spool/frame.hpp"
#include "support/files.hpp"

namespace vireo::spool {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// A failure is recorded with EXPECT because ASSERT_* cannot be used in a function that returns a
// value; the caller then gets nullptr.
std::unique_ptr<SegmentLog> open_log(const std::string& dir, std::uint64_t max_bytes = 1 << 20) {
  auto log = SegmentLog::open(dir, max_bytes);
  EXPECT_TRUE(log) << (log ? "" : log.error());
  return log ? std::move(log).value() : nullptr;
}

// ASSERT_TRUE leaves only this helper, so the calling test runs on after a failed append. append
// yields the number of lines it dropped, which is added to *dropped, so the caller must start that
// at zero.
void append_line(SegmentLog& log, std::uint64_t seq, const std::string& payload,
                 std::uint64_t* dropped = nullptr) {
  std::string framed;
  append_record(framed, seq, payload);
  auto r = log.append(framed, seq, 1);
  ASSERT_TRUE(r) << r.error();
  if (dropped) *dropped += *r;
}

std::vector<std::string> read_all(SegmentLog& log, std::uint64_t from = 0) {
  auto r = log.read(from, 100000);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  std::vector<std::string> out;
  if (r)
    for (auto& line : *r)
      out.push_back(std::to_string(line.seq) + ":" + line.payload);
  return out;
}

std::vector<fs::path> segments(const TempDir& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension() == ".seg") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The on-disk form is a contract with the next version: pin it.
TEST(SpoolFrame, GoldenBytes) {
  EXPECT_EQ(crc32c(0, "123456789"), 0xE3069283u);  // the CRC-32C check value
  std::string bytes;
  append_record(bytes, 0x0102030405060708u, "hi");
  const std::string header = bytes.substr(0, kHeaderBytes);
  // The literal holds NUL bytes, so its size is given; without it the string would end after \x02.
  EXPECT_EQ(header.substr(0, 4), std::string("\x02\0\0\0", 4));                  // length
  EXPECT_EQ(header.substr(8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01"));  // seq
  EXPECT_EQ(bytes.substr(kHeaderBytes), "hi");
  // The checksum is chained: the length field first, then everything from byte 8 on. Bytes 4 to 7
  // are left out because they hold the checksum itself.
  const std::uint32_t crc = crc32c(crc32c(0, header.substr(0, 4)), bytes.substr(8));
  std::string crc_le;
  for (int i = 0; i < 4; ++i)
    crc_le.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  EXPECT_EQ(header.substr(4, 4), crc_le);  // over length, seq and payload
}

TEST(SpoolFrame, ScanStopsAtTheFirstDamagedRecord) {
  std::string bytes;
  append_record(bytes, 7, "first");
  append_record(bytes, 8, "");
  // The end of the second record: 16 + 5 bytes for "first" and a bare 16-byte header for the empty
  // payload make 37.
  const std::size_t two = bytes.size();
  append_record(bytes, 9, "third line");
  Scan whole = scan_records(bytes);
  ASSERT_EQ(whole.records.size(), 3u);
  EXPECT_EQ(whole.valid_bytes, bytes.size());
  EXPECT_EQ(whole.records[0].seq, 7u);
  EXPECT_EQ(whole.records[1].payload, "");
  EXPECT_EQ(whole.records[2].payload, "third line");
  // Any changed byte of the last record, its header included, ends the scan there.
  for (std::size_t i = two; i < bytes.size(); ++i) {
    std::string damaged = bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    const Scan s = scan_records(damaged);
    EXPECT_EQ(s.valid_bytes, two) << "byte " << i;
    EXPECT_EQ(s.records.size(), 2u) << "byte " << i;
  }
}

// The log cut at every byte of its last record: the earlier records stay,
// the tail goes (and is reported), and appending carries on after them.
TEST(SpoolSegmentLog, TornTailCutAtEveryByteIsRecovered) {
  // Sizes are measured on an undamaged log written the same way, so the cuts below follow the real
  // file layout instead of assuming one.
  std::uintmax_t before_last = 0, whole = 0;
  {
    TempDir probe("vireo-spool");
    auto log = open_log(probe.path().string());
    append_line(*log, 0, "alpha");
    append_line(*log, 1, "bravo");
    before_last = fs::file_size(segments(probe).at(0));
    append_line(*log, 2, "charlie, the torn one");
    whole = fs::file_size(segments(probe).at(0));
  }
  // The first cut removes the last record exactly, so zero bytes are reported; a cut at
  // before_last + 5 leaves five stray bytes, and five are reported.
  for (std::uintmax_t cut = before_last; cut < whole; ++cut) {
    TempDir dir("vireo-spool");
    {
      auto log = open_log(dir.path().string());
      append_line(*log, 0, "alpha");
      append_line(*log, 1, "bravo");
      append_line(*log, 2, "charlie, the torn one");
    }
    fs::resize_file(segments(dir).at(0), cut);
    auto log = open_log(dir.path().string());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->recovery().cut_bytes, cut - before_last) << "cut at " << cut;
    EXPECT_EQ(log->recovery().pending, 2u);
    // Number 2 is free again because its record was lost, so "delta" takes it.
    EXPECT_EQ(log->next_seq(), 2u);
    EXPECT_EQ(fs::file_size(segments(dir).at(0)), before_last);
    append_line(*log, 2, "delta");
    EXPECT_EQ(read_all(*log), (std::vector<std::string>{"0:alpha", "1:bravo", "2:delta"}))
        << "cut at " << cut;
  }
}

TEST(SpoolSegmentLog, AcknowledgedRecordsAreForgottenAcrossARestart) {
  TempDir dir("vireo-spool");
  {
    auto log = open_log(dir.path().string(), 2048);  // 256-byte segments
    // The 40 framed records take 10 * 22 + 30 * 23 = 910 bytes, well under 2048, so the counts
    // below depend on acknowledge and not on the budget.
    for (std::uint64_t i = 0; i < 40; ++i)
      append_line(*log, i, "line " + std::to_string(i));
    ASSERT_GT(segments(dir).size(), 2u);
    // The argument is the first number still wanted: 30 covers 0 to 29 and leaves 30 to 39, the
    // ten pending after the restart.
    ASSERT_TRUE(log->acknowledge(30));
    // Segments wholly acknowledged are gone; the rest reads from 30 on.
    EXPECT_EQ(read_all(*log).front(), "30:line 30");
  }
  auto log = open_log(dir.path().string(), 2048);
  EXPECT_EQ(log->recovery().pending, 10u);
  EXPECT_EQ(log->acked(), 30u);
  const auto rest = read_all(*log);
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.front(), "30:line 30");
  EXPECT_EQ(rest.back(), "39:line 39");
  ASSERT_TRUE(log->acknowledge(40));
  EXPECT_TRUE(segments(dir).empty());
  EXPECT_EQ(log->pending(), 0u);
}

// Reading in small batches continues where the last batch stopped.
TEST(SpoolSegmentLog, BatchedReadsSeeEveryRecordOnce) {
  TempDir dir("vireo-spool");
  auto log = open_log(dir.path().string(), 4096);
  for (std::uint64_t i = 0; i < 50; ++i)
    append_line(*log, i, std::string(i % 7, 'x'));
  std::uint64_t from = 0;
  std::vector<std::uint64_t> seen;
  for (;;) {
    auto batch = log->read(from, 3);
    ASSERT_TRUE(batch);
    if (batch->empty()) break;
    for (const auto& line : *batch) {
      seen.push_back(line.seq);
      EXPECT_EQ(line.payload, std::string(line.seq % 7, 'x'));
    }
    // read includes the record numbered `from`, so going on at the last number plus one neither
    // repeats nor skips.
    from = batch->back().seq + 1;
  }
  ASSERT_EQ(seen.size(), 50u);
  for (std::uint64_t i = 0; i < 50; ++i)
    EXPECT_EQ(seen[i], i);
}

TEST(SpoolSegmentLog, OverBudgetTheOldestLinesGoFirst) {
  TempDir dir("vireo-spool");
  const std::uint64_t budget = 2048;
  auto log = open_log(dir.path().string(), budget);
  std::uint64_t dropped = 0;
  const std::string payload(40, 'p');
  for (std::uint64_t i = 0; i < 200; ++i) {
    append_line(*log, i, payload, &dropped);
    std::uintmax_t on_disk = 0;
    for (const auto& s : segments(dir))
      on_disk += fs::file_size(s);
    ASSERT_LE(on_disk, budget) << "after line " << i;
  }
  // A record takes 16 + 40 = 56 bytes, so at most 36 fit in 2048 and at least 164 of the 200 must
  // go; the bound of 150 leaves some room.
  EXPECT_GT(dropped, 150u);
  EXPECT_EQ(dropped + log->pending(), 200u);
  const auto kept = read_all(*log);
  ASSERT_EQ(kept.size(), log->pending());
  // What is left is the newest lines, without a gap.
  EXPECT_EQ(kept.back(), "199:" + payload);
  EXPECT_EQ(kept.front(), std::to_string(200 - kept.size()) + ":" + payload);
}

TEST(SpoolSegmentLog, UnwritableDirectoryIsAnError) {
  TempDir dir("vireo-spool");
  // A regular file where a parent folder is needed fails for root too, unlike a missing write
  // permission.
  const std::string file = dir.write("not-a-dir", "x");
  EXPECT_FALSE(SegmentLog::open(file + "/spool", 4096));
}

}  // namespace
}  // namespace vireo::spool
