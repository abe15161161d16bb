/*
 * Starts the tinyproxy program from a configuration written to a temporary directory, and lets the
 * constructor return only once the port accepts connections. The port is chosen first because the
 * configuration and the probe both need it. An early exit of the process, or ten seconds without a
 * listener, ends in an exception.
 */
#pragma once

// tinyproxy, a real HTTP proxy (plain requests and CONNECT tunnels), on a
// free loopback port; stopped by PID when destroyed.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"

namespace vireo::test {

class Tinyproxy {
 public:
  Tinyproxy() : port_(free_port()) {
    write_file(dir_ / "tinyproxy.conf", "Port " + std::to_string(port_) +
                                            "\n"
                                            "Listen 127.0.0.1\n"
                                            "Timeout 30\n"
                                            "MaxClients 20\n"
                                            "Allow 127.0.0.1\n"
                                            "LogLevel Connect\n"
                                            "LogFile \"" +
                                            log_path() + "\"\n");
    process_ = Child({"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"}, dir_ / "tinyproxy.out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!port_accepts(port_)) {
      // Checked on each pass so that a proxy that cannot start fails at once with its own output,
      // not after the full ten seconds.
      if (!process_.running())
        throw std::runtime_error("tinyproxy exited: " + slurp(dir_ / "tinyproxy.out"));
      if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("no tinyproxy");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::uint16_t port() const { return port_; }
  // "CONNECT localhost:8443 HTTP/1.1" and "GET http://... HTTP/1.1" lines.
  std::string log() const { return slurp(log_path()); }

 private:
  std::string log_path() const { return dir_ / "tinyproxy.log"; }

  // Declared before process_ and so destroyed after it: the configuration and log files outlast
  // the process.
  TempDir dir_{"vireo-tinyproxy"};
  std::uint16_t port_;
  Child process_;
};

}  // namespace vireo::test
