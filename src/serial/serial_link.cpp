#include "serial/serial_link.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <variant>
#include <vector>

#include "lib/log.hpp"
#include "serial/line_decoder.hpp"
#include "serial/serial_port.hpp"

namespace vireo {

namespace {

constexpr std::string_view kTarget = "vireo::serial";
using Clock = std::chrono::steady_clock;

const std::vector<std::uint32_t> kDefaultRates{115200, 57600, 38400, 19200, 9600, 4800};

// A limit too far away to add to the clock means no limit.
Clock::time_point deadline_after(std::uint64_t seconds) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

Task<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

AgentError cancelled_error() {
  return AgentError::general("serial link cancelled");
}

enum class Stop { DecodeError, Closed, Timeout, PublishFailed, Cancelled };

struct ReadEnd {
  Stop why;
  std::string text;
};
struct Line {
  std::string text;
};
struct Injected {
  std::string text;
};
using Event = std::variant<Line, Injected, ReadEnd>;

Event from_decoded(serial::DecodedLine decoded) {
  if (auto* err = std::get_if<serial::LineError>(&decoded)) {
    return ReadEnd{Stop::DecodeError, std::move(err->text)};
  }
  return Line{std::get<std::string>(std::move(decoded))};
}

// Awaited results are bound to a local before they are tested: g++ 12
// miscompiles co_await inside a condition whose branch co_returns.
class SerialLink {
 public:
  SerialLink(Executor ex, const Serial& cfg, mqtt::ClientHandle client, std::string topic,
             SharedLeds leds, Receiver<std::string> inject)
      : ex_(ex),
        path_(cfg.tty_path.value_or("/dev/ttyS1")),
        fixed_rate_(cfg.baud_rate),
        rates_(cfg.baud_rate_list.value_or(kDefaultRates)),
        read_timeout_s_(cfg.read_timeout_s.value_or(15)),
        retry_delay_s_(cfg.retry_delay_s.value_or(1)),
        client_(client.with_origin(kTarget)),
        topic_(std::move(topic)),
        leds_(std::move(leds)),
        inject_(std::move(inject)) {
    // A queue nobody sends on stands in for a closed inject queue, so every
    // wait has the same shape.
    auto [tx, rx] = make_channel<std::string>(ex, 1);
    idle_tx_ = std::move(tx);
    idle_rx_ = std::move(rx);
  }

  Task<Status> run() {
    co_await leds_->update_led(LedType::DataSource, LedState::BlinkingGreen);
    for (;;) {
      const auto rate = co_await next_rate();
      if (!rate) co_return cancelled_error();
      LOG_DEBUG(kTarget, "Trying to connect to {} at baud rate {}", path_, *rate);
      auto port = serial::open_serial_port(ex_, path_, *rate);
      if (!port) {
        LOG_WARN(kTarget, "Failed to open port at baud rate {}: {}. Retrying in {}s", *rate,
                 port.error().message(), retry_delay_s_);
        const bool slept = co_await pause();
        if (!slept) co_return cancelled_error();
        continue;
      }
      if (!serial::clear_exclusive(*port)) {
        LOG_WARN(kTarget, "Failed to set exclusive access to false.");
      }

      ReadEnd end = co_await read_session(*port);
      switch (end.why) {
        case Stop::PublishFailed:
          co_return AgentError::mqtt(std::move(end.text));
        case Stop::Cancelled:
          co_return cancelled_error();
        case Stop::DecodeError:
          LOG_WARN(kTarget, "Error reading line: {}. Reconnecting...", end.text);
          break;
        case Stop::Closed:
          LOG_WARN(kTarget, "Serial connection closed. Reconnecting...");
          break;
        case Stop::Timeout:
          LOG_WARN(kTarget, "Read timeout. Reconnecting...");
          break;
      }
      co_await leds_->update_led(LedType::DataSource, LedState::BlinkingRed);
      const bool slept = co_await pause();
      if (!slept) co_return cancelled_error();
      co_await leds_->update_led(LedType::DataSource, LedState::BlinkingGreen);
    }
  }

 private:
  // The fixed rate, or the next one of the list; the cursor survives
  // reconnections so a silent or garbled rate is left behind.
  Task<std::optional<std::uint32_t>> next_rate() {
    if (fixed_rate_) co_return *fixed_rate_;
    while (cursor_ >= rates_.size()) {
      cursor_ = 0;
      const bool slept = co_await pause();
      if (!slept) co_return std::nullopt;
    }
    co_return rates_[cursor_++];
  }

  Task<bool> pause() {
    asio::steady_timer timer(ex_, deadline_after(retry_delay_s_));
    auto [ec] = co_await timer.async_wait(use_nothrow);
    co_return !ec;
  }

  Task<ReadEnd> read_session(asio::serial_port& port) {
    serial::LineDecoder decoder;
    std::optional<error_code> device_end;
    asio::steady_timer timer(ex_);
    for (;;) {
      timer.expires_at(deadline_after(read_timeout_s_));
      Event event = co_await next_event(port, decoder, device_end, timer);
      if (auto* end = std::get_if<ReadEnd>(&event)) co_return std::move(*end);

      std::string payload;
      if (auto* line = std::get_if<Line>(&event)) {
        LOG_DEBUG(kTarget, "{}", line->text);
        co_await leds_->update_led(LedType::DataSource, LedState::SolidGreen);
        payload = std::move(line->text);
      } else {
        payload = std::move(std::get<Injected>(event).text);
        LOG_DEBUG(kTarget, "📥 Injected Serial Message: {}", payload);
      }
      auto published =
          co_await client_.publish(topic_, mqtt::QoS::AtLeastOnce, false, std::move(payload));
      if (!published) {
        // One line the broker cannot take is lost alone; the rest flows.
        if (published.error().kind == mqtt::ClientError::Kind::TooLarge) {
          LOG_ERROR(kTarget, "Dropping a publication: {}", published.error().text);
          continue;
        }
        const bool stopped = co_await cancelled();
        if (stopped) co_return ReadEnd{Stop::Cancelled, {}};
        co_return ReadEnd{Stop::PublishFailed, std::move(published.error().text)};
      }
    }
  }

  // One pass: a line, an injected text or the end of this connection, all
  // within the time limit set on timer.
  Task<Event> next_event(asio::serial_port& port, serial::LineDecoder& decoder,
                         std::optional<error_code>& device_end, asio::steady_timer& timer) {
    namespace ex = asio::experimental;
    for (;;) {
      if (auto decoded = decoder.next_line()) co_return from_decoded(std::move(*decoded));
      if (device_end) {
        // A hung-up port reports eof on every read: never read it again.
        if (*device_end != asio::error::eof) {
          co_return ReadEnd{Stop::DecodeError, os_error_text(std::error_code(*device_end))};
        }
        if (auto last = decoder.finish()) co_return from_decoded(std::move(*last));
        co_return ReadEnd{Stop::Closed, {}};
      }

      auto& source = inject_.ended() ? idle_rx_.channel() : inject_.channel();
      auto [order, read_ec, n, wait_ec, timer_ec] =
          co_await ex::make_parallel_group(
              port.async_read_some(asio::buffer(scratch_), asio::deferred),
              source.async_wait_ready(asio::deferred), timer.async_wait(asio::deferred))
              .async_wait(ex::wait_for_one(), asio::use_awaitable);

      // Bytes read count even when another branch won.
      if (n > 0) decoder.feed(std::string_view(scratch_.data(), n));
      if (read_ec && read_ec != asio::error::operation_aborted) device_end = read_ec;
      const bool stopped = co_await cancelled();
      if (stopped) co_return ReadEnd{Stop::Cancelled, {}};

      if (order[0] == 1 && !wait_ec) {
        if (auto text = inject_.try_receive()) co_return Injected{std::move(*text)};
      } else if (order[0] == 2 && !timer_ec && !decoder.has_line() && !device_end) {
        take_available(port, decoder, device_end);
        if (!decoder.has_line() && !device_end) co_return ReadEnd{Stop::Timeout, {}};
      }
    }
  }

  // A line the device delivered before the limit ran out is still taken
  // (a limit of 0 relies on this).
  void take_available(asio::serial_port& port, serial::LineDecoder& decoder,
                      std::optional<error_code>& device_end) {
    while (!decoder.has_line()) {
      const std::size_t avail = serial::bytes_available(port);
      if (avail == 0) return;
      error_code ec;
      const std::size_t n =
          port.read_some(asio::buffer(scratch_.data(), std::min(avail, scratch_.size())), ec);
      if (ec) {
        device_end = ec;
        return;
      }
      decoder.feed(std::string_view(scratch_.data(), n));
    }
  }

  Executor ex_;
  std::string path_;
  std::optional<std::uint32_t> fixed_rate_;
  std::vector<std::uint32_t> rates_;
  std::size_t cursor_ = 0;
  std::uint64_t read_timeout_s_;
  std::uint64_t retry_delay_s_;
  mqtt::ClientHandle client_;
  std::string topic_;
  SharedLeds leds_;
  Receiver<std::string> inject_;
  Sender<std::string> idle_tx_;
  Receiver<std::string> idle_rx_;
  std::array<char, 8192> scratch_{};
};

}  // namespace

Task<Status> run_serial_link(Serial serial, mqtt::ClientHandle client, std::string data_topic,
                             SharedLeds leds, Receiver<std::string> serial_inject) {
  // Kept out of the constructor call: g++ 12 mishandles co_await in it.
  const Executor ex = co_await asio::this_coro::executor;
  SerialLink link(ex, serial, std::move(client), std::move(data_topic), std::move(leds),
                  std::move(serial_inject));
  try {
    co_return co_await link.run();
  } catch (const boost::system::system_error&) {
    // A wait started after cancellation throws; the task simply ends.
  }
  co_return cancelled_error();
}

}  // namespace vireo
