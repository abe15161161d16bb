#pragma once

// The data-source session: what a link does with what happens to it, kept
// free of I/O and of the clock so that every way a wait can end is a plain
// call. A driver feeds it events (bytes read, end of stream, read error,
// injected text, time passing, open and publish results) and asks next()
// what to do: show a state, publish the outbox, open, read, pause or end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "leds/source_state.hpp"
#include "mqtt/client/client.hpp"

namespace vireo::source {

using TimePoint = std::chrono::steady_clock::time_point;

// Why a connection ended or could not be made: logged as a warning, then
// shown (when set) before the pause.
struct Ending {
  std::string text;
  std::optional<SourceState> shows;
  friend bool operator==(const Ending&, const Ending&) = default;
};

// An ending whose text names a cause: `pattern` holds one "{}".
struct EndingPattern {
  std::string_view pattern;
  std::optional<SourceState> shows;
  Ending with(std::string_view why) const;
};

// What a link says, and where.
struct Endings {
  std::string_view target;     // log target of every record
  log::Level injected_level;   // an injected text is logged at this level
  std::string_view injected;   // with this pattern ("{}": the text)
  Ending closed;               // the stream ended
  Ending timed_out;            // nothing arrived within the limit
  EndingPattern bad_data;      // the framing could not take the bytes
  EndingPattern read_failed;   // "{}": the system's error text
  std::string_view cancelled;  // the text of the error a cancelled link ends with
};

// Cuts a link's byte stream into payloads; reset at each connection.
class Framing {
 public:
  virtual ~Framing() = default;
  // A new connection: nothing of the last one counts.
  virtual void reset() = 0;
  virtual void feed(std::string_view bytes) = 0;
  // Appends every payload the bytes fed so far make to `out`, in order,
  // stopping at the first bytes that cannot be taken: why is returned.
  virtual std::optional<std::string> take_all(std::vector<std::string>& out) = 0;
  // At the end of the stream: what is left, as take_all.
  virtual std::optional<std::string> rest(std::vector<std::string>& out) = 0;
};

struct Timing {
  std::uint64_t read_timeout_s;
  std::uint64_t retry_delay_s;
};

// A time this many seconds after `now`; one too far for the clock is
// TimePoint::max(), which never comes.
TimePoint after(TimePoint now, std::uint64_t seconds);

class Session {
 public:
  // What the driver is to do next; each answer is acted on before the next
  // call.
  enum class Do {
    Show,     // show shown() (nothing to do when the LEDs already do)
    Publish,  // publish outbox() (QoS 1, in order), then on_published
    Open,     // close the connection, open a new one: on_opened / on_open_failed
    Read,     // wait for bytes, an injection or deadline(); report what came
    Pause,    // wait pause_s() seconds, then on_paused
    End,      // end the task with error()
  };

  Session(const Endings& endings, Framing& framing, Timing timing);

  Do next();

  SourceState shown() const { return shown_; }
  // Moved from by the publish; emptied by on_published.
  std::vector<std::string>& outbox() { return outbox_; }
  std::uint64_t pause_s() const { return timing_.retry_delay_s; }
  // While reading: when the time limit runs out.
  TimePoint deadline() const { return deadline_; }
  const AgentError& error() const { return *error_; }
  // Whether bytes, injections and ticks still count.
  bool reading() const { return state_ == State::Reading; }

  void on_opened(TimePoint now);
  void on_open_failed(Ending why);
  void on_bytes(std::string_view bytes, TimePoint now);
  void on_end_of_stream();
  void on_read_failed(std::string_view why);
  void on_injected(std::string text, TimePoint now);
  // The time limit ends the connection once `now` reaches it.
  void on_tick(TimePoint now);
  void on_paused();
  // A publication too large for the broker is dropped alone; a failure
  // ends the session with MqttError.
  void on_published(const Result<std::vector<mqtt::ClientError>, mqtt::ClientError>& result);

 private:
  enum class State { Starting, Opening, Reading, Pausing };

  // Payloads from outbox_[from] on came from the source.
  void received(std::size_t from, TimePoint now);
  void end(Ending why);

  const Endings& endings_;
  Framing& framing_;
  Timing timing_;
  State state_ = State::Starting;
  std::vector<std::string> outbox_;
  bool show_receiving_ = false;  // the outbox holds data from the source
  std::size_t batch_hint_ = 0;   // size of the last batch published
  std::optional<Ending> ending_;
  SourceState shown_ = SourceState::Opening;
  TimePoint deadline_ = TimePoint::max();
  std::optional<AgentError> error_;
};

}  // namespace vireo::source
