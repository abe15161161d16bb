/*
 * Runs a Python HTTP(S) server for a test and shows which requests reached it. The constructor
 * writes the routes into a private folder, starts the script and returns once the port has been
 * read from its standard output; tests then call url(). The requests are logged to a file that
 * requests() and paths() parse afresh on each call. The service's standard input is a pipe held
 * open here, and closing it is the signal to stop.
 */
#pragma once

// The local HTTP(S) service (tests/support/http_service.py) as a child
// process for unit tests; VIREO_SOURCE_DIR locates the script.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"

extern char** environ;

namespace vireo::test {

// One request as the service recorded it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The Python service as a child process, stopped (by PID) when destroyed.
class HttpServiceProcess {
 public:
  struct Tls {
    std::string cert;
    std::string key;
  };

  // routes: the routes document of http_service.py.
  HttpServiceProcess(const nlohmann::json& routes, std::optional<Tls> tls = std::nullopt)
      : routes_file_(dir_.write("routes.json", routes.dump())), log_file_(dir_ / "requests.log") {
    // The system interpreter starts quickly; a version-manager shim on PATH does not.
    const std::string python =
        ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {
        python,          VIREO_SOURCE_DIR "/tests/support/http_service.py",
        "--routes",      routes_file_,
        "--request-log", log_file_};
    if (tls) {
      args.insert(args.end(), {"--cert", tls->cert, "--key", tls->key});
      scheme_ = "https";
    }
    start(args);
  }
  HttpServiceProcess(const HttpServiceProcess&) = delete;
  HttpServiceProcess& operator=(const HttpServiceProcess&) = delete;
  ~HttpServiceProcess() { stop(); }

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Expects one JSON object per line; a log that does not exist yet gives an empty list.
  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(log_file_);
    std::string line;
    while (std::getline(in, line)) {
      const auto j = nlohmann::json::parse(line);
      RecordedRequest r{j["method"], j["path"], {}};
      for (const auto& h : j["headers"])
        r.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(r.path);
    return out;
  }

 private:
  void start(const std::vector<std::string>& args) {
    int out_pipe[2], in_pipe[2];
    // O_CLOEXEC keeps this child, and others started later, from inheriting the parent's pipe
    // ends. Were the write end of in_pipe open elsewhere too, closing it in stop() would not give
    // the service end of file. The adddup2 copies on 0 and 1 do survive the exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_ = in_pipe[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out_pipe[0]);
      throw std::runtime_error("cannot start http_service.py");
    }
    // The first line is the port; give Python a generous but bounded start.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The port may arrive in pieces, so bytes are collected up to the newline. The 200 ms poll
    // timeout lets the deadline be checked while the service is silent, and end of file ends the
    // wait early.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    // atoi stops at the newline, so "8080\n" gives 8080; empty output gives 0 and takes the error
    // path.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      // The destructor does not run when the constructor throws, so the child has to be ended
      // here.
      stop();
      throw std::runtime_error("http_service.py did not report its port");
    }
  }

  // 100 checks 50 ms apart give the service about five seconds before SIGKILL. Resetting stdin_
  // and pid_ makes a second call do nothing.
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);  // asks the service to stop
    stdin_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Must stay ahead of the two file names, whose initialisers use it.
  TempDir dir_{"vireo-http"};
  std::string routes_file_;
  std::string log_file_;
  std::string scheme_ = "http";
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace vireo::test
