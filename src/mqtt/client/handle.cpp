#include "mqtt/client/client.hpp"

namespace vireo::mqtt {

namespace {
bool publishable_topic(const std::string& topic) {
  return !topic.empty() && topic.find_first_of("+#") == std::string::npos;
}
}  // namespace

Task<ClientResult> ClientHandle::publish(std::string topic, QoS qos, bool retain,
                                         std::string payload) const {
  if (!publishable_topic(topic)) {
    co_return ClientResult(std::string("Invalid topic: a published topic must be non-empty "
                                       "and hold no wildcard"));
  }
  Request req = PublishRequest{std::move(topic), qos, retain, std::move(payload)};
  const error_code ec = co_await requests_.send(std::move(req));
  if (ec) co_return ClientResult(std::string("Failed to send mqtt requests to eventloop"));
  co_return ClientResult();
}

Task<ClientResult> ClientHandle::subscribe(SubscribeFilter filter) const {
  Request req = SubscribeRequest{std::move(filter)};
  const error_code ec = co_await requests_.send(std::move(req));
  if (ec) co_return ClientResult(std::string("Failed to send mqtt requests to eventloop"));
  co_return ClientResult();
}

}  // namespace vireo::mqtt
