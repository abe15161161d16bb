/*
 * Pins the exact text AgentError produces. Each factory sets a kind and perhaps a payload, which
 * message() renders as a readable sentence and diagnostic() as the kind's name with the payload in
 * parentheses. Text payloads go through debug_quote on the diagnostic path. Errors built from
 * errno values or standard error codes share one wording that ends in the number.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.hpp"

namespace vireo {
namespace {

TEST(AgentErrorTest, MessageAndDiagnosticForms) {
  struct Case {
    AgentError error;
    const char* message;
    const char* diagnostic;
  };
  // The diagnostic name need not match the factory: general() prints as Error(...). Kinds without
  // a payload print no parentheses, and the exit status stays an unquoted number.
  const Case cases[] = {
      {AgentError::config_lock(), "Failed to acquire Config lock", "ConfigLockError"},
      {AgentError::config("No configuration could be found."),
       "Config error: No configuration could be found.",
       "ConfigError(\"No configuration could be found.\")"},
      {AgentError::mqtt_config_failed(), "MQTT configuration failed", "MqttConfigFailed"},
      {AgentError::task_failed("x"), "Some task failed: x", "TaskFailed(\"x\")"},
      {AgentError::io("disk"), "I/O error: disk", "IoError(\"disk\")"},
      {AgentError::general("Missing version"), "General error: Missing version",
       "Error(\"Missing version\")"},
      {AgentError::http("h"), "HTTP error: h", "HttpError(\"h\")"},
      {AgentError::mqtt("m"), "MQTT error: m", "MqttError(\"m\")"},
      {AgentError::exit_request(101), "Exit requested with status 101", "ExitRequest(101)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(AgentErrorTest, DiagnosticEscapesOnlyWhatMustBe) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"say \"hi\"\n", R"("say \"hi\"\n")"},     {"a\\b\tc\rd", R"("a\\b\tc\rd")"},
      {std::string("nul\0x", 5), R"("nul\0x")"}, {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
      {"grüße ✓ 日本", "\"grüße ✓ 日本\""},      {"\xC2\x85next", R"("\u{85}next")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.quoted) << c.text;
    const auto e = AgentError::config(c.text);
    // The message carries the text raw; only the diagnostic escapes it.
    EXPECT_EQ(e.message(), "Config error: " + c.text);
  }
}

TEST(AgentErrorTest, OsErrorsBecomeIoErrorsWithTheirNumber) {
  const auto e = AgentError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), AgentError::Kind::IoError);
  EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(e.diagnostic(), "IoError(\"No such file or directory (os error 2)\")");
  EXPECT_EQ(AgentError::from_error_code(std::make_error_code(std::errc::permission_denied)).text(),
            "Permission denied (os error 13)");
}

}  // namespace
}  // namespace vireo
