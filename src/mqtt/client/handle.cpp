#include <string_view>

#include "lib/utf8.hpp"
#include "mqtt/client/client.hpp"

namespace vireo::mqtt {

namespace {

// What a topic must be for the broker to take it; nullopt when it may go.
std::optional<std::string> topic_problem(std::string_view topic, bool filter) {
  if (topic.empty()) return std::string("Invalid topic: a topic must not be empty");
  if (!filter && topic.find_first_of("+#") != std::string_view::npos) {
    return std::string("Invalid topic: a published topic must hold no wildcard (+ or #)");
  }
  if (topic.size() > 65535) return std::string("Invalid topic: longer than 65535 bytes");
  if (!utf8::is_valid(topic) || topic.find('\0') != std::string_view::npos) {
    return std::string("Invalid topic: not valid UTF-8 or holding U+0000");
  }
  return std::nullopt;
}

}  // namespace

Task<ClientResult> ClientHandle::publish(std::string topic, QoS qos, bool retain,
                                         std::string payload) const {
  if (auto problem = topic_problem(topic, false)) co_return ClientResult(std::move(*problem));
  Request req = PublishRequest{std::move(topic), qos, retain, std::move(payload)};
  const error_code ec = co_await requests_.send(std::move(req));
  if (ec) co_return ClientResult(std::string("Failed to send mqtt requests to eventloop"));
  co_return ClientResult();
}

Task<ClientResult> ClientHandle::subscribe(SubscribeFilter filter) const {
  if (auto problem = topic_problem(filter.filter, true))
    co_return ClientResult(std::move(*problem));
  Request req = SubscribeRequest{std::move(filter)};
  const error_code ec = co_await requests_.send(std::move(req));
  if (ec) co_return ClientResult(std::string("Failed to send mqtt requests to eventloop"));
  co_return ClientResult();
}

}  // namespace vireo::mqtt
