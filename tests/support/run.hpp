#pragma once

// Helpers for unit tests of asynchronous code.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"

namespace vireo::test {

// Runs task to completion on io (with a safety limit) and returns its value.
template <class T>
T run(asio::io_context& io, Task<T> task,
      std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_for(std::chrono::milliseconds(50)) == 0 && io.stopped()) io.restart();
  }
  // The caller destroys io next: no pool thread may still be posting to it.
  wait_for_offloads(std::chrono::seconds(10));
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task did not finish in time");
  return std::move(*result);
}

inline void run(asio::io_context& io, Task<void> task,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  auto wrapped = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  run<bool>(io, wrapped(std::move(task)), limit);
}

// Collects log records while alive (at every level, every target).
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Trace);
  ~LogCapture();

  std::vector<std::string> lines() const;     // whole records without the line break
  std::vector<std::string> messages() const;  // the message part only
  bool contains(const std::string& message_part) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

}  // namespace vireo::test
