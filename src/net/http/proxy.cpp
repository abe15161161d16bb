/*
 * Picks the proxy for a URL. The exclusion list is consulted first, and a match ends the search
 * before a proxy variable is read; then come the variable for the URL's scheme and the one shared
 * by both. The chosen text goes through parse_url, so a proxy's host and port obey the same syntax
 * as other URLs. Nothing is cached: each call reads the variables again through getenv.
 */
#include "net/http/proxy.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <initializer_list>

namespace vireo::http {

namespace {

// The order of names is their precedence. An empty value counts as unset, so an empty https_proxy
// still lets HTTPS_PROXY apply.
const char* first_set(const GetEnv& getenv, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim_dot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// Addresses compared in their canonical form ("::0001" is "::1").
std::optional<boost::asio::ip::address> address_of(std::string_view text) {
  if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

Result<Proxy, std::string> parse_proxy(std::string_view text) {
  std::string full(text);
  // parse_url needs a scheme: without this, "proxy:3128" would be read as scheme "proxy".
  if (full.find("://") == std::string::npos) full = "http://" + full;
  const auto scheme = std::string_view(full).substr(0, full.find("://"));
  if (!iequal(scheme, "http")) return fmt::format("unsupported proxy scheme '{}'", scheme);
  auto url = parse_url(full);
  if (!url) {
    if (full.find('@') != std::string::npos) {
      return std::string("a user name or password in a proxy URL is not supported");
    }
    return fmt::format("bad proxy URL: {}", url.error());
  }
  return Proxy{url->host, url->port_written ? url->port : std::uint16_t{1080}};
}

}  // namespace

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
  host = trim_dot(host);
  const auto host_address = address_of(host);
  constexpr std::string_view kSeparators = ", \t";
  while (!no_proxy.empty()) {
    const auto start = no_proxy.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) break;
    no_proxy.remove_prefix(start);
    const auto end = no_proxy.find_first_of(kSeparators);
    std::string_view entry = no_proxy.substr(0, end);
    no_proxy.remove_prefix(end == std::string_view::npos ? no_proxy.size() : end);

    if (entry == "*") return true;
    // An address matches only as a whole address. The suffix rule below would let an entry "0.0.1"
    // cover 10.0.0.1.
    if (host_address) {
      if (address_of(entry) == host_address) return true;
      continue;
    }
    if (entry.starts_with('.')) entry.remove_prefix(1);
    entry = trim_dot(entry);
    // An entry such as "." has nothing left once its dots are gone.
    if (entry.empty()) continue;
    if (iequal(host, entry)) return true;
    // The dot before the suffix marks a label boundary: "example.com" covers "a.example.com" but
    // not "badexample.com".
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        iequal(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<Proxy>, std::string> proxy_for(const Url& url, const GetEnv& getenv) {
  if (const char* no_proxy = first_set(getenv, {"no_proxy", "NO_PROXY"})) {
    if (bypasses_proxy(url.host, no_proxy)) return std::optional<Proxy>();
  }
  const char* chosen = url.tls() ? first_set(getenv, {"https_proxy", "HTTPS_PROXY"})
                                 : first_set(getenv, {"http_proxy"});
  if (chosen == nullptr) chosen = first_set(getenv, {"all_proxy", "ALL_PROXY"});
  if (chosen == nullptr) return std::optional<Proxy>();
  auto proxy = parse_proxy(chosen);
  if (!proxy) return std::move(proxy).error();
  return std::optional<Proxy>(std::move(proxy).value());
}

}  // namespace vireo::http
