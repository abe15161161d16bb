/*
 * Checks topic names and filters against MQTT's rules and builds a Topic only from a name that
 * passes.
 */
#include "mqtt/client/topic.hpp"

#include "base/utf8.hpp"

namespace vireo::mqtt {

std::optional<ClientError> topic_problem(std::string_view topic, bool filter) {
  auto invalid = [](std::string text) {
    return ClientError{ClientError::Kind::InvalidTopic, std::move(text)};
  };
  if (topic.empty()) return invalid("Invalid topic: a topic must not be empty");
  if (!filter && topic.find_first_of("+#") != std::string_view::npos) {
    return invalid("Invalid topic: a published topic must hold no wildcard (+ or #)");
  }
  // MQTT strings carry a two-byte length, so the limit counts bytes, not characters.
  if (topic.size() > 65535) return invalid("Invalid topic: longer than 65535 bytes");
  // U+0000 needs its own test because it is valid UTF-8.
  if (!utf8::is_valid(topic) || topic.find('\0') != std::string_view::npos) {
    return invalid("Invalid topic: not valid UTF-8 or holding U+0000");
  }
  return std::nullopt;
}

Result<Topic, ClientError> Topic::make(std::string name) {
  if (auto problem = topic_problem(name, false)) return std::move(*problem);
  return Topic(std::move(name));
}

}  // namespace vireo::mqtt
