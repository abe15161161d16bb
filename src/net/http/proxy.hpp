#pragma once

// Which HTTP proxy a request goes through, from the variables curl reads:
// https_proxy or HTTPS_PROXY for https URLs, http_proxy (lower case only:
// HTTP_PROXY can be set by a CGI request's Proxy header) for http URLs,
// all_proxy or ALL_PROXY for either, and no_proxy or NO_PROXY for the hosts
// reached directly.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http/url.hpp"

namespace vireo::http {

struct Proxy {
  std::string host;
  std::uint16_t port = 1080;
};

// Reads one variable; nullptr when unset.
using GetEnv = std::function<const char*(const char*)>;

// The proxy for url, or none. A proxy URL is "host", "host:port" or
// "http://host[:port]" (port 1080 when none is written); any other scheme
// and a user name or password are refused, with a text that says so.
Result<std::optional<Proxy>, std::string> proxy_for(const Url& url, const GetEnv& getenv);

// no_proxy's rule: "*" for every host, otherwise a list of host names (each
// also covering its subdomains; a leading dot is ignored) and IP addresses,
// separated by commas or spaces.
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

}  // namespace vireo::http
