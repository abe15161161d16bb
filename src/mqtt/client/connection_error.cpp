/*
 * Turns a ConnectionError into its one-line log form: the kind's name, then in parentheses either
 * the name of the reason code or the quoted text.
 */
#include "mqtt/client/connection_error.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "mqtt/client/reason.hpp"

namespace vireo::mqtt {

namespace {

std::string_view kind_name(ConnectionError::Kind kind) {
  switch (kind) {
    case ConnectionError::Kind::Io:
      return "Io";
    case ConnectionError::Kind::Tls:
      return "Tls";
    case ConnectionError::Kind::Timeout:
      return "Timeout";
    case ConnectionError::Kind::Refused:
      return "Refused";
    case ConnectionError::Kind::Protocol:
      return "Protocol";
    case ConnectionError::Kind::KeepAlive:
      return "KeepAlive";
    case ConnectionError::Kind::Disconnected:
      return "Disconnected";
    case ConnectionError::Kind::Cancelled:
      return "Cancelled";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

}  // namespace

std::string ConnectionError::diagnostic() const {
  // A Refused or Disconnected error without a code falls through to its text, and a code on any
  // other kind is ignored.
  if ((kind == Kind::Refused || kind == Kind::Disconnected) && reason_code) {
    return fmt::format("{}({})", kind_name(kind), reason::name(*reason_code));
  }
  return fmt::format("{}({})", kind_name(kind), debug_quote(text));
}

}  // namespace vireo::mqtt
