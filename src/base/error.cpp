/*
 * Builds the texts of an AgentError: message() puts a readable prefix before the stored text,
 * while diagnostic() writes the kind's name with the text quoted in parentheses. Operating-system
 * failures come in through from_errno or from_error_code, which store the os_error_text wording as
 * an IoError, so the number itself survives only inside that text. debug_quote makes the quoted
 * part and asks printable which code points need an escape.
 */
#include "base/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/utf8.hpp"

namespace vireo {

// The switch has no default, so a compiler with switch warnings on can point out a kind added
// without a name; the return after it covers values outside the enumeration.
std::string_view kind_name(AgentError::Kind kind) {
  switch (kind) {
    case AgentError::Kind::ConfigLockError:
      return "ConfigLockError";
    case AgentError::Kind::ConfigError:
      return "ConfigError";
    case AgentError::Kind::MqttConfigFailed:
      return "MqttConfigFailed";
    case AgentError::Kind::TaskFailed:
      return "TaskFailed";
    case AgentError::Kind::IoError:
      return "IoError";
    case AgentError::Kind::Error:
      return "Error";
    case AgentError::Kind::HttpError:
      return "HttpError";
    case AgentError::Kind::MqttError:
      return "MqttError";
    case AgentError::Kind::ExitRequest:
      return "ExitRequest";
  }
  return "Error";
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::string os_error_text(const std::error_code& ec) {
  // The values in these two categories are errno numbers here. Another category numbers its errors
  // in its own way, so strerror_r would describe an unrelated error and its own message is used
  // instead.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

AgentError AgentError::from_errno(int err) {
  return io(os_error_text(err));
}

AgentError AgentError::from_error_code(const std::error_code& ec) {
  return io(os_error_text(ec));
}

std::string AgentError::message() const {
  switch (kind_) {
    case Kind::ConfigLockError:
      return "Failed to acquire Config lock";
    case Kind::ConfigError:
      return "Config error: " + text_;
    case Kind::MqttConfigFailed:
      return "MQTT configuration failed";
    case Kind::TaskFailed:
      return "Some task failed: " + text_;
    case Kind::IoError:
      return "I/O error: " + text_;
    case Kind::Error:
      return "General error: " + text_;
    case Kind::HttpError:
      return "HTTP error: " + text_;
    case Kind::MqttError:
      return "MQTT error: " + text_;
    case Kind::ExitRequest:
      return fmt::format("Exit requested with status {}", exit_status_);
  }
  return text_;
}

std::string AgentError::diagnostic() const {
  // The factories for these two kinds store no text, so a quoted part would be empty.
  if (kind_ == Kind::ConfigLockError || kind_ == Kind::MqttConfigFailed) {
    return std::string(kind_name(kind_));
  }
  if (kind_ == Kind::ExitRequest) return fmt::format("ExitRequest({})", exit_status_);
  return fmt::format("{}({})", kind_name(kind_), debug_quote(text_));
}

namespace {

bool printable(char32_t cp) {
  // Controls (C0, DEL, C1) and the Unicode line/paragraph separators, the
  // BOM and the noncharacters are escaped; everything else stays as it is.
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
  if (cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) return false;
  if (cp >= 0x200b && cp <= 0x200f) return false;
  if (cp >= 0x202a && cp <= 0x202e) return false;
  if (cp >= 0x2060 && cp <= 0x2064) return false;
  // The mask drops the plane and the lowest bit, which catches the last two code points of each
  // plane: 0x1ffff & 0xfffe is 0xfffe.
  if ((cp & 0xfffe) == 0xfffe) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;
  return true;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  utf8::for_each_lossy(text, [&](char32_t cp, std::string_view raw) {
    switch (cp) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      case 0:
        out += "\\0";
        return;
      default:
        break;
    }
    if (printable(cp)) {
      out.append(raw);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    }
  });
  out.push_back('"');
  return out;
}

}  // namespace vireo
