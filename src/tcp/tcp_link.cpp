#include "tcp/tcp_link.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>

#include "base/log.hpp"
#include "source/runner.hpp"
#include "tcp/chunk_text.hpp"
#include "tcp/connect.hpp"

namespace vireo {

namespace {

constexpr std::string_view kTarget = "vireo::tcp";

// A TCP peer: every read is one payload, its bytes made printable.
class TcpSource final : public source::Adapter {
 public:
  explicit TcpSource(const Tcp& cfg)
      : host_(cfg.addr), port_(cfg.port), address_(fmt::format("{}:{}", cfg.addr, cfg.port)) {}

  std::string_view target() const override { return kTarget; }
  AgentError cancelled_error() const override { return AgentError::general("TCP link cancelled"); }

  Task<Result<void, source::Ending>> open() override {
    socket_.reset();
    chunk_.reset();
    auto socket = co_await tcp::connect_to(host_, port_);
    if (!socket) {
      co_return source::Ending{
          fmt::format("Failed to connect to {}: {}. Retrying...", address_, socket.error()),
          SourceState::Unreachable};
    }
    socket_.emplace(std::move(*socket));
    co_return Result<void, source::Ending>{};
  }

  void async_read_some(source::ReadHandler handler) override {
    socket_->async_read_some(asio::buffer(buffer_), std::move(handler));
  }
  void feed(std::size_t bytes) override {
    chunk_ = tcp::printable_text(std::string_view(buffer_.data(), bytes));
  }
  std::optional<source::Piece> next() override {
    if (!chunk_) return std::nullopt;
    return std::exchange(chunk_, std::nullopt);
  }
  bool has_next() const override { return chunk_.has_value(); }

  std::optional<source::Piece> rest() override { return std::nullopt; }
  source::Ending closed() const override {
    return {"Connection closed by peer. Reconnecting...", std::nullopt};
  }
  source::Ending read_failed(const error_code& ec) const override {
    return {fmt::format("TCP read error: {}. Reconnecting...", os_error_text(std::error_code(ec))),
            SourceState::ReadTrouble};
  }
  source::Ending timed_out() const override {
    return {"TCP read timeout. Reconnecting...", SourceState::ReadTrouble};
  }

  void log_injected(const std::string& text) const override {
    LOG_INFO(kTarget, "📥 Injected TCP Message: {}", text);
  }

 private:
  std::string host_;
  std::uint16_t port_;
  std::string address_;
  std::optional<asio::ip::tcp::socket> socket_;
  std::optional<std::string> chunk_;
  std::array<char, 1024> buffer_{};
};

}  // namespace

Task<Status> run_tcp_link(Tcp tcp, mqtt::ClientHandle client, std::string data_topic,
                          SharedLeds leds, Receiver<std::string> tcp_inject) {
  TcpSource adapter(tcp);
  const source::Timing timing{tcp.read_timeout_s.value_or(10), tcp.retry_delay_s.value_or(5)};
  auto topic = mqtt::Topic::make(std::move(data_topic));
  if (!topic) co_return AgentError::mqtt(std::move(topic.error().text));
  source::Sink sink{std::move(client), std::move(topic).value()};
  co_return co_await source::run(adapter, std::move(sink), source::show_on(std::move(leds)),
                                 std::move(tcp_inject), timing);
}

}  // namespace vireo
