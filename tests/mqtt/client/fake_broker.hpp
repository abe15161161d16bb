#pragma once

// A scripted TLS "broker" for what a real one will not do on request:
// refusals, oversized or malformed packets, silence. Scripts are coroutines
// on the test's io_context that accept clients and exchange raw packets.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <exception>
#include <memory>
#include <optional>

#include "base/async.hpp"
#include "mqtt/client/codec.hpp"
#include "test_env.hpp"

namespace vireo::mqtt::test_env {

class Peer {
 public:
  explicit Peer(asio::ssl::stream<asio::ip::tcp::socket> stream) : stream_(std::move(stream)) {}

  std::optional<Connect> connect;  // set by FakeBroker::accept_connect

  // The next packet; nullopt when the client closed the connection.
  Task<std::optional<Packet>> read() {
    for (;;) {
      auto frame = framer_.next();
      if (!frame) co_return std::nullopt;
      if (frame->has_value()) {
        auto p = decode((*frame)->first_byte, (*frame)->body);
        if (!p) co_return std::nullopt;
        co_return std::move(*p);
      }
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf_), use_nothrow);
      if (ec) co_return std::nullopt;
      framer_.feed(std::span<const std::uint8_t>(buf_.data(), n));
    }
  }

  Task<bool> send_raw(Bytes bytes) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), use_nothrow);
    co_return !ec;
  }

  Task<bool> send(Packet packet) { co_return co_await send_raw(encode(packet).value()); }

  void close() {
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  Framer framer_{1u << 24};
  std::array<std::uint8_t, 4096> buf_{};
};

class FakeBroker {
 public:
  FakeBroker(asio::io_context& io, const Pki& pki)
      : io_(io), tls_(asio::ssl::context::tls_server), acceptor_(io) {
    tls_.use_certificate_chain_file(pki.server_cert);
    tls_.use_private_key_file(pki.server_key, asio::ssl::context::pem);
    tls_.load_verify_file(pki.ca);
    tls_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

  // The next client, after its TLS handshake.
  Task<std::shared_ptr<Peer>> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow);
      if (ec) co_return nullptr;
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
      if (hec) continue;
      ++accepted_;
      co_return std::make_shared<Peer>(std::move(stream));
    }
  }

  // Accepts and answers CONNECT with CONNACK (of the given reason and
  // properties); the peer keeps the CONNECT it got.
  Task<std::shared_ptr<Peer>> accept_connect(ConnAck connack = {}) {
    auto peer = co_await accept();
    if (!peer) co_return peer;
    auto first = co_await peer->read();
    if (first && std::holds_alternative<Connect>(*first)) peer->connect = std::get<Connect>(*first);
    co_await peer->send(Packet(std::move(connack)));
    co_return peer;
  }

  // Runs a script in the background; failed() reports an escaped exception.
  template <class Script>
  void run(Script script) {
    auto on_done = [state = state_](std::exception_ptr e) {
      if (e) state->failed = true;
      state->done = true;
    };
    asio::co_spawn(io_, std::move(script), std::move(on_done));
  }
  bool script_done() const { return state_->done; }
  bool script_failed() const { return state_->failed; }

 private:
  struct State {
    bool done = false;
    bool failed = false;
  };
  asio::io_context& io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  int accepted_ = 0;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vireo::mqtt::test_env
