#include "spool/spool.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <variant>

#include "base/log.hpp"
#include "spool/frame.hpp"

namespace vireo::spool {

namespace {

constexpr std::string_view kTarget = "vireo::spool";
using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(200);
// Two ticks without an acknowledgement of the oldest line: 0.4 to 0.6 s.
constexpr int kStaleTicks = 2;
// Lines from disk in the client's hands at once, and read per tick.
constexpr std::size_t kWindow = 512;
constexpr std::size_t kReadBatch = 256;
// The arena gives back its front once it holds this much.
constexpr std::size_t kArenaCompact = 1u << 20;

std::string seconds_text(Clock::duration d) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

Spool::Spool(std::string path, mqtt::ClientHandle client, mqtt::Topic topic)
    : path_(std::move(path)), client_(std::move(client)), topic_(std::move(topic)) {}

Task<std::shared_ptr<Spool>> Spool::open(std::string path, std::uint64_t max_bytes,
                                         mqtt::ClientHandle client, mqtt::Topic topic) {
  std::shared_ptr<Spool> spool(new Spool(path, std::move(client), std::move(topic)));
  // Lambdas are named before a co_await: g++ 12 destroys the captures of
  // one written inside the expression twice.
  auto open_log = [path, max_bytes] { return SegmentLog::open(path, max_bytes); };
  auto opened = co_await offload(blocking_pool(), std::move(open_log));
  if (!opened) {
    spool->fail(opened.error());
    co_return spool;
  }
  spool->log_ = std::move(opened).value();
  const SegmentLog& log = *spool->log_;
  const Recovery& found = log.recovery();
  if (found.cut_bytes > 0)
    LOG_WARN(kTarget, "Spool: cut {} bytes of a torn or corrupt record from {}", found.cut_bytes,
             found.cut_file);
  spool->next_seq_ = log.next_seq();
  spool->acked_ = spool->log_acked_ = log.acked();
  spool->disk_end_ = spool->read_from_ = log.next_seq();
  spool->mode_ = Mode::Direct;
  if (found.pending > 0) {
    // What waited before the restart goes out before anything new.
    spool->read_from_ = log.acked();
    spool->mode_ = Mode::Spooling;
    spool->outage_ = true;
    spool->outage_since_ = Clock::now();
    LOG_INFO(kTarget, "Spooling: {} lines kept in {} from before the restart are sent first",
             found.pending, path);
  }
  co_return spool;
}

bool Spool::takes(const std::string& topic) const {
  return mode_ != Mode::Broken && topic == topic_.name();
}

void Spool::frame(std::uint64_t seq, std::string_view payload) {
  if (pending_count_ == 0) pending_first_ = seq;
  append_record(pending_, seq, payload);
  ++pending_count_;
}

Result<std::vector<mqtt::ClientError>, mqtt::ClientError> Spool::take(
    std::vector<std::string> payloads) {
  const auto qos = mqtt::QoS::AtLeastOnce;
  std::vector<mqtt::ClientError> dropped = client_.refuse_too_large(topic_, qos, payloads);
  if (payloads.empty()) return dropped;
  if (mode_ == Mode::Direct) {
    // The copies wait in the arena; the payloads themselves go on.
    const std::size_t arena_before = arena_.size();
    const std::size_t handed_before = handed_.size();
    for (const auto& p : payloads) {
      handed_.push_back(
          {next_seq_++, arena_base_ + arena_.size(), static_cast<std::uint32_t>(p.size()), true});
      arena_.append(p);
    }
    switch (client_.try_publish_batch(topic_, qos, payloads)) {
      case mqtt::TryPublish::Queued:
        return dropped;
      case mqtt::TryPublish::Closed:
        return mqtt::ClientError{mqtt::ClientError::Kind::Closed,
                                 "Failed to send mqtt requests to eventloop"};
      case mqtt::TryPublish::Full:
        break;
    }
    // Not handed after all: these are the first lines for the disk.
    next_seq_ -= payloads.size();
    handed_.resize(handed_before);
    arena_.resize(arena_before);
    start_spooling("the MQTT client's queue is full");
  }
  for (const auto& p : payloads)
    frame(next_seq_++, p);
  return dropped;
}

void Spool::start_spooling(std::string_view reason) {
  mode_ = Mode::Spooling;
  if (!outage_) {
    outage_ = true;
    outage_since_ = Clock::now();
    sent_from_disk_ = 0;
    dropped_ = 0;
  }
  LOG_INFO(kTarget, "Spooling to {}: {}", path_, reason);
  // Lines the client holds but the broker has not acknowledged go to disk
  // too; the client still sends them, so they are not handed again.
  for (auto& h : handed_) {
    if (!h.kept) continue;
    frame(h.seq, std::string_view(arena_).substr(h.at - arena_base_, h.size));
    h.kept = false;
  }
  arena_base_ += arena_.size();
  arena_.clear();
  read_from_ = std::max(read_from_, handed_.empty() ? acked_ : handed_.back().seq + 1);
}

void Spool::observe(const mqtt::Event& event) {
  const auto* in = std::get_if<mqtt::Incoming>(&event);
  if (!in || !std::holds_alternative<mqtt::PubAck>(in->packet)) return;
  // The broker acknowledges QoS 1 publications in the order it got them,
  // and the spool is the only one that sends them.
  if (handed_.empty()) return;
  acked_ = std::max(acked_, handed_.front().seq + 1);
  handed_.pop_front();
  if (handed_.empty()) {
    arena_base_ += arena_.size();
    arena_.clear();
  } else if (arena_.size() > kArenaCompact && handed_.front().kept) {
    const std::uint64_t cut = handed_.front().at - arena_base_;
    arena_.erase(0, cut);
    arena_base_ += cut;
  }
}

void Spool::fail(const std::string& text) {
  LOG_ERROR(kTarget, "Spool at {} cannot be used: {}. Lines go straight to the MQTT client.", path_,
            text);
  mode_ = Mode::Broken;
}

Task<Status> Spool::run() {
  auto self = shared_from_this();
  const Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  try {
    for (;;) {
      timer.expires_after(kTick);
      auto [ec] = co_await timer.async_wait(use_nothrow);
      if (ec) break;
      co_await tick();
    }
  } catch (const boost::system::system_error&) {
    // A wait started after cancellation throws; the task simply ends.
  }
  co_return AgentError::general("Spool task cancelled");
}

Task<void> Spool::tick() {
  if (mode_ == Mode::Broken) {
    // Lines taken before the failure still go out, waiting like a link would.
    if (pending_count_ > 0) {
      auto scan = scan_records(pending_);
      std::vector<std::string> payloads;
      for (const auto& r : scan.records)
        if (r.seq >= read_from_) payloads.emplace_back(r.payload);  // the rest the client has
      pending_.clear();
      pending_count_ = 0;
      (void)co_await client_.publish_batch(topic_, mqtt::QoS::AtLeastOnce, false,
                                           std::move(payloads));
    }
    co_return;
  }
  const bool progressed = acked_ != acked_at_last_tick_;
  acked_at_last_tick_ = acked_;
  if (mode_ == Mode::Direct) {
    if (!handed_.empty() && handed_.front().seq == stale_front_) {
      if (++stale_ticks_ >= kStaleTicks) {
        stale_ticks_ = 0;
        start_spooling("the broker has not acknowledged a line for half a second");
      }
    } else {
      stale_front_ = handed_.empty() ? 0 : handed_.front().seq;
      stale_ticks_ = handed_.empty() ? 0 : 1;
    }
  }
  if (mode_ == Mode::Spooling) {
    co_await write_pending();
    if (mode_ == Mode::Broken) co_return;
    co_await hand_from_disk();
    if (mode_ == Mode::Broken) co_return;
    // Everything on disk is with the client and the broker is answering:
    // new lines may go straight to the client again.
    if (pending_count_ == 0 && ready_.empty() && read_from_ >= disk_end_ && progressed) {
      mode_ = Mode::Direct;
      stale_ticks_ = 0;
    }
  }
  co_await forget_acknowledged(false);
}

Task<void> Spool::write_pending() {
  if (pending_count_ == 0) co_return;
  auto framed = std::make_shared<std::string>(std::move(pending_));
  pending_.clear();
  const std::uint64_t first = pending_first_;
  const std::uint64_t count = pending_count_;
  pending_count_ = 0;
  SegmentLog* log = log_.get();
  auto append = [log, framed, first, count] { return log->append(*framed, first, count); };
  auto appended = co_await offload(blocking_pool(), std::move(append));
  if (!appended) {
    // Give the lines back so they still go out.
    pending_ = std::move(*framed);
    pending_count_ = count;
    pending_first_ = first;
    fail(appended.error());
    co_return;
  }
  bytes_written_ += framed->size();
  disk_end_ = std::max(disk_end_, first + count);
  if (*appended > 0) {
    dropped_ += *appended;
    const std::uint64_t oldest = log_->acked();
    acked_ = std::max(acked_, oldest);
    read_from_ = std::max(read_from_, oldest);
    std::erase_if(ready_, [oldest](const StoredLine& line) { return line.seq < oldest; });
  }
}

Task<void> Spool::hand_from_disk() {
  const std::size_t from_disk = static_cast<std::size_t>(
      std::count_if(handed_.begin(), handed_.end(), [](const Handed& h) { return !h.kept; }));
  // Nothing is read that the client could not take now.
  if (from_disk >= kWindow || !client_.has_room()) co_return;
  if (ready_.empty() && read_from_ < disk_end_) {
    SegmentLog* log = log_.get();
    const std::uint64_t from = read_from_;
    auto read_batch = [log, from] { return log->read(from, kReadBatch); };
    auto read = co_await offload(blocking_pool(), std::move(read_batch));
    if (!read) {
      fail(read.error());
      co_return;
    }
    ready_ = std::move(read).value();
    // Lines dropped by the budget meanwhile are skipped.
    if (ready_.empty()) read_from_ = disk_end_;
  }
  if (ready_.empty()) co_return;
  std::vector<std::string> payloads;
  payloads.reserve(ready_.size());
  for (auto& line : ready_)
    payloads.push_back(std::move(line.payload));
  switch (client_.try_publish_batch(topic_, mqtt::QoS::AtLeastOnce, payloads)) {
    case mqtt::TryPublish::Queued:
      for (const auto& line : ready_)
        handed_.push_back({line.seq, 0, 0, false});
      read_from_ = ready_.back().seq + 1;
      sent_from_disk_ += ready_.size();
      ready_.clear();
      break;
    case mqtt::TryPublish::Full:
      for (std::size_t i = 0; i < ready_.size(); ++i)
        ready_[i].payload = std::move(payloads[i]);
      break;
    case mqtt::TryPublish::Closed:
      fail("the MQTT client has stopped");
      break;
  }
}

Task<void> Spool::forget_acknowledged(bool now) {
  if (!outage_) co_return;
  const bool drained = mode_ == Mode::Direct && acked_ >= disk_end_;
  const bool due = Clock::now() - state_written_ >= std::chrono::seconds(1);
  if (acked_ == log_acked_ || !(drained || due || now)) co_return;
  SegmentLog* log = log_.get();
  const std::uint64_t seq = drained ? disk_end_ : acked_;
  auto acknowledge = [log, seq] {
    auto r = log->acknowledge(seq);
    return std::make_pair(std::move(r), log->bytes_written());
  };
  auto done = co_await offload(blocking_pool(), std::move(acknowledge));
  if (!done.first) {
    fail(done.first.error());
    co_return;
  }
  bytes_written_ = std::max(bytes_written_, done.second);
  log_acked_ = seq;
  state_written_ = Clock::now();
  if (drained) finish_outage();
}

void Spool::finish_outage() {
  outage_ = false;
  LOG_INFO(kTarget, "Spool drained: {} lines sent in {} ({} bytes written)", sent_from_disk_,
           seconds_text(Clock::now() - outage_since_), bytes_written_);
  if (dropped_ > 0) LOG_WARN(kTarget, "Spool full: dropped {} oldest lines", dropped_);
}

}  // namespace vireo::spool
