#include "tcp/tcp_link.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>

#include "lib/log.hpp"
#include "tcp/chunk_text.hpp"
#include "tcp/connect.hpp"
#include "tcp/race_steps.hpp"

namespace vireo {

namespace {

constexpr std::string_view kTarget = "vireo::tcp";
using Clock = std::chrono::steady_clock;
using Socket = asio::ip::tcp::socket;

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
  return AgentError::general("TCP link cancelled");
}

enum class Stop { Closed, ReadError, Timeout, PublishFailed, Cancelled };

struct ReadEnd {
  Stop why;
  std::string text;
};

// Awaited results are bound to a local before they are tested: g++ 12
// miscompiles co_await inside a condition whose branch co_returns.
class TcpLink {
 public:
  TcpLink(Executor ex, const Tcp& cfg, mqtt::ClientHandle client, std::string topic,
          SharedLeds leds, Receiver<std::string> inject)
      : ex_(ex),
        host_(cfg.addr),
        port_(cfg.port),
        address_(fmt::format("{}:{}", cfg.addr, cfg.port)),
        read_timeout_s_(cfg.read_timeout_s.value_or(10)),
        retry_delay_s_(cfg.retry_delay_s.value_or(5)),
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
      auto socket = co_await tcp::connect_to(host_, port_);
      if (!socket) {
        const bool stopped = co_await cancelled();
        if (stopped) co_return cancelled_error();
        LOG_WARN(kTarget, "Failed to connect to {}: {}. Retrying...", address_, socket.error());
        co_await leds_->update_led(LedType::DataSource, LedState::BlinkingRed);
        const bool slept = co_await pause();
        if (!slept) co_return cancelled_error();
        co_await leds_->update_led(LedType::DataSource, LedState::BlinkingGreen);
        continue;
      }

      ReadEnd end = co_await read_session(*socket);
      switch (end.why) {
        case Stop::PublishFailed:
          co_return AgentError::mqtt(std::move(end.text));
        case Stop::Cancelled:
          co_return cancelled_error();
        case Stop::Closed:
          LOG_WARN(kTarget, "Connection closed by peer. Reconnecting...");
          break;
        case Stop::ReadError:
          LOG_WARN(kTarget, "TCP read error: {}. Reconnecting...", end.text);
          co_await leds_->update_led(LedType::Network, LedState::BlinkingRed);
          break;
        case Stop::Timeout:
          LOG_WARN(kTarget, "TCP read timeout. Reconnecting...");
          co_await leds_->update_led(LedType::Network, LedState::BlinkingRed);
          break;
      }
      const bool slept = co_await pause();
      if (!slept) co_return cancelled_error();
      co_await leds_->update_led(LedType::DataSource, LedState::BlinkingGreen);
    }
  }

 private:
  Task<bool> pause() {
    asio::steady_timer timer(ex_, deadline_after(retry_delay_s_));
    auto [ec] = co_await timer.async_wait(use_nothrow);
    co_return !ec;
  }

  Task<ReadEnd> read_session(Socket& socket) {
    namespace ex = asio::experimental;
    asio::steady_timer timer(ex_);
    for (;;) {
      timer.expires_at(deadline_after(read_timeout_s_));
      auto& source = inject_.ended() ? idle_rx_.channel() : inject_.channel();
      auto [order, read_ec, n, wait_ec, timer_ec] =
          co_await ex::make_parallel_group(
              socket.async_read_some(asio::buffer(buffer_), asio::deferred),
              source.async_wait_ready(asio::deferred), timer.async_wait(asio::deferred))
              .async_wait(ex::wait_for_one(), asio::use_awaitable);
      const bool stopped = co_await cancelled();
      if (stopped) co_return ReadEnd{Stop::Cancelled, {}};

      for (const tcp::Step step : tcp::race_steps(order, read_ec, n, wait_ec, timer_ec)) {
        switch (step) {
          case tcp::Step::Chunk: {
            std::string text = tcp::printable_text(std::string_view(buffer_.data(), n));
            LOG_DEBUG(kTarget, "{}", text);
            co_await leds_->update_led(LedType::DataSource, LedState::SolidGreen);
            auto end = co_await publish(std::move(text));
            if (end) co_return std::move(*end);
            break;
          }
          case tcp::Step::Inject: {
            auto text = inject_.try_receive();
            if (!text) break;  // the queue has ended
            LOG_INFO(kTarget, "📥 Injected TCP Message: {}", *text);
            auto end = co_await publish(std::move(*text));
            if (end) co_return std::move(*end);
            break;
          }
          case tcp::Step::PeerClosed:
            co_return ReadEnd{Stop::Closed, {}};
          case tcp::Step::ReadFailed:
            co_return ReadEnd{Stop::ReadError, os_error_text(std::error_code(read_ec))};
          case tcp::Step::TimedOut:
            co_return ReadEnd{Stop::Timeout, {}};
        }
      }
    }
  }

  Task<std::optional<ReadEnd>> publish(std::string payload) {
    auto published =
        co_await client_.publish(topic_, mqtt::QoS::AtLeastOnce, false, std::move(payload));
    if (published) co_return std::nullopt;
    // One chunk the broker cannot take is lost alone; the rest flows.
    if (published.error().kind == mqtt::ClientError::Kind::TooLarge) {
      LOG_ERROR(kTarget, "Dropping a publication: {}", published.error().text);
      co_return std::nullopt;
    }
    const bool stopped = co_await cancelled();
    if (stopped) co_return ReadEnd{Stop::Cancelled, {}};
    co_return ReadEnd{Stop::PublishFailed, std::move(published.error().text)};
  }

  Executor ex_;
  std::string host_;
  std::uint16_t port_;
  std::string address_;
  std::uint64_t read_timeout_s_;
  std::uint64_t retry_delay_s_;
  mqtt::ClientHandle client_;
  std::string topic_;
  SharedLeds leds_;
  Receiver<std::string> inject_;
  Sender<std::string> idle_tx_;
  Receiver<std::string> idle_rx_;
  std::array<char, 1024> buffer_{};
};

}  // namespace

Task<Status> run_tcp_link(Tcp tcp, mqtt::ClientHandle client, std::string data_topic,
                          SharedLeds leds, Receiver<std::string> tcp_inject) {
  // Kept out of the constructor call: g++ 12 mishandles co_await in it.
  const Executor ex = co_await asio::this_coro::executor;
  TcpLink link(ex, tcp, std::move(client), std::move(data_topic), std::move(leds),
               std::move(tcp_inject));
  try {
    co_return co_await link.run();
  } catch (const boost::system::system_error&) {
    // A wait started after cancellation throws; the task simply ends.
  }
  co_return cancelled_error();
}

}  // namespace vireo
