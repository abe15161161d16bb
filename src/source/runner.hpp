#pragma once

// The data-source runner: one loop that opens a source, races its reads
// against injected texts and a time limit, publishes what arrives and
// starts over after a pause when the connection ends. The serial device and
// the TCP peer are adapters to it.

#include <boost/asio/any_completion_handler.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/async.hpp"
#include "base/result.hpp"
#include "leds/source_state.hpp"
#include "mqtt/client/client.hpp"

namespace vireo::source {

// Why a connection ended or could not be made: logged as a warning, then
// shown (when set) before the pause.
struct Ending {
  std::string text;
  std::optional<SourceState> shows;
};

// What the bytes read so far make: a payload, or the end of the connection.
using Piece = std::variant<std::string, Ending>;

using ReadHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// One kind of source. The runner calls it from one coroutine at a time;
// at most one read is in flight.
class Adapter {
 public:
  virtual ~Adapter() = default;

  // Log target of the adapter's records.
  virtual std::string_view target() const = 0;
  // The error a cancelled runner ends with.
  virtual AgentError cancelled_error() const = 0;

  // Closes the previous connection, if any, and makes a new one.
  // Cancellation: fails (the runner then ends).
  virtual Task<Result<void, Ending>> open() = 0;

  // Reads some bytes into the adapter's own buffer. Cancellation: completes
  // with operation_aborted; bytes already read are reported.
  virtual void async_read_some(ReadHandler handler) = 0;
  // Takes the first `bytes` of that buffer.
  virtual void feed(std::size_t bytes) = 0;
  // The next payload or ending made of what was fed, if any.
  virtual std::optional<Piece> next() = 0;
  // Whether next() has something to give.
  virtual bool has_next() const = 0;
  // Every payload next() would give now, appended to `payloads`, up to and
  // with the first ending, which is returned. One call for all the lines
  // of a read; an adapter may do it without a Piece per line.
  virtual std::optional<Ending> take_all(std::vector<std::string>& payloads);
  // Called when the limit ran out with nothing to give: takes data the
  // device already delivered without waiting; true when next() now gives.
  virtual bool take_ready() { return false; }

  // At the end of the stream: what is left, then the ending.
  virtual std::optional<Piece> rest() = 0;
  virtual Ending closed() const = 0;
  // The other ways a connection ends.
  virtual Ending read_failed(const error_code& ec) const = 0;
  virtual Ending timed_out() const = 0;

  // An injected text, just before it is published.
  virtual void log_injected(const std::string& text) const = 0;
};

// Where payloads go: the data topic (checked once, where it is made),
// QoS 1, not retained.
struct Sink {
  mqtt::ClientHandle client;
  mqtt::Topic topic;
};

// Reports what the source is doing (to the LEDs in the product).
struct StateReport {
  // A callable alone shows every state it is given.
  template <class Show>
  requires std::is_invocable_r_v<Task<void>, Show&, SourceState> StateReport(Show show)
      : show(std::move(show)) {}
  StateReport(std::function<Task<void>(SourceState)> show, std::function<bool(SourceState)> shown)
      : show(std::move(show)), shown(std::move(shown)) {}

  std::function<Task<void>(SourceState)> show;
  // When set: true where show(state) would change nothing, so the runner
  // need not wait for it (a check, once per payload).
  std::function<bool(SourceState)> shown;
};
StateReport show_on(SharedLeds leds);

struct Timing {
  std::uint64_t read_timeout_s;
  std::uint64_t retry_delay_s;
};

// Runs the source until a publish fails (MqttError with the client's text).
// A publication too large for the broker is dropped alone. Each payload or
// injection restarts the read time limit. States: Opening at the start and
// after every pause, Receiving before each payload from the source, and
// what an ending shows.
// The adapter must outlive the task.
// Cancellation: ends promptly wherever it waits, with the adapter's
// cancelled error; the connection closes with the adapter.
Task<Status> run(Adapter& adapter, Sink sink, StateReport report, Receiver<std::string> inject,
                 Timing timing);

// Waits this many seconds (a count too large for the clock waits for ever).
// False when cancelled.
Task<bool> pause(std::uint64_t seconds);

}  // namespace vireo::source
