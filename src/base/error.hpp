#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace vireo {

// The one error type that crosses module boundaries.
class AgentError {
 public:
  enum class Kind {
    ConfigLockError,
    ConfigError,
    MqttConfigFailed,
    TaskFailed,
    IoError,
    Error,
    HttpError,
    MqttError,
    // Not a fault: a task asks for the process to end with a status (a
    // reboot request, the console's "exit"); the task set decides.
    ExitRequest,
  };

  static AgentError config_lock() { return AgentError(Kind::ConfigLockError, {}); }
  static AgentError config(std::string text) {
    return AgentError(Kind::ConfigError, std::move(text));
  }
  static AgentError mqtt_config_failed() { return AgentError(Kind::MqttConfigFailed, {}); }
  static AgentError task_failed(std::string text) {
    return AgentError(Kind::TaskFailed, std::move(text));
  }
  static AgentError io(std::string text) { return AgentError(Kind::IoError, std::move(text)); }
  static AgentError general(std::string text) { return AgentError(Kind::Error, std::move(text)); }
  static AgentError http(std::string text) { return AgentError(Kind::HttpError, std::move(text)); }
  static AgentError mqtt(std::string text) { return AgentError(Kind::MqttError, std::move(text)); }
  static AgentError exit_request(int status) {
    AgentError e(Kind::ExitRequest, {});
    e.exit_status_ = status;
    return e;
  }

  // IoError from an operating-system error number: "{text} (os error N)".
  static AgentError from_errno(int err);
  static AgentError from_error_code(const std::error_code& ec);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The status an ExitRequest asks for.
  int exit_status() const { return exit_status_; }

  // "I/O error: {text}" and friends: logs and JSON-RPC error data.
  std::string message() const;
  // "IoError(\"...\")": the final error line and task failures.
  std::string diagnostic() const;

  friend bool operator==(const AgentError&, const AgentError&) = default;

 private:
  AgentError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  int exit_status_ = 0;
};

std::string_view kind_name(AgentError::Kind kind);

// The system's description of an error number: "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// A text as a double-quoted literal, escaping as the diagnostic form does.
std::string debug_quote(std::string_view text);

}  // namespace vireo
