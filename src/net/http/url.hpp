#pragma once

// The http and https URLs the HTTP client accepts, and the resolution of a
// redirect's Location against the URL that answered with it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vireo::http {

struct Url {
  std::string scheme;  // "http" or "https"
  // Without brackets; an IPv6 zone is kept ("fe80::1%eth0").
  std::string host;
  bool ip_literal = false;  // host is an IPv4 or IPv6 address
  std::uint16_t port = 0;   // the scheme's default when none was written
  bool port_written = false;
  // Path and query to send: "/" at least, dot segments removed, spaces and
  // bytes above 0x7f percent-encoded, no fragment.
  std::string target;

  bool tls() const { return scheme == "https"; }
  bool default_port() const { return port == (tls() ? 443 : 80); }
  // The Host header: "[::1]:8443", "example.com" (no port when default).
  std::string authority() const;
  std::string text() const { return scheme + "://" + authority() + target; }
};

// An absolute http or https URL. Every other scheme is refused, and so is a
// user name or password. The error says what is wrong, without the URL.
Result<Url, std::string> parse_url(std::string_view text);

// A Location header against the URL that answered with it (relative
// references, absolute paths, "//host" references and absolute URLs).
Result<Url, std::string> resolve_location(const Url& base, std::string_view location);

}  // namespace vireo::http
