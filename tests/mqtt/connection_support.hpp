#pragma once

// Peers and probes for the MQTT connection task's tests (the PKI and the
// mosquitto broker come from tests/support): a scripted TLS broker that refuses every CONNECT,
// a listener that never answers, a recording LED driver and a runner that
// cancels the task the way the supervisor does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "leds/led.hpp"
#include "support/files.hpp"
#include "support/mosquitto.hpp"
#include "support/pki.hpp"
#include "support/ports.hpp"
#include "support/recording_leds.hpp"

namespace vireo::test {

namespace fs = std::filesystem;

// Answers every CONNECT over TLS with a CONNACK carrying `reason`, then
// closes. Runs on a thread of its own.
class RefusingBroker {
 public:
  RefusingBroker(const Pki& pki, std::uint8_t reason)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        reason_(reason) {
    tls_.use_certificate_chain_file(pki.server_cert);
    tls_.use_private_key_file(pki.server_key, asio::ssl::context::pem);
    tls_.load_verify_file(pki.ca);
    tls_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  RefusingBroker(const RefusingBroker&) = delete;
  RefusingBroker& operator=(const RefusingBroker&) = delete;
  ~RefusingBroker() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // CONNECT packets received.
  int connects() const { return connects_.load(); }

 private:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, refuse(std::make_shared<Stream>(std::move(socket), tls_)),
                     asio::detached);
    }
  }

  Task<void> refuse(std::shared_ptr<Stream> stream) {
    auto [hs] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (hs) co_return;
    // Fixed header, then the remaining length as a variable byte integer.
    std::array<std::uint8_t, 1> byte{};
    auto [e1, n1] = co_await asio::async_read(*stream, asio::buffer(byte), use_nothrow);
    if (e1 || (byte[0] >> 4) != 1) co_return;
    std::size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      auto [e, n] = co_await asio::async_read(*stream, asio::buffer(byte), use_nothrow);
      if (e) co_return;
      length |= static_cast<std::size_t>(byte[0] & 0x7f) << shift;
      if (!(byte[0] & 0x80)) break;
    }
    std::vector<std::uint8_t> body(length);
    auto [e2, n2] = co_await asio::async_read(*stream, asio::buffer(body), use_nothrow);
    if (e2) co_return;
    ++connects_;
    // CONNACK: no session, the reason code, no properties.
    const std::array<std::uint8_t, 5> connack{0x20, 0x03, 0x00, reason_, 0x00};
    co_await asio::async_write(*stream, asio::buffer(connack), use_nothrow);
    co_await stream->async_shutdown(use_nothrow);
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint8_t reason_;
  std::atomic<int> connects_{0};
  std::thread thread_;
};

// Takes connections into its backlog and never answers: a connection
// attempt hangs until its time limit.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

// Runs a task as the supervisor does: spawned with a cancellation slot,
// cancelled with a terminal cancellation.
class TaskRunner {
 public:
  TaskRunner(asio::io_context& io, Task<Status> task) : io_(io) {
    auto done = [this](std::exception_ptr e, Status s) {
      error_ = e;
      result_.emplace(std::move(s));
    };
    asio::co_spawn(io_, std::move(task),
                   asio::bind_cancellation_slot(cancel_.slot(), std::move(done)));
  }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner() {
    if (!finished()) stop(std::chrono::seconds(10));
    // The io_context goes next: no pool thread may still hold work on it.
    wait_for_offloads(std::chrono::seconds(10));
  }

  bool finished() const { return result_.has_value() || error_ != nullptr; }
  const std::optional<Status>& result() const { return result_; }

  // Runs the io_context until pred() holds; false at the limit.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io_.run_one_for(std::chrono::milliseconds(20));
      if (io_.stopped()) io_.restart();
    }
    return true;
  }

  bool run_to_end(std::chrono::milliseconds limit) {
    return run_until([this] { return finished(); }, limit);
  }

  // Cancels the task; true when it ended within the limit.
  bool stop(std::chrono::milliseconds limit) {
    cancel_.emit(asio::cancellation_type::terminal);
    return run_to_end(limit);
  }

 private:
  asio::io_context& io_;
  asio::cancellation_signal cancel_;
  std::optional<Status> result_;
  std::exception_ptr error_;
};

}  // namespace vireo::test
