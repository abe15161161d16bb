#include <fmt/format.h>

#include <string_view>

#include "lib/utf8.hpp"
#include "mqtt/client/client.hpp"
#include "mqtt/client/codec.hpp"

namespace vireo::mqtt {

namespace {

// What a topic must be for the broker to take it; nullopt when it may go.
std::optional<ClientError> topic_problem(std::string_view topic, bool filter) {
  auto invalid = [](std::string text) {
    return ClientError{ClientError::Kind::InvalidTopic, std::move(text)};
  };
  if (topic.empty()) return invalid("Invalid topic: a topic must not be empty");
  if (!filter && topic.find_first_of("+#") != std::string_view::npos) {
    return invalid("Invalid topic: a published topic must hold no wildcard (+ or #)");
  }
  if (topic.size() > 65535) return invalid("Invalid topic: longer than 65535 bytes");
  if (!utf8::is_valid(topic) || topic.find('\0') != std::string_view::npos) {
    return invalid("Invalid topic: not valid UTF-8 or holding U+0000");
  }
  return std::nullopt;
}

ClientError closed() {
  return {ClientError::Kind::Closed, "Failed to send mqtt requests to eventloop"};
}

}  // namespace

Task<ClientResult> ClientHandle::publish(std::string topic, QoS qos, bool retain,
                                         std::string payload) const {
  if (auto problem = topic_problem(topic, false)) co_return ClientResult(std::move(*problem));
  if (limits_ && limits_->maximum_packet_size) {
    const std::size_t size = publish_packet_size(topic.size(), qos, payload.size());
    if (size > *limits_->maximum_packet_size) {
      co_return ClientResult(
          ClientError{ClientError::Kind::TooLarge,
                      fmt::format("cannot publish to {}: {} bytes exceed the broker's limit of {}",
                                  topic, size, *limits_->maximum_packet_size)});
    }
  }
  Request req = PublishRequest{std::move(topic), qos, retain, std::move(payload), origin_};
  const error_code ec = co_await requests_.send(std::move(req));
  if (ec) co_return ClientResult(closed());
  co_return ClientResult();
}

ClientHandle ClientHandle::with_origin(std::string_view origin) const {
  ClientHandle clone = *this;
  clone.origin_ = origin;
  return clone;
}

Task<ClientResult> ClientHandle::subscribe(SubscribeFilter filter) const {
  if (auto problem = topic_problem(filter.filter, true))
    co_return ClientResult(std::move(*problem));
  Request req = SubscribeRequest{std::move(filter)};
  const error_code ec = co_await requests_.send(std::move(req));
  if (ec) co_return ClientResult(closed());
  co_return ClientResult();
}

}  // namespace vireo::mqtt
