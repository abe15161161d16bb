#pragma once

// The MQTT client's public face: a cloneable handle that queues requests,
// and the event loop that alone talks to the broker.

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"
#include "mqtt/client/byte_stream.hpp"
#include "mqtt/client/clock.hpp"
#include "mqtt/client/connection_error.hpp"
#include "mqtt/client/packets.hpp"
#include "mqtt/client/topic.hpp"

namespace vireo::mqtt {

struct PublishRequest {
  Topic topic;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  std::string payload;
  // Where a publication dropped after the call returned is reported.
  std::string_view origin = "vireo::mqtt";
};

// Payloads published one by one, in order, to one topic: one request, so
// the event loop can write them together.
struct PublishBatchRequest {
  Topic topic;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  std::vector<std::string> payloads;
  std::string_view origin = "vireo::mqtt";
};

struct SubscribeRequest {
  SubscribeFilter filter;
};

using Request = std::variant<PublishRequest, PublishBatchRequest, SubscribeRequest>;

using ClientResult = Result<void, ClientError>;

// What the broker announced on the current connection, shared by the event
// loop (which learns it) and the handles (which check against it).
struct BrokerLimits {
  std::optional<std::uint32_t> maximum_packet_size;
};

// Takes QoS 1 publications in place of the request queue (the spool, which
// hands them on itself). Called on the client's executor.
class PublishSink {
 public:
  virtual ~PublishSink() = default;
  // Whether take() would accept publications to this topic now.
  virtual bool takes(const std::string& topic) const = 0;
  // Takes the payloads without waiting; errors as publish_batch's.
  virtual Result<std::vector<ClientError>, ClientError> take(std::vector<std::string> payloads) = 0;
};

// What try_publish_batch did.
enum class TryPublish { Queued, Full, Closed };

// Cloneable; every clone queues into the same bounded request queue.
class ClientHandle {
 public:
  ClientHandle() = default;
  explicit ClientHandle(Sender<Request> requests,
                        std::shared_ptr<const BrokerLimits> limits = nullptr)
      : requests_(std::move(requests)), limits_(std::move(limits)) {}

  // A clone whose publications, when the client drops them later (the
  // broker refused one as too large), are reported on the log target
  // `origin`, which must outlive the client.
  ClientHandle with_origin(std::string_view origin) const;

  // Fails at once for a packet larger than the broker's announced limit;
  // otherwise waits for room in the request queue and fails only when it is
  // closed. Cancellation: the request is not queued.
  Task<ClientResult> publish(Topic topic, QoS qos, bool retain, std::string payload) const;
  // The same for a topic not checked before: fails at once for one the
  // broker cannot take (see Topic).
  Task<ClientResult> publish(std::string topic, QoS qos, bool retain, std::string payload) const;

  // Publishes every payload on its own, in order, queued as one request
  // (one slot of the queue, one wait for room). Payloads larger than the
  // broker's announced limit are left out, each with its error, returned
  // when the rest was queued. Fails only when the queue is closed.
  // Cancellation: nothing is queued.
  Task<Result<std::vector<ClientError>, ClientError>> publish_batch(
      const Topic& topic, QoS qos, bool retain, std::vector<std::string> payloads) const;

  // publish_batch without the wait, for a caller that would rather not
  // suspend when it need not: nullopt, with the payloads left as they were,
  // when the queue has no room now.
  std::optional<Result<std::vector<ClientError>, ClientError>> publish_batch_now(
      const Topic& topic, QoS qos, bool retain, std::vector<std::string>& payloads) const;

  // Waits for room like publish. Cancellation: the request is not queued.
  Task<ClientResult> subscribe(SubscribeFilter filter) const;

  // A clone whose unretained QoS 1 batches go to `sink` while it takes them.
  ClientHandle with_sink(std::shared_ptr<PublishSink> sink) const;

  // Removes the payloads larger than the broker's announced limit, each
  // with its error.
  std::vector<ClientError> refuse_too_large(const Topic& topic, QoS qos,
                                            std::vector<std::string>& payloads) const;
  std::vector<ClientError> refuse_too_large(const std::string& topic, QoS qos,
                                            std::vector<std::string>& payloads) const;
  // Queues the batch only if there is room now; otherwise the payloads are
  // left as they were. The caller has refused the too large ones.
  TryPublish try_publish_batch(const Topic& topic, QoS qos,
                               std::vector<std::string>& payloads) const;
  // The same for a topic not checked before: one a Topic refuses is dropped
  // with its payloads, with an error logged, as the client drops any
  // publication it cannot send.
  TryPublish try_publish_batch(const std::string& topic, QoS qos,
                               std::vector<std::string>& payloads) const;
  // Whether try_publish_batch would queue now.
  bool has_room() const;

 private:
  std::optional<ClientError> too_large(const std::string& topic, QoS qos,
                                       std::size_t payload_size) const;

  Sender<Request> requests_;
  std::shared_ptr<const BrokerLimits> limits_;
  std::shared_ptr<PublishSink> sink_;
  std::string_view origin_ = "vireo::mqtt";
};

// Something the event loop did or received.
struct Incoming {
  Packet packet;
};

// A packet the event loop wrote to the broker. CONNECT is not reported: a
// connection attempt ends in the CONNACK event or in a connection error.
enum class OutgoingKind {
  Connect,
  Publish,
  PubAck,
  PubRec,
  PubRel,
  PubComp,
  Subscribe,
  Unsubscribe,
  PingReq,
  Disconnect,
};

struct Outgoing {
  OutgoingKind kind;
  std::uint16_t packet_id = 0;  // 0 where the packet has none (and for QoS 0)
};

using Event = std::variant<Incoming, Outgoing>;

struct Options {
  std::string client_id;
  std::string host;
  std::uint16_t port = 8883;
  std::chrono::seconds keep_alive{50};
  // TCP, TLS and CONNACK together.
  std::chrono::milliseconds connect_timeout{5000};
  std::uint32_t max_incoming_packet_size = 10240;
  bool clean_start = true;
  // TLS set up by the caller (trust, client certificate and key); the
  // event loop adds host-name verification and SNI for host.
  std::shared_ptr<asio::ssl::context> tls;
  // Set when that set-up failed: every connection attempt then ends in a
  // Tls error with this text.
  std::string tls_error;
  // What carries the bytes; empty: TLS over TCP with `tls`.
  StreamFactory streams;
  // Empty: the steady clock.
  std::shared_ptr<Clock> clock;
};

class EventLoopImpl;

// Owned by one task. Takes requests from the queue only while it is polled.
// Destroying it closes the queue: publishes through any handle then fail.
class EventLoop {
 public:
  EventLoop(EventLoop&&) noexcept;
  EventLoop& operator=(EventLoop&&) noexcept;
  ~EventLoop();

  // One event or one connection error. After an error the next poll makes
  // a new connection attempt. Cancellation: the poll ends with a Cancelled
  // error that is no connection error; the connection, an attempt under way
  // and every event not yet returned are kept for the next poll; the calling
  // task follows the rule of base/cancellation.hpp from then on. (Result has
  // no default value, which co_spawn needs: carry it in a std::optional.)
  Task<Result<Event, ConnectionError>> poll();

  // Events for which nothing needs doing are settled inside the loop
  // instead of being returned: `settle` sees each event while no earlier one
  // waits to be returned (so the order holds) and returns true when it took
  // it. It runs inside a poll and must neither block nor poll. Empty: every
  // event is returned.
  void set_settler(std::function<bool(const Event&)> settle);

  // Called inside a poll after each turn (one wake-up's worth of work) in
  // which the settler was asked about an event, whether it took it or not;
  // the settler can do once per wake-up what it would otherwise do per
  // event. It must neither block nor poll.
  void set_turn_end(std::function<void()> turn_end);

  // Sees every event once, before the settler, inside a poll (the spool
  // counts acknowledgements this way). It must neither block nor poll.
  void set_observer(std::function<void(const Event&)> observe);

  // While set, requests never wait for room: the queue grows past its
  // capacity and later polls send what it holds. Set it while an event is
  // being handled, so publications made then can never wait for ever.
  void set_requests_unbounded(bool on);

 private:
  friend std::pair<ClientHandle, EventLoop> make_client(Executor ex, Options options,
                                                        std::size_t capacity);
  explicit EventLoop(std::shared_ptr<EventLoopImpl> impl);
  std::shared_ptr<EventLoopImpl> impl_;
};

std::pair<ClientHandle, EventLoop> make_client(Executor ex, Options options,
                                               std::size_t capacity = 10);

}  // namespace vireo::mqtt
