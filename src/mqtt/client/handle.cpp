/*
 * Turns publish and subscribe calls into Request values and hands them to the channel behind
 * requests_. Topics given as strings, subscription filters and, on most paths, packet sizes are
 * checked first, so a bad call fails here with an error of its own. The coroutines await the send,
 * while try_publish_batch and publish_batch_now answer at once and leave the payloads with the
 * caller when there is no room. A handle may also carry a sink, which takes certain batches in
 * place of the channel. Success means a request was handed over, not that the broker confirmed it.
 */
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "mqtt/client/client.hpp"
#include "mqtt/client/codec.hpp"

namespace vireo::mqtt {

namespace {

ClientError closed() {
  return {ClientError::Kind::Closed, "Failed to send mqtt requests to eventloop"};
}

}  // namespace

// Without known limits, or with limits that name no maximum, nothing is refused. The size compared
// is that of the whole encoded packet, not just the payload, and the limit itself is allowed: with
// a maximum of 100, a packet of 100 bytes passes and one of 101 is refused.
std::optional<ClientError> ClientHandle::too_large(const std::string& topic, QoS qos,
                                                   std::size_t payload_size) const {
  if (!limits_ || !limits_->maximum_packet_size) return std::nullopt;
  const std::size_t size = publish_packet_size(topic.size(), qos, payload_size);
  if (size <= *limits_->maximum_packet_size) return std::nullopt;
  return ClientError{ClientError::Kind::TooLarge,
                     fmt::format("cannot publish to {}: {} bytes exceed the broker's limit of {}",
                                 topic, size, *limits_->maximum_packet_size)};
}

Task<ClientResult> ClientHandle::publish(Topic topic, QoS qos, bool retain,
                                         std::string payload) const {
  // Must come before the request is built, which moves the topic and payload away.
  if (auto problem = too_large(topic.name(), qos, payload.size())) {
    co_return ClientResult(std::move(*problem));
  }
  Request req = PublishRequest{std::move(topic), qos, retain, std::move(payload), origin_};
  const error_code ec = co_await requests_.send(std::move(req));
  if (ec) co_return ClientResult(closed());
  co_return ClientResult();
}

// Not a call of the Topic overload: one coroutine frame per publication.
Task<ClientResult> ClientHandle::publish(std::string topic, QoS qos, bool retain,
                                         std::string payload) const {
  auto checked = Topic::make(std::move(topic));
  if (!checked) co_return ClientResult(std::move(checked).error());
  // The name is read from the checked topic because the string was moved into Topic::make.
  if (auto problem = too_large(checked->name(), qos, payload.size())) {
    co_return ClientResult(std::move(*problem));
  }
  Request req =
      PublishRequest{std::move(checked).value(), qos, retain, std::move(payload), origin_};
  const error_code ec = co_await requests_.send(std::move(req));
  if (ec) co_return ClientResult(closed());
  co_return ClientResult();
}

std::vector<ClientError> ClientHandle::refuse_too_large(const Topic& topic, QoS qos,
                                                        std::vector<std::string>& payloads) const {
  return refuse_too_large(topic.name(), qos, payloads);
}

// Removes the oversized payloads from the caller's vector and returns one error for each; those
// that fit keep their order.
std::vector<ClientError> ClientHandle::refuse_too_large(const std::string& topic, QoS qos,
                                                        std::vector<std::string>& payloads) const {
  std::vector<ClientError> dropped;
  if (!limits_ || !limits_->maximum_packet_size) return dropped;
  auto refused = [&](const std::string& payload) {
    auto problem = too_large(topic, qos, payload.size());
    if (problem) dropped.push_back(std::move(*problem));
    return problem.has_value();
  };
  // erase_if calls the predicate exactly once per element, so recording the error inside it gives
  // no duplicates.
  std::erase_if(payloads, refused);
  return dropped;
}

bool ClientHandle::has_room() const {
  return requests_ && requests_.channel().has_room();
}

TryPublish ClientHandle::try_publish_batch(const std::string& topic, QoS qos,
                                           std::vector<std::string>& payloads) const {
  auto checked = Topic::make(topic);
  // A bad topic would fail again on every retry, so the batch is logged and emptied, and Queued
  // tells the caller to keep nothing.
  if (!checked) {
    LOG_ERROR(origin_, "Dropping a publication: {}", checked.error().text);
    payloads.clear();
    return TryPublish::Queued;
  }
  return try_publish_batch(*checked, qos, payloads);
}

TryPublish ClientHandle::try_publish_batch(const Topic& topic, QoS qos,
                                           std::vector<std::string>& payloads) const {
  // Closed and Full both leave the payloads with the caller, but only Full is worth a retry.
  if (!requests_ || !requests_.channel().receiver_alive()) return TryPublish::Closed;
  if (!has_room()) return TryPublish::Full;
  Request req = PublishBatchRequest{topic, qos, false, std::move(payloads), origin_};
  if (!requests_.channel().try_send(req)) {
    // The payloads were moved into the request, so a refused send has to move them back. This
    // relies on try_send leaving req intact when it returns false.
    payloads = std::move(std::get<PublishBatchRequest>(req).payloads);
    return TryPublish::Full;
  }
  return TryPublish::Queued;
}

Task<Result<std::vector<ClientError>, ClientError>> ClientHandle::publish_batch(
    const Topic& topic, QoS qos, bool retain, std::vector<std::string> payloads) const {
  // Only QoS 1 batches without retain, on a topic the sink accepts, go to the sink; the rest use
  // the channel.
  if (sink_ && qos == QoS::AtLeastOnce && !retain && sink_->takes(topic.name()))
    co_return sink_->take(std::move(payloads));
  std::vector<ClientError> dropped = refuse_too_large(topic.name(), qos, payloads);
  // If every payload was too large, no request is sent and the result is just the list of errors.
  if (!payloads.empty()) {
    Request req = PublishBatchRequest{topic, qos, retain, std::move(payloads), origin_};
    const error_code ec = co_await requests_.send(std::move(req));
    if (ec) co_return closed();
  }
  co_return dropped;
}

// The form of publish_batch that does not suspend. An empty optional means no room now: the caller
// still holds the payloads and can try again.
std::optional<Result<std::vector<ClientError>, ClientError>> ClientHandle::publish_batch_now(
    const Topic& topic, QoS qos, bool retain, std::vector<std::string>& payloads) const {
  if (sink_ && qos == QoS::AtLeastOnce && !retain && sink_->takes(topic.name()))
    return sink_->take(std::move(payloads));
  if (!requests_ || !requests_.channel().receiver_alive())
    return Result<std::vector<ClientError>, ClientError>(closed());
  // Tested before the size filter, so leaving here returns the payloads untouched.
  if (!has_room()) return std::nullopt;
  std::vector<ClientError> dropped = refuse_too_large(topic.name(), qos, payloads);
  if (!payloads.empty()) {
    Request req = PublishBatchRequest{topic, qos, retain, std::move(payloads), origin_};
    if (!requests_.channel().try_send(req)) {
      payloads = std::move(std::get<PublishBatchRequest>(req).payloads);
      return std::nullopt;
    }
  }
  return dropped;
}

// Works on a copy, so the handle it is called on keeps its own sink.
ClientHandle ClientHandle::with_sink(std::shared_ptr<PublishSink> sink) const {
  ClientHandle clone = *this;
  clone.sink_ = std::move(sink);
  return clone;
}

ClientHandle ClientHandle::with_origin(std::string_view origin) const {
  ClientHandle clone = *this;
  clone.origin_ = origin;
  return clone;
}

// The filter is checked before it is moved into the request. An empty error tells that the request
// was handed over, not that the broker granted the subscription.
Task<ClientResult> ClientHandle::subscribe(SubscribeFilter filter) const {
  if (auto problem = topic_problem(filter.filter, true))
    co_return ClientResult(std::move(*problem));
  Request req = SubscribeRequest{std::move(filter)};
  const error_code ec = co_await requests_.send(std::move(req));
  if (ec) co_return ClientResult(closed());
  co_return ClientResult();
}

}  // namespace vireo::mqtt
