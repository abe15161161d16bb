#pragma once

// Peers and probes for the MQTT connection task's tests: a throw-away PKI,
// a real mosquitto broker, a scripted TLS broker that refuses every CONNECT,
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

#include "leds/led.hpp"
#include "lib/async.hpp"
#include "lib/process.hpp"
#include "lib/result.hpp"

extern char** environ;

namespace vireo::test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// CA, server certificate (localhost, 127.0.0.1) and client certificate,
// made by the shared Python helper.
struct Pki {
  std::string ca, server_cert, server_key, client_cert, client_key;

  static Pki make(const fs::path& dir) {
    auto ran =
        run_process({"python3", std::string(VIREO_TEST_DATA) + "/support/pki.py", dir.string()});
    if (!ran.ok() || !ran->success()) {
      throw std::runtime_error("pki.py failed: " + (ran.ok() ? ran->err : ran.error()));
    }
    const auto paths = nlohmann::json::parse(ran->out);
    return {paths.at("ca"), paths.at("server_cert"), paths.at("server_key"),
            paths.at("client_cert"), paths.at("client_key")};
  }
};

inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// mosquitto on 127.0.0.1 with a TLS listener that requires client
// certificates; stopped by PID.
class Mosquitto {
 public:
  Mosquitto(const Pki& pki, const fs::path& dir) : port_(free_port()), dir_(dir) {
    std::ofstream(dir_ / "mosquitto.conf")
        << "per_listener_settings false\nallow_anonymous true\npersistence false\n"
        << "user root\nmax_queued_messages 0\n"
        << "log_dest file " << (dir_ / "mosquitto.log").string() << "\nlog_type all\n"
        << "listener " << port_ << " 127.0.0.1\n"
        << "cafile " << pki.ca << "\ncertfile " << pki.server_cert << "\nkeyfile " << pki.server_key
        << "\nrequire_certificate true\n";
  }
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;
  ~Mosquitto() { stop(); }

  std::uint16_t port() const { return port_; }

  void start() {
    const std::string conf = (dir_ / "mosquitto.conf").string();
    std::vector<char*> argv = {const_cast<char*>("mosquitto"), const_cast<char*>("-c"),
                               const_cast<char*>(conf.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = (dir_ / "mosquitto.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, "mosquitto", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start mosquitto");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!port_open(port_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("mosquitto ended: " + slurp(out));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("mosquitto did not listen");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::uint16_t port_;
  fs::path dir_;
  pid_t pid_ = -1;
};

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

class RecordingLeds final : public LedManager {
 public:
  using Call = std::pair<LedType, LedState>;

  void set_led(LedType led, LedState state) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(led, state);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls for one LED, in order.
  std::vector<LedState> states(LedType led) const {
    std::vector<LedState> out;
    for (const auto& [l, s] : calls()) {
      if (l == led) out.push_back(s);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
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
