#pragma once

// A framing and a table of endings for the data-source tests: payloads end
// at ';', and one that starts with '!' cannot be taken (the rest says why).

#include <optional>
#include <string>
#include <vector>

#include "source/session.hpp"

namespace vireo::source::scripted {

// Payloads end at ';'; one that starts with '!' cannot be taken, the rest
// of it being why.
class Semicolons final : public Framing {
 public:
  void reset() override { pending_.clear(); }
  void feed(std::string_view bytes) override { pending_ += bytes; }
  std::optional<std::string> take_all(std::vector<std::string>& out) override {
    for (auto end = pending_.find(';'); end != std::string::npos; end = pending_.find(';')) {
      std::string piece = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (auto why = refused(piece)) return why;
      out.push_back(std::move(piece));
    }
    return std::nullopt;
  }
  std::optional<std::string> rest(std::vector<std::string>& out) override {
    std::string piece = std::exchange(pending_, {});
    if (piece.empty()) return std::nullopt;
    if (auto why = refused(piece)) return why;
    out.push_back(std::move(piece));
    return std::nullopt;
  }

 private:
  static std::optional<std::string> refused(const std::string& piece) {
    if (piece.starts_with('!')) return piece.substr(1);
    return std::nullopt;
  }
  std::string pending_;
};

inline const Endings kEndings{
    .target = "vireo::test",
    .injected_level = log::Level::Info,
    .injected = "injected: {}",
    .closed = {"closed", SourceState::Lost},
    .timed_out = {"timed out", SourceState::ReadTrouble},
    .bad_data = {"bad: {}", SourceState::Lost},
    .read_failed = {"read failed: {}", SourceState::ReadTrouble},
    .cancelled = "cancelled",
};

}  // namespace vireo::source::scripted
