/*
 * Keeps log records in memory by installing a sink that appends to a list under a mutex. Only
 * lines() and clear() lock on the reading side; messages() and contains() work on copies, so they
 * must not take the non-recursive mutex themselves.
 */
#include "support/run.hpp"

namespace vireo::test {

LogCapture::LogCapture(log::Level level) {
  log::install(log::Filter{level, {}, {}}, log::Style::Never, [this](std::string_view rec) {
    std::lock_guard lock(mutex_);
    std::string r(rec);
    if (!r.empty() && r.back() == '\n') r.pop_back();
    records_.push_back(std::move(r));
  });
}

LogCapture::~LogCapture() {
  log::uninstall();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : lines()) {
    // " INFO  vireo::tcp] hello" gives "hello"; a record without "] " is kept whole.
    const auto close = r.find("] ");
    out.push_back(close == std::string::npos ? r : r.substr(close + 2));
  }
  return out;
}

bool LogCapture::contains(const std::string& part) const {
  for (const auto& m : messages()) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace vireo::test
