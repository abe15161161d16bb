#include "serial/serial_link.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <vector>

#include "base/log.hpp"
#include "serial/line_decoder.hpp"
#include "serial/serial_port.hpp"
#include "source/runner.hpp"

namespace vireo {

namespace {

constexpr std::string_view kTarget = "vireo::serial";

const std::vector<std::uint32_t> kDefaultRates{115200, 57600, 38400, 19200, 9600, 4800};

source::Ending lost(std::string text) {
  return {std::move(text), SourceState::Lost};
}

source::Ending line_error(std::string_view why) {
  return lost(fmt::format("Error reading line: {}. Reconnecting...", why));
}

source::Piece to_piece(serial::DecodedLine decoded) {
  if (auto* err = std::get_if<serial::LineError>(&decoded)) return line_error(err->text);
  return std::get<std::string>(std::move(decoded));
}

// A serial device: the rate cursor, the port and its line decoder.
class SerialSource final : public source::Adapter {
 public:
  SerialSource(Executor ex, const Serial& cfg)
      : ex_(std::move(ex)),
        path_(cfg.tty_path.value_or("/dev/ttyS1")),
        fixed_rate_(cfg.baud_rate),
        rates_(cfg.baud_rate_list.value_or(kDefaultRates)),
        retry_delay_s_(cfg.retry_delay_s.value_or(1)) {}

  std::string_view target() const override { return kTarget; }
  AgentError cancelled_error() const override {
    return AgentError::general("serial link cancelled");
  }

  Task<Result<void, source::Ending>> open() override {
    port_.reset();
    decoder_ = serial::LineDecoder();
    late_end_.reset();
    const auto rate = co_await next_rate();
    if (!rate) co_return source::Ending{};  // cancelled: the runner ends
    LOG_DEBUG(kTarget, "Trying to connect to {} at baud rate {}", path_, *rate);
    auto port = serial::open_serial_port(ex_, path_, *rate);
    if (!port) {
      // A failed open leaves the LED as it is.
      co_return source::Ending{
          fmt::format("Failed to open port at baud rate {}: {}. Retrying in {}s", *rate,
                      port.error().message(), retry_delay_s_),
          std::nullopt};
    }
    port_.emplace(std::move(*port));
    if (!serial::clear_exclusive(*port_)) {
      LOG_WARN(kTarget, "Failed to set exclusive access to false.");
    }
    co_return Result<void, source::Ending>{};
  }

  void async_read_some(source::ReadHandler handler) override {
    port_->async_read_some(asio::buffer(scratch_), std::move(handler));
  }
  void feed(std::size_t bytes) override { decoder_.feed(std::string_view(scratch_.data(), bytes)); }

  std::optional<source::Piece> next() override {
    if (auto decoded = decoder_.next_line()) return to_piece(std::move(*decoded));
    if (late_end_) return std::exchange(late_end_, std::nullopt);
    return std::nullopt;
  }
  bool has_next() const override { return decoder_.has_line() || late_end_.has_value(); }
  // A burst is many lines per read: each goes straight from the decoder
  // into the batch.
  std::optional<source::Ending> take_all(std::vector<std::string>& payloads) override {
    while (auto decoded = decoder_.next_line()) {
      auto* text = std::get_if<std::string>(&*decoded);
      if (!text) return line_error(std::get<serial::LineError>(*decoded).text);
      payloads.push_back(std::move(*text));
    }
    return std::exchange(late_end_, std::nullopt);
  }

  // A line the device delivered before the limit ran out is still taken
  // (a limit of 0 relies on this).
  bool take_ready() override {
    while (!decoder_.has_line()) {
      const std::size_t avail = serial::bytes_available(*port_);
      if (avail == 0) return false;
      error_code ec;
      const std::size_t n =
          port_->read_some(asio::buffer(scratch_.data(), std::min(avail, scratch_.size())), ec);
      if (ec) {
        late_end_ = ec == asio::error::eof ? closed() : read_failed(ec);
        return true;
      }
      feed(n);
    }
    return true;
  }

  std::optional<source::Piece> rest() override {
    auto last = decoder_.finish();
    if (!last) return std::nullopt;
    return to_piece(std::move(*last));
  }
  source::Ending closed() const override {
    return lost("Serial connection closed. Reconnecting...");
  }
  source::Ending read_failed(const error_code& ec) const override {
    return line_error(os_error_text(std::error_code(ec)));
  }
  source::Ending timed_out() const override { return lost("Read timeout. Reconnecting..."); }

  void log_injected(const std::string& text) const override {
    LOG_DEBUG(kTarget, "📥 Injected Serial Message: {}", text);
  }

 private:
  // The fixed rate, or the next one of the list; the cursor survives
  // reconnections so a silent or garbled rate is left behind.
  Task<std::optional<std::uint32_t>> next_rate() {
    if (fixed_rate_) co_return *fixed_rate_;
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
  std::optional<asio::serial_port> port_;
  serial::LineDecoder decoder_;
  // Set when reading what the device already held failed.
  std::optional<source::Ending> late_end_;
  std::array<char, 8192> scratch_{};
};

}  // namespace

Task<Status> run_serial_link(Serial serial, mqtt::ClientHandle client, std::string data_topic,
                             SharedLeds leds, Receiver<std::string> serial_inject) {
  const Executor ex = co_await asio::this_coro::executor;
  SerialSource adapter(ex, serial);
  const source::Timing timing{serial.read_timeout_s.value_or(15), serial.retry_delay_s.value_or(1)};
  auto topic = mqtt::Topic::make(std::move(data_topic));
  if (!topic) co_return AgentError::mqtt(std::move(topic.error().text));
  source::Sink sink{std::move(client), std::move(topic).value()};
  co_return co_await source::run(adapter, std::move(sink), source::show_on(std::move(leds)),
                                 std::move(serial_inject), timing);
}

}  // namespace vireo
