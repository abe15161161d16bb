/*
 * Brings the agent up step by step, then hands over to a set of concurrent tasks. Configuration
 * comes first, then the modem service, the topic check and the MQTT client; a modem failure is
 * only logged and shown on an LED, while a failure of the others ends start-up with an error.
 * Channels and an optional spool are then wired between the console, the broker connection and the
 * serial and TCP links, and run_task_set runs them. Start-up and those tasks show their state
 * through one shared LED controller.
 */
#include "main/supervisor.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "base/exit.hpp"
#include "base/log.hpp"
#include "base/notify.hpp"
#include "cmd/console.hpp"
#include "leds/led.hpp"
#include "main/task_set.hpp"
#include "mqtt/connection.hpp"
#include "mqtt/setup.hpp"
#include "provision/configure.hpp"
#include "provision/dialer.hpp"
#include "serial/serial_link.hpp"
#include "spool/spool.hpp"
#include "tcp/tcp_link.hpp"

namespace vireo {

namespace {

constexpr const char* kTarget = "vireo";
constexpr std::size_t kInjectCapacity = 10;

// Takes the console's place when the agent is not interactive. It succeeds at once, which
// run_task_set merely counts as one task done.
Task<Status> placeholder() {
  co_return Status{};
}

// The topic names start-up insists on; copies are kept for the tasks.
Result<std::string> check_topics(const Config& config) {
  const auto& topics = config.mqtt.topics;
  if (!topics) return AgentError::config("Missing MQTT topics configuration!");
  if (!topics->publish_data) return AgentError::config("Missing MQTT publish data topic!");
  if (!topics->publish_response) return AgentError::config("Missing MQTT publish response topic!");
  return *topics->publish_data;
}

}  // namespace

Task<Status> run_supervisor(Args args) {
  auto ex = co_await asio::this_coro::executor;

  auto leds = std::make_shared<LedController>(ex, select_led_manager());
  co_await leds->turn_off_all();

  auto configured = co_await configure(args.config);
  if (!configured) {
    LOG_ERROR(kTarget, "Configuration failed: {}", configured.error().message());
    co_await leds->update_led(LedType::Provisioning, LedState::SolidRed);
    co_return std::move(configured).error();
  }
  co_await leds->update_led(LedType::Provisioning, LedState::SolidGreen);
  const Config config = std::move(configured).value();

  // Blocks every task while systemctl runs; nothing else runs yet.
  if (auto modem = start_modem_service(); modem.ok()) {
    LOG_INFO(kTarget, "Modem manager started successfully");
    co_await leds->update_led(LedType::Network, LedState::BlinkingGreen);
  } else {
    LOG_ERROR(kTarget, "Failed to set up modem: {}", modem.error().message());
    co_await leds->update_led(LedType::Network, LedState::SolidRed);
  }

  auto data_topic = check_topics(config);
  if (!data_topic) co_return std::move(data_topic).error();

  auto client = co_await create_mqtt_client(config.mqtt);
  if (!client) co_return AgentError::mqtt_config_failed();
  auto [handle, event_loop] = std::move(client).value();

  // With a spool the links publish into it; it learns from the event loop
  // which of its publications the broker acknowledged.
  std::shared_ptr<spool::Spool> spool;
  // Without a spool, or when Topic::make refuses the data topic, this stays the plain handle and
  // the links publish through it directly.
  mqtt::ClientHandle link_handle = handle;
  if (config.spool) {
    auto topic = mqtt::Topic::make(*data_topic);
    if (topic) {
      spool = co_await spool::Spool::open(config.spool->path,
                                          config.spool->max_bytes.value_or(spool::kDefaultMaxBytes),
                                          handle, std::move(topic).value());
      // Must be set before event_loop is moved into the connection task below. The captured
      // shared_ptr keeps the spool alive for as long as the observer exists.
      event_loop.set_observer([spool](const mqtt::Event& event) { spool->observe(event); });
      link_handle = handle.with_sink(spool);
    }
  }

  // The RPC channel is made in every case because the connection task takes its receiver. The
  // serial and TCP pairs exist only for configured links; for the others the console is handed an
  // empty optional.
  auto [rpc_tx, rpc_rx] = make_channel<std::string>(ex, kInjectCapacity);
  std::optional<Sender<std::string>> serial_tx, tcp_tx;
  std::optional<Receiver<std::string>> serial_rx, tcp_rx;
  if (config.serial) {
    auto [tx, rx] = make_channel<std::string>(ex, kInjectCapacity);
    serial_tx = std::move(tx);
    serial_rx = std::move(rx);
  }
  if (config.tcp) {
    auto [tx, rx] = make_channel<std::string>(ex, kInjectCapacity);
    tcp_tx = std::move(tx);
    tcp_rx = std::move(rx);
  }

  std::vector<Task<Status>> tasks;
  if (args.interactive) {
    tasks.push_back(run_console(rpc_tx, serial_tx, tcp_tx));
  } else {
    tasks.push_back(placeholder());
  }
  auto mqtt = std::make_shared<const Mqtt>(config.mqtt);
  tasks.push_back(
      run_mqtt_connection(std::move(event_loop), handle, mqtt, leds, std::move(rpc_rx)));
  if (spool) tasks.push_back(spool->run());
  if (config.serial) {
    tasks.push_back(
        run_serial_link(*config.serial, link_handle, *data_topic, leds, std::move(*serial_rx)));
  }
  if (config.tcp) {
    tasks.push_back(run_tcp_link(*config.tcp, link_handle, *data_topic, leds, std::move(*tcp_rx)));
  }

  // From here on an interrupt is ours to handle, for the rest of the process.
  asio::signal_set interrupt(ex, SIGINT);
  // Start-up can no longer fail here: every return with an error lies above.
  notify_ready();
  // An exit request (the console's "exit", a reboot request) ends the
  // process at once: no task is stopped, nothing is turned off.
  std::function<void(int)> on_exit = exit_now;
  const auto outcome = co_await run_task_set(std::move(tasks), interrupt, std::move(on_exit));

  switch (outcome.end) {
    case TaskSetOutcome::End::AllSucceeded:
      LOG_DEBUG(kTarget, "All tasks completed successfully");
      break;
    case TaskSetOutcome::End::TaskFailed:
      // run_task_set stores a failure whenever it reports TaskFailed, so the optional holds a
      // value here.
      LOG_ERROR(kTarget, "Some task failed: {}", outcome.failure->diagnostic());
      break;
    case TaskSetOutcome::End::Interrupted:
      LOG_DEBUG(kTarget, "Received Ctrl+C signal. Shutting down...");
      // run_task_set has waited for the remaining tasks to unwind by now, so none of them can
      // light an LED again afterwards.
      co_await leds->turn_off_all();
      break;
    case TaskSetOutcome::End::ExitRequested:
      break;  // not reached: on_exit does not return
  }
  // A failed task also ends in success here, so main exits with status 0.
  co_return Status{};
}

}  // namespace vireo
