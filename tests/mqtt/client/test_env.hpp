#pragma once

// Real things for the client's tests: temporary directories, child processes
// stopped by PID, a generated PKI, a TLS mosquitto broker on a free loopback
// port and mosquitto_pub/_sub as independent peers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mqtt/client/client.hpp"

extern char** environ;

namespace vireo::mqtt::test_env {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "vireo-mqtt-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process with standard output and error in a file; stopped by PID.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& output_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, -1);
      status_ = o.status_;
    }
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ < 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // The exit status, or nullopt when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (!wait(5s)) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// Runs a short tool to its end (bounded); returns exit status and output.
inline std::pair<int, std::string> run_tool(const std::vector<std::string>& argv,
                                            const std::string& output_path,
                                            std::chrono::milliseconds limit = 15s) {
  ::unlink(output_path.c_str());
  Child child(argv, output_path);
  auto status = child.wait(limit);
  return {status.value_or(-1), read_text(output_path)};
}

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct Pki {
  std::string ca, ca_key, server_cert, server_key, client_cert, client_key;
};

// A CA with a server certificate for `hosts` and a client certificate,
// made by tests/support/pki.py.
inline Pki make_pki(const std::string& dir, const std::vector<std::string>& hosts) {
  std::string py_hosts = "(";
  for (const auto& h : hosts)
    py_hosts += "'" + h + "',";
  py_hosts += ")";
  const std::string script = "import sys, json; sys.path.insert(0, '" +
                             std::string(VIREO_SOURCE_DIR) +
                             "/tests/support'); from pki import make_pki; "
                             "print(json.dumps(make_pki('" +
                             dir + "', hosts=" + py_hosts + ")))";
  auto [status, out] = run_tool({"python3", "-c", script}, dir + ".out", 60s);
  ::unlink((dir + ".out").c_str());
  if (status != 0) throw std::runtime_error("pki.py failed: " + out);
  const auto j = nlohmann::json::parse(out);
  return Pki{j.at("ca"),         j.at("ca_key"),      j.at("server_cert"),
             j.at("server_key"), j.at("client_cert"), j.at("client_key")};
}

// One PKI for the whole test program (server certificate for localhost and
// 127.0.0.1), made on first use.
inline const Pki& shared_pki() {
  static TempDir dir;
  static const Pki pki = make_pki(dir / "pki", {"localhost", "127.0.0.1"});
  return pki;
}

// The client's side of mutual TLS from PEM files.
inline std::shared_ptr<asio::ssl::context> client_tls(const std::string& ca,
                                                      const std::string& cert,
                                                      const std::string& key) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->load_verify_file(ca);
  tls->use_certificate_chain_file(cert);
  tls->use_private_key_file(key, asio::ssl::context::pem);
  return tls;
}

inline std::shared_ptr<asio::ssl::context> client_tls(const Pki& pki) {
  return client_tls(pki.ca, pki.client_cert, pki.client_key);
}

// mosquitto with one TLS listener on 127.0.0.1 that requires client
// certificates from the PKI's CA.
class Mosquitto {
 public:
  Mosquitto(const Pki& pki, std::string dir) : dir_(std::move(dir)), port_(free_port()) {
    write_text(dir_ + "/mosquitto.conf",
               "per_listener_settings false\n"
               "allow_anonymous true\n"
               "persistence false\n"
               "user root\n"
               "max_queued_messages 0\n"
               "log_dest file " +
                   dir_ +
                   "/mosquitto.log\n"
                   "log_type all\n"
                   "connection_messages true\n"
                   "listener " +
                   std::to_string(port_) +
                   " 127.0.0.1\n"
                   "cafile " +
                   pki.ca +
                   "\n"
                   "certfile " +
                   pki.server_cert +
                   "\n"
                   "keyfile " +
                   pki.server_key +
                   "\n"
                   "require_certificate true\n");
  }

  std::uint16_t port() const { return port_; }
  std::string log() const { return read_text(dir_ + "/mosquitto.log"); }

  void start() {
    process_ = Child({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.out");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!port_accepts(port_)) {
      if (!process_.running()) throw std::runtime_error("mosquitto exited: " + log());
      if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("no listener");
      std::this_thread::sleep_for(20ms);
    }
  }
  void stop() { process_.stop(); }

  // Waits (bounded) for text in the log after offset `since`.
  bool wait_log(const std::string& text, std::size_t since = 0,
                std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto l = log();
      if (l.size() > since && l.find(text, since) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::vector<std::string> tls_args(const Pki& pki) const {
    return {"-h",       "127.0.0.1", "-p",     std::to_string(port_), "-V",    "mqttv5",
            "--cafile", pki.ca,      "--cert", pki.client_cert,       "--key", pki.client_key};
  }

  // mosquitto_pub with the test client's certificate.
  void publish(const Pki& pki, const std::string& topic, const std::string& payload, int qos) {
    std::vector<std::string> argv{"mosquitto_pub"};
    for (auto& a : tls_args(pki))
      argv.push_back(a);
    for (auto a : {"-t", topic.c_str(), "-m", payload.c_str(), "-q"})
      argv.emplace_back(a);
    argv.push_back(std::to_string(qos));
    auto [status, out] = run_tool(argv, dir_ + "/pub.out");
    ASSERT_EQ(status, 0) << out;
  }

 private:
  std::string dir_;
  std::uint16_t port_;
  Child process_;
};

// mosquitto_sub collecting (topic, payload) pairs into a file.
class Collector {
 public:
  Collector(Mosquitto& broker, const Pki& pki, const std::string& topic, const std::string& dir)
      : out_(dir + "/collect-" + std::to_string(++counter()) + ".out") {
    const std::string id =
        "collect-" + std::to_string(::getpid()) + "-" + std::to_string(counter());
    const auto since = broker.log().size();
    std::vector<std::string> argv{"mosquitto_sub"};
    for (auto& a : broker.tls_args(pki))
      argv.push_back(a);
    for (auto a : {"-i", id.c_str(), "-t", topic.c_str(), "-q", "1", "-N", "-F", "%t\t%l\t%p"}) {
      argv.emplace_back(a);
    }
    process_ = Child(argv, out_);
    subscribed_ = broker.wait_log("Sending SUBACK to " + id, since);
  }

  bool subscribed() const { return subscribed_; }

  // Waits (bounded) for at least n messages; returns what came.
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t n,
                                                            std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = parse(read_text(out_));
      if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::vector<std::pair<std::string, std::string>> parse(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    for (;;) {
      const auto tab1 = text.find('\t', pos);
      if (tab1 == std::string::npos) return out;
      const auto tab2 = text.find('\t', tab1 + 1);
      if (tab2 == std::string::npos) return out;
      const auto len = std::stoul(text.substr(tab1 + 1, tab2 - tab1 - 1));
      if (text.size() < tab2 + 1 + len) return out;
      out.emplace_back(text.substr(pos, tab1 - pos), text.substr(tab2 + 1, len));
      pos = tab2 + 1 + len;
    }
  }

  std::string out_;
  Child process_;
  bool subscribed_ = false;
};

}  // namespace vireo::mqtt::test_env
