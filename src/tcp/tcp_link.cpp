/*
 * Supplies what the shared source driver needs to run a TCP connection: how to open it, how to cut
 * its bytes into payloads, and what to report when it ends. run_tcp_link builds the link, the
 * timing and the sink, then hands control to source::drive. TcpLink::open turns the connected
 * socket into a plain descriptor, and Chunks makes one payload of each read.
 */
#include "tcp/tcp_link.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "source/driver.hpp"
#include "tcp/chunk_text.hpp"
#include "tcp/connect.hpp"

namespace vireo {

namespace {

constexpr std::string_view kTarget = "vireo::tcp";

const source::Endings kEndings{
    .target = kTarget,
    .injected_level = log::Level::Info,
    .injected = "📥 Injected TCP Message: {}",
    .closed = {"Connection closed by peer. Reconnecting...", std::nullopt},
    .timed_out = {"TCP read timeout. Reconnecting...", SourceState::ReadTrouble},
    // Every byte makes a character: no chunk is refused.
    .bad_data = {"{}", std::nullopt},
    .read_failed = {"TCP read error: {}. Reconnecting...", SourceState::ReadTrouble},
    .cancelled = "TCP link cancelled",
};

// Every read is one payload, its bytes made printable.
class Chunks final : public source::Framing {
 public:
  void reset() override { chunk_.reset(); }
  // Replaces whatever chunk is held, so take_all must run between two feeds or the earlier bytes
  // are lost.
  void feed(std::string_view bytes) override { chunk_ = tcp::printable_text(bytes); }
  std::optional<std::string> take_all(std::vector<std::string>& out) override {
    // The exchange leaves chunk_ empty, so a second call adds nothing; a plain move would leave it
    // set, holding a moved-from string.
    if (chunk_) out.push_back(std::move(*std::exchange(chunk_, std::nullopt)));
    return std::nullopt;
  }
  // No partial payload is ever carried between reads, so nothing is left over to hand out.
  std::optional<std::string> rest(std::vector<std::string>&) override { return std::nullopt; }

 private:
  std::optional<std::string> chunk_;
};

// A TCP peer, resolved anew at each connection.
class TcpLink final : public source::Link {
 public:
  explicit TcpLink(const Tcp& cfg)
      : host_(cfg.addr), port_(cfg.port), address_(fmt::format("{}:{}", cfg.addr, cfg.port)) {}

  Task<Result<asio::posix::stream_descriptor, source::Ending>> open() override {
    auto socket = co_await tcp::connect_to(host_, port_);
    if (!socket) co_return failed(socket.error());
    // The driver reads every device as a descriptor.
    const Executor ex = socket->get_executor();
    error_code ec;
    // release gives up the descriptor without closing it, so it has one owner at a time. From the
    // next step on peer owns it and closes it on the failure path below.
    const int fd = socket->release(ec);
    if (ec) co_return failed(os_error_text(std::error_code(ec)));
    asio::posix::stream_descriptor peer(ex, fd);
    // Said, not assumed from how the connect was made: the driver's own
    // reads must never wait.
    peer.non_blocking(true, ec);
    if (ec) co_return failed(os_error_text(std::error_code(ec)));
    co_return std::move(peer);
  }

  source::Framing& framing() override { return chunks_; }
  const source::Endings& endings() const override { return kEndings; }
  // A chunk never exceeds 1024 bytes of payload.
  std::size_t read_size() const override { return 1024; }

 private:
  source::Ending failed(const std::string& why) const {
    return {fmt::format("Failed to connect to {}: {}. Retrying...", address_, why),
            SourceState::Unreachable};
  }

  std::string host_;
  std::uint16_t port_;
  std::string address_;
  Chunks chunks_;
};

}  // namespace

Task<Status> run_tcp_link(Tcp tcp, mqtt::ClientHandle client, std::string data_topic,
                          SharedLeds leds, Receiver<std::string> tcp_inject) {
  // The driver gets link by reference; it lives in this coroutine's frame, which lasts until the
  // co_await on drive is done.
  TcpLink link(tcp);
  // Unset options fall back to a read timeout of 10 s and a retry delay of 5 s.
  const source::Timing timing{tcp.read_timeout_s.value_or(10), tcp.retry_delay_s.value_or(5)};
  auto topic = mqtt::Topic::make(std::move(data_topic));
  // A topic that is refused ends the task here, before any connection is tried.
  if (!topic) co_return AgentError::mqtt(std::move(topic.error().text));
  source::Sink sink{std::move(client), std::move(topic).value()};
  co_return co_await source::drive(link, std::move(sink), std::move(leds), std::move(tcp_inject),
                                   timing);
}

}  // namespace vireo
