/*
 * Starts a real mosquitto broker and command-line clients so that tests can exchange messages over
 * mutual TLS. Mosquitto writes its configuration when constructed, but start() must run before
 * anything connects. The broker's log doubles as a progress signal: wait_log polls it, and a
 * Collector uses that to learn that its subscription is in place. Collected messages go through a
 * file that wait_for parses again on each poll.
 */
#pragma once

// mosquitto with a TLS listener on a free loopback port, and mosquitto_sub
// as an independent peer that collects what it receives.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/pki.hpp"
#include "support/ports.hpp"

namespace vireo::test {

using namespace std::chrono_literals;

// mosquitto with one TLS listener on 127.0.0.1 that requires client
// certificates from the PKI's CA.
class Mosquitto {
 public:
  Mosquitto(const Pki& pki, std::string dir) : dir_(std::move(dir)), port_(free_port()) {
    // "user root" keeps a broker started as root from switching to another account, which might be
    // unable to read the keys or write in this folder.
    write_file(dir_ + "/mosquitto.conf",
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
  std::string log() const { return slurp(dir_ + "/mosquitto.log"); }

  void start() {
    process_ = Child({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.out");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Checking the process as well as the port makes a broker that exits fail at once, with its
    // log in the message, and not after ten seconds.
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
      // The log is searched before the clock is checked, so there is one look even with a limit of
      // zero.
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
    // counter() was raised once in the initialiser of out_, so file and id share a number: the
    // first collector of process 4711 writes collect-1.out and is called collect-4711-1.
    const std::string id =
        "collect-" + std::to_string(::getpid()) + "-" + std::to_string(counter());
    // Taken before the client starts; a later offset could lie beyond the SUBACK line, and the
    // wait would miss it.
    const auto since = broker.log().size();
    std::vector<std::string> argv{"mosquitto_sub"};
    for (auto& a : broker.tls_args(pki))
      argv.push_back(a);
    // -N drops the newline after each message and %l gives the payload length, so payloads may
    // themselves contain tabs or newlines.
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
      // Counts run from the subscription, not from this call. After a timeout the list can be
      // shorter than n, so callers need to check its size.
      auto got = parse(slurp(out_));
      if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  // For "data\t2\thi" the tabs are at 4 and 6, so the payload is the two bytes from 7 and the next
  // record starts at 9. A record still being written is left out until a later poll finds it
  // whole.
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

}  // namespace vireo::test
