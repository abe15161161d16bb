/*
 * Turns text into a Url whose parts can go into a request. parse_url splits and checks an absolute
 * URL; resolve_location hands it locations that bring their own host and merges the others with
 * the base's path. Both build the target with make_target, so it starts with '/', has its dot
 * segments resolved and has spaces and non-ASCII bytes escaped. Fragments are dropped, and control
 * characters are refused before a target is built, so a line break cannot reach it. Url::authority
 * does the reverse for host and port, putting back the brackets that parsing removed.
 */
#include "net/http/url.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <cctype>

namespace vireo::http {

namespace {

bool has_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The length of a leading "scheme:", or 0.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Servers send spaces and UTF-8 in Location headers; a request line may not.
std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // '%' passes through unchanged, so text already escaped can be encoded again without harm, as
    // happens when a base target is merged. "é" in UTF-8 becomes "%C3%A9".
    if (c == ' ' || c >= 0x80) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void drop_last_segment(std::string& out) {
  const auto slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  // Each pass moves one segment to out or resolves a dot segment. For "/a/b/../c", out grows to
  // "/a/b", "/../c" cuts it to "/a" and leaves "/c", and the result is "/a/c". A ".." at the root
  // finds out empty and changes nothing.
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment(out);
    } else if (in == "/..") {
      in = "/";
      drop_last_segment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a segment keeps its own leading slash: "/a/b" gives "/a"
      // and leaves "/b".
      const auto next = in.find('/', 1);
      out.append(in.substr(0, next));
      in.remove_prefix(next == std::string_view::npos ? in.size() : next);
    }
  }
  return out;
}

std::string make_target(std::string_view path, std::string_view query) {
  std::string p = remove_dot_segments(path);
  if (p.empty() || p.front() != '/') p = std::string("/").append(p);
  return encode(p) + encode(query);
}

bool valid_reg_name(std::string_view host) {
  for (unsigned char c : host) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

Result<std::uint16_t, std::string> parse_port(std::string_view text, bool tls) {
  if (text.empty()) return static_cast<std::uint16_t>(tls ? 443 : 80);
  unsigned value = 0;
  for (unsigned char c : text) {
    // Testing value before it is multiplied keeps it at 655359 or less, so a long run of digits
    // cannot wrap round to a valid port. The test after the loop catches an excess made by the
    // last digit, and zero.
    if (!std::isdigit(c) || value > 65535) return std::string("malformed URL: bad port");
    value = value * 10 + (c - '0');
  }
  if (value == 0 || value > 65535) return std::string("malformed URL: bad port");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string Url::authority() const {
  // A colon can only mean IPv6 in a parsed host, since valid_reg_name refuses one. Host
  // "fe80::1%eth0" with port 8080 is written "[fe80::1]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  // The zone means something only on this machine.
  const std::string_view name = std::string_view(host).substr(0, v6 ? host.find('%') : host.size());
  if (default_port()) return v6 ? fmt::format("[{}]", name) : std::string(name);
  return v6 ? fmt::format("[{}]:{}", name, port) : fmt::format("{}:{}", name, port);
}

Result<Url, std::string> parse_url(std::string_view text) {
  if (has_control(text)) return std::string("malformed URL: control character");
  const std::size_t colon = scheme_length(text);
  if (colon == 0) return std::string("malformed URL: no scheme");
  Url url;
  url.scheme = lower(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") {
    return fmt::format("unsupported URL scheme '{}'", url.scheme);
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::string("malformed URL: no host");
  rest.remove_prefix(2);
  // The authority stops at the first of these characters, so an '@' in the path or query is not
  // taken for a user name.
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return std::string("a user name or password in a URL is not supported");
  }

  std::string_view port_text;
  boost::system::error_code ec;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::string("malformed URL: bad IPv6 address");
    url.host = authority.substr(1, close - 1);
    // A zone is written "%25" in a URL.
    if (auto zone = url.host.find("%25"); zone != std::string::npos) {
      // Keeps the '%' and skips the "25" after it: "fe80::1%25eth0" becomes "fe80::1%eth0".
      url.host = url.host.substr(0, zone + 1) + url.host.substr(zone + 3);
    }
    boost::asio::ip::make_address_v6(url.host, ec);
    if (ec || url.host.empty()) return std::string("malformed URL: bad IPv6 address");
    url.ip_literal = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string("malformed URL: bad port");
      port_text = after.substr(1);
    }
  } else {
    // Splits at the first colon; a second one lands in the port text, where parse_port refuses it.
    const auto port_colon = authority.find(':');
    url.host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    if (url.host.empty()) return std::string("malformed URL: no host");
    if (!valid_reg_name(url.host)) return std::string("malformed URL: bad host name");
    // Failure here is no error; it means that the host is a name rather than an IPv4 address.
    boost::asio::ip::make_address_v4(url.host, ec);
    url.ip_literal = !ec;
  }
  auto port = parse_port(port_text, url.tls());
  if (!port) return std::move(port).error();
  url.port = *port;
  url.port_written = !port_text.empty();

  // The fragment goes first, so that a '?' inside it does not start a query.
  tail = tail.substr(0, tail.find('#'));
  const auto query = tail.find('?');
  url.target =
      make_target(tail.substr(0, query),
                  query == std::string_view::npos ? std::string_view() : tail.substr(query));
  return url;
}

Result<Url, std::string> resolve_location(const Url& base, std::string_view location) {
  if (scheme_length(location) != 0) return parse_url(location);
  if (location.starts_with("//")) return parse_url(base.scheme + ":" + std::string(location));
  // The two returns above get this check from parse_url; a relative location has to be checked
  // here.
  if (has_control(location)) return std::string("malformed URL: control character");

  location = location.substr(0, location.find('#'));
  const auto query_at = location.find('?');
  const std::string_view path = location.substr(0, query_at);
  std::string_view query =
      query_at == std::string_view::npos ? std::string_view() : location.substr(query_at);
  const auto base_query_at = base.target.find('?');
  const std::string_view base_path = std::string_view(base.target).substr(0, base_query_at);

  std::string merged;
  if (path.empty()) {
    merged = base_path;
    // Only a location with neither path nor query inherits the base's query. Against "/a?x", "#f"
    // gives "/a?x", "?y" gives "/a?y" and a bare "?" gives "/a?".
    if (query_at == std::string_view::npos && base_query_at != std::string::npos) {
      query = std::string_view(base.target).substr(base_query_at);
    }
  } else if (path.front() == '/') {
    merged = path;
  } else {
    // Replaces what follows the last slash of the base path: "c" against "/a/b?q" gives "/a/c".
    // The query was cut off earlier, so a slash inside it does not count.
    merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(path);
  }
  // The copy carries over scheme, host and port, so a relative location stays on the same server.
  Url url = base;
  url.target = make_target(merged, query);
  return url;
}

}  // namespace vireo::http
