/*
 * Separates what happens on a link from what to do about it. Event methods fill the outbox, store
 * an ending or move the state, and next() turns that into one instruction, weighing a failed
 * publish first, then waiting payloads, then an ending, then the state. A normal round goes
 * Starting, Opening, Reading, Pausing and back to Starting. The driver must report how a publish,
 * open or pause went, or next() repeats the same answer.
 */
#include "source/session.hpp"

#include <fmt/format.h>

namespace vireo::source {

Ending EndingPattern::with(std::string_view why) const {
  return {fmt::format(fmt::runtime(pattern), why), shows};
}

TimePoint after(TimePoint now, std::uint64_t seconds) {
  // Comparing in whole seconds before adding keeps the sum from overflowing: the largest uint64_t
  // count gives TimePoint::max() instead of wrapping into the past.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return TimePoint::max();
  return now + std::chrono::seconds(seconds);
}

Session::Session(const Endings& endings, Framing& framing, Timing timing)
    : endings_(endings), framing_(framing), timing_(timing) {}

// Order within a turn: what the source gave is shown and published before
// the ending that came with it is logged, and nothing is logged once a
// publish failed.
Session::Do Session::next() {
  if (error_) return Do::End;
  if (!outbox_.empty()) {
    // Clearing the flag while the outbox stays full makes the following call return Publish. A
    // batch of injected texts alone skips the Show.
    if (show_receiving_) {
      show_receiving_ = false;
      shown_ = SourceState::Receiving;
      return Do::Show;
    }
    batch_hint_ = outbox_.size();
    return Do::Publish;
  }
  if (ending_) {
    LOG_WARN(endings_.target, "{}", ending_->text);
    // Copied first, because the reset destroys the ending; without a state to show, control falls
    // through to Pause.
    const auto shows = ending_->shows;
    ending_.reset();
    state_ = State::Pausing;
    if (shows) {
      shown_ = *shows;
      return Do::Show;
    }
  }
  switch (state_) {
    case State::Starting:
      state_ = State::Opening;
      shown_ = SourceState::Opening;
      return Do::Show;
    case State::Opening:
      return Do::Open;
    case State::Reading:
      return Do::Read;
    case State::Pausing:
      break;
  }
  return Do::Pause;
}

void Session::on_opened(TimePoint now) {
  framing_.reset();
  state_ = State::Reading;
  deadline_ = after(now, timing_.read_timeout_s);
}

void Session::on_open_failed(Ending why) {
  end(std::move(why));
}

void Session::on_bytes(std::string_view bytes, TimePoint now) {
  if (!reading()) return;
  framing_.feed(bytes);
  // The publish took the last batch's storage: room for one as large, at
  // once rather than doubling line by line.
  if (outbox_.capacity() == 0) outbox_.reserve(batch_hint_);
  // Injected texts may already wait in the outbox, so this index marks where the source's payloads
  // begin.
  const std::size_t from = outbox_.size();
  auto problem = framing_.take_all(outbox_);
  received(from, now);
  if (problem) end(endings_.bad_data.with(*problem));
}

void Session::on_end_of_stream() {
  if (!reading()) return;
  const std::size_t from = outbox_.size();
  auto problem = framing_.rest(outbox_);
  // The dummy time does no harm: end() leaves Reading, so the deadline it yields is not checked
  // before on_opened sets a new one.
  received(from, TimePoint{});
  end(problem ? endings_.bad_data.with(*problem) : endings_.closed);
}

void Session::on_read_failed(std::string_view why) {
  if (reading()) end(endings_.read_failed.with(why));
}

void Session::on_injected(std::string text, TimePoint now) {
  if (!reading()) return;
  VIREO_LOG(endings_.injected_level, endings_.target, fmt::runtime(endings_.injected), text);
  outbox_.push_back(std::move(text));
  deadline_ = after(now, timing_.read_timeout_s);
}

void Session::on_tick(TimePoint now) {
  if (reading() && now >= deadline_) end(endings_.timed_out);
}

void Session::on_paused() {
  if (state_ == State::Pausing) state_ = State::Starting;
}

void Session::on_published(
    const Result<std::vector<mqtt::ClientError>, mqtt::ClientError>& result) {
  // Runs on failure too, since the publish may have left moved-from strings that must not be sent
  // again.
  outbox_.clear();
  if (!result) {
    error_ = AgentError::mqtt(result.error().text);
    return;
  }
  for (const auto& dropped : *result)
    LOG_ERROR(endings_.target, "Dropping a publication: {}", dropped.text);
}

// Each payload is logged alone; any payload restarts the time limit, bytes
// that make none do not.
void Session::received(std::size_t from, TimePoint now) {
  if (outbox_.size() == from) return;
  for (std::size_t i = from; i < outbox_.size(); ++i)
    LOG_DEBUG(endings_.target, "{}", outbox_[i]);
  show_receiving_ = true;
  deadline_ = after(now, timing_.read_timeout_s);
}

void Session::end(Ending why) {
  ending_ = std::move(why);
  state_ = State::Pausing;
}

}  // namespace vireo::source
