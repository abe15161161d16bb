#pragma once

// Topic names checked once: a Topic is made where its name is known (at
// start-up for configured topics, where a name is built at run time) and is
// trusted from then on.

#include <optional>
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
// at most 65535 bytes, UTF-8 without U+0000.
class Topic {
 public:
  static Result<Topic, ClientError> make(std::string name);
  const std::string& name() const { return name_; }
  std::string release() && { return std::move(name_); }

 private:
  explicit Topic(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace vireo::mqtt
