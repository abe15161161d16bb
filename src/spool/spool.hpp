#pragma once

// Store and forward. The links publish into the spool as into the client
// (it is the client handle's PublishSink): while the broker keeps up, each
// batch goes straight into the client's request queue and only a copy in
// memory waits for the broker's acknowledgement; nothing touches the disk.
// When the queue is full, or the oldest line goes unacknowledged for about
// half a second, the spool starts writing: the lines still waiting and every
// new one go to the segment log (synced within a second) and are handed to
// the client from there, in order, as it takes them. A record is forgotten
// only once the broker acknowledged it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"
#include "mqtt/client/client.hpp"
#include "spool/segment_log.hpp"

namespace vireo::spool {

inline constexpr std::uint64_t kDefaultMaxBytes = 64u << 20;

class Spool : public mqtt::PublishSink, public std::enable_shared_from_this<Spool> {
 public:
  // Opens the log at `path` on the blocking pool. A spool that cannot be
  // opened logs one error and takes nothing: the links then publish as
  // without one.
  static Task<std::shared_ptr<Spool>> open(std::string path, std::uint64_t max_bytes,
                                           mqtt::ClientHandle client, mqtt::Topic topic);

  bool takes(const std::string& topic) const override;
  Result<std::vector<mqtt::ClientError>, mqtt::ClientError> take(
      std::vector<std::string> payloads) override;

  // Counts the broker's acknowledgements; give it every event (see
  // EventLoop::set_observer).
  void observe(const mqtt::Event& event);

  // Writes, hands on and forgets, a few times a second, until cancelled.
  Task<Status> run();

  // Bytes the log wrote so far (records and state).
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  enum class Mode { Direct, Spooling, Broken };

  // A line in the client's hands, not yet acknowledged. Its payload is kept
  // in the arena until it is on disk.
  struct Handed {
    std::uint64_t seq;
    std::uint64_t at = 0;  // in the arena, counted from its first byte ever
    std::uint32_t size = 0;
    bool kept = false;
  };

  Spool(std::string path, mqtt::ClientHandle client, mqtt::Topic topic);

  void start_spooling(std::string_view reason);
  void frame(std::uint64_t seq, std::string_view payload);
  Task<void> tick();
  Task<void> write_pending();
  Task<void> hand_from_disk();
  Task<void> forget_acknowledged(bool now);
  void fail(const std::string& text);
  void finish_outage();

  std::string path_;
  mqtt::ClientHandle client_;
  mqtt::Topic topic_;
  std::unique_ptr<SegmentLog> log_;  // touched only by one offloaded call at a time

  Mode mode_ = Mode::Broken;
  std::uint64_t next_seq_ = 0;
  std::uint64_t acked_ = 0;      // every line before it was acknowledged
  std::uint64_t log_acked_ = 0;  // what the log was last told
  std::uint64_t disk_end_ = 0;   // lines before it are on disk or acknowledged
  std::uint64_t read_from_ = 0;  // the next line on disk to hand to the client
  std::deque<Handed> handed_;
  std::string arena_;
  std::uint64_t arena_base_ = 0;
  std::string pending_;  // framed, not yet written
  std::uint64_t pending_first_ = 0;
  std::uint64_t pending_count_ = 0;
  std::vector<StoredLine> ready_;  // read from disk, waiting for room in the queue

  // Staleness: the oldest line and whether it was there at the last tick.
  std::uint64_t stale_front_ = 0;
  int stale_ticks_ = 0;
  std::uint64_t acked_at_last_tick_ = 0;

  // The outage being reported.
  bool outage_ = false;
  std::chrono::steady_clock::time_point outage_since_{};
  std::uint64_t sent_from_disk_ = 0;
  std::uint64_t dropped_ = 0;
  std::chrono::steady_clock::time_point state_written_{};
  std::uint64_t bytes_written_ = 0;
};

}  // namespace vireo::spool
