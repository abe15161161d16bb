/*
 * Connects a serial device to the shared source driver. run_serial_link builds a SerialLink and a
 * checked topic, then awaits source::drive, which calls open() for each connection and reads the
 * descriptor it gets; Lines cuts the bytes into payloads. Without a fixed rate, each open() takes
 * the next one from a cursor that outlives connections, so a new attempt also tries a new rate.
 */
#include "serial/serial_link.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

#include "base/log.hpp"
#include "serial/line_decoder.hpp"
#include "serial/serial_port.hpp"
#include "source/driver.hpp"

namespace vireo {

namespace {

constexpr std::string_view kTarget = "vireo::serial";

const std::vector<std::uint32_t> kDefaultRates{115200, 57600, 38400, 19200, 9600, 4800};

const source::Endings kEndings{
    .target = kTarget,
    .injected_level = log::Level::Debug,
    .injected = "📥 Injected Serial Message: {}",
    .closed = {"Serial connection closed. Reconnecting...", SourceState::Lost},
    .timed_out = {"Read timeout. Reconnecting...", SourceState::Lost},
    .bad_data = {"Error reading line: {}. Reconnecting...", SourceState::Lost},
    .read_failed = {"Error reading line: {}. Reconnecting...", SourceState::Lost},
    .cancelled = "serial link cancelled",
};

// Lines, each one payload; the first undecodable one ends the connection.
class Lines final : public source::Framing {
 public:
  // A new decoder drops whatever the old one still held, such as half a line.
  void reset() override { decoder_ = serial::LineDecoder(); }
  void feed(std::string_view bytes) override { decoder_.feed(bytes); }
  std::optional<std::string> take_all(std::vector<std::string>& out) override {
    while (auto line = decoder_.next_line()) {
      // A failed add moves nothing out of `line`, so the error can still be read here; lines
      // decoded before it stay in `out`.
      if (!add(std::move(*line), out)) return std::get<serial::LineError>(*line).text;
    }
    return std::nullopt;
  }
  std::optional<std::string> rest(std::vector<std::string>& out) override {
    auto last = decoder_.finish();
    // Nothing left over and a last text added both return nullopt; only `out` tells them apart.
    if (!last || add(std::move(*last), out)) return std::nullopt;
    return std::get<serial::LineError>(*last).text;
  }

 private:
  // False, leaving the error in `line`, when it is no text.
  static bool add(serial::DecodedLine&& line, std::vector<std::string>& out) {
    auto* text = std::get_if<std::string>(&line);
    if (!text) return false;
    out.push_back(std::move(*text));
    return true;
  }

  serial::LineDecoder decoder_;
};

// A serial device: the rate cursor and the port's settings.
class SerialLink final : public source::Link {
 public:
  SerialLink(Executor ex, const Serial& cfg)
      : ex_(std::move(ex)),
        path_(cfg.tty_path.value_or("/dev/ttyS1")),
        fixed_rate_(cfg.baud_rate),
        rates_(cfg.baud_rate_list.value_or(kDefaultRates)),
        retry_delay_s_(cfg.retry_delay_s.value_or(1)) {}

  Task<Result<asio::posix::stream_descriptor, source::Ending>> open() override {
    const auto rate = co_await next_rate();
    // The driver checks for cancellation before it looks at this result, so the empty text is
    // never shown.
    if (!rate) co_return source::Ending{};  // cancelled: the driver ends
    LOG_DEBUG(kTarget, "Trying to connect to {} at baud rate {}", path_, *rate);
    auto port = serial::open_serial_port(ex_, path_, *rate);
    if (!port) {
      // A failed open leaves the LED as it is.
      co_return source::Ending{
          fmt::format("Failed to open port at baud rate {}: {}. Retrying in {}s", *rate,
                      port.error().message(), retry_delay_s_),
          std::nullopt};
    }
    if (!serial::clear_exclusive(*port)) {
      LOG_WARN(kTarget, "Failed to set exclusive access to false.");
    }
    co_return std::move(*port);
  }

  source::Framing& framing() override { return lines_; }
  const source::Endings& endings() const override { return kEndings; }
  // The driver sizes its buffer by this: a read of all 8192 bytes makes it read on, a shorter one
  // makes it wait.
  std::size_t read_size() const override { return 8192; }

 private:
  // The fixed rate, or the next one of the list; the cursor survives
  // reconnections so a silent or garbled rate is left behind.
  Task<std::optional<std::uint32_t>> next_rate() {
    if (fixed_rate_) co_return *fixed_rate_;
    // With the six default rates, the seventh call finds the cursor at 6, sets it to 0, pauses and
    // returns 115200 again. An empty list never reaches the indexing below: the loop keeps pausing
    // until cancelled.
    while (cursor_ >= rates_.size()) {
      cursor_ = 0;
      const bool slept = co_await source::pause(retry_delay_s_);
      if (!slept) co_return std::nullopt;
    }
    co_return rates_[cursor_++];
  }

  Executor ex_;
  std::string path_;
  std::optional<std::uint32_t> fixed_rate_;
  std::vector<std::uint32_t> rates_;
  std::size_t cursor_ = 0;
  std::uint64_t retry_delay_s_;
  Lines lines_;
};

}  // namespace

Task<Status> run_serial_link(Serial serial, mqtt::ClientHandle client, std::string data_topic,
                             SharedLeds leds, Receiver<std::string> serial_inject) {
  const Executor ex = co_await asio::this_coro::executor;
  SerialLink link(ex, serial);
  // The retry default of 1 repeats the one in SerialLink, whose failure message names the delay;
  // change both together.
  const source::Timing timing{serial.read_timeout_s.value_or(15), serial.retry_delay_s.value_or(1)};
  auto topic = mqtt::Topic::make(std::move(data_topic));
  if (!topic) co_return AgentError::mqtt(std::move(topic.error().text));
  source::Sink sink{std::move(client), std::move(topic).value()};
  co_return co_await source::drive(link, std::move(sink), std::move(leds), std::move(serial_inject),
                                   timing);
}

}  // namespace vireo
