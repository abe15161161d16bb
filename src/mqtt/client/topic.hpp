#pragma once

// Topic names checked once: a Topic is made where its name is known (at
// start-up for configured topics, where a name is built at run time) and is
// trusted from then on.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vireo::mqtt {

// Why a handle operation failed, with the client's own text.
struct ClientError {
  enum class Kind {
    InvalidTopic,
    // Larger than the broker said it takes: only this publication is lost.
    TooLarge,
    // The event loop is gone.
    Closed,
  };
  Kind kind;
  std::string text;
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

// What a topic must be for the broker to take it (a filter may hold + and
// #); nullopt when it may go.
std::optional<ClientError> topic_problem(std::string_view topic, bool filter);

// A topic name the broker takes for a publication: not empty, no wildcard,
// at most 65535 bytes, UTF-8 without U+0000. Immutable and shared: every
// publication to it holds the one checked name, so a copy costs a reference
// count, never a string.
class Topic {
 public:
  static Result<Topic, ClientError> make(std::string name);
  const std::string& name() const { return *name_; }

  friend bool operator==(const Topic& a, const Topic& b) {
    return a.name_ == b.name_ || *a.name_ == *b.name_;
  }
  friend bool operator==(const Topic& a, std::string_view b) { return *a.name_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const Topic& t) { return os << *t.name_; }

 private:
  explicit Topic(std::string name) : name_(std::make_shared<const std::string>(std::move(name))) {}
  std::shared_ptr<const std::string> name_;  // null only once moved from
};

}  // namespace vireo::mqtt
