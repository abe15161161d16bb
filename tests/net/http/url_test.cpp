#include "net/http/url.hpp"

#include <gtest/gtest.h>

namespace vireo::http {
namespace {

struct Parsed {
  std::string scheme, host;
  bool ip;
  int port;
  std::string authority, target;
};

TEST(ParseUrl, AcceptedForms) {
  const std::pair<std::string, Parsed> cases[] = {
      {"http://example.com", {"http", "example.com", false, 80, "example.com", "/"}},
      {"https://example.com/", {"https", "example.com", false, 443, "example.com", "/"}},
      {"HTTPS://Example.COM:8443/a/b?x=1&y=2#frag",
       {"https", "Example.COM", false, 8443, "Example.COM:8443", "/a/b?x=1&y=2"}},
      {"http://example.com:80/a", {"http", "example.com", false, 80, "example.com", "/a"}},
      {"http://example.com:443/a", {"http", "example.com", false, 443, "example.com:443", "/a"}},
      {"https://example.com:/a", {"https", "example.com", false, 443, "example.com", "/a"}},
      {"http://example.com?q", {"http", "example.com", false, 80, "example.com", "/?q"}},
      {"http://example.com#top", {"http", "example.com", false, 80, "example.com", "/"}},
      {"http://127.0.0.1:8080/x", {"http", "127.0.0.1", true, 8080, "127.0.0.1:8080", "/x"}},
      {"http://[::1]/x", {"http", "::1", true, 80, "[::1]", "/x"}},
      {"https://[2001:db8::7]:8443",
       {"https", "2001:db8::7", true, 8443, "[2001:db8::7]:8443", "/"}},
      {"http://[fe80::1%25lo]:81/", {"http", "fe80::1%lo", true, 81, "[fe80::1]:81", "/"}},
      {"http://my_host.local/", {"http", "my_host.local", false, 80, "my_host.local", "/"}},
      // Dot segments go; spaces and UTF-8 are encoded; what is encoded stays.
      {"http://h/a/./b/../c/%2E%2E/d", {"http", "h", false, 80, "h", "/a/c/%2E%2E/d"}},
      {"http://h/../../x", {"http", "h", false, 80, "h", "/x"}},
      {"http://h/a b?c d", {"http", "h", false, 80, "h", "/a%20b?c%20d"}},
      {"http://h/caf\xc3\xa9", {"http", "h", false, 80, "h", "/caf%C3%A9"}},
      {"http://h/a?b=/../c", {"http", "h", false, 80, "h", "/a?b=/../c"}},
  };
  for (const auto& [text, want] : cases) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text << ": " << url.error();
    EXPECT_EQ(url->scheme, want.scheme) << text;
    EXPECT_EQ(url->host, want.host) << text;
    EXPECT_EQ(url->ip_literal, want.ip) << text;
    EXPECT_EQ(url->port, want.port) << text;
    EXPECT_EQ(url->authority(), want.authority) << text;
    EXPECT_EQ(url->target, want.target) << text;
  }
}

TEST(ParseUrl, RefusedForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a url", "malformed URL: no scheme"},
      {"", "malformed URL: no scheme"},
      {"/just/a/path", "malformed URL: no scheme"},
      {"example.com/x", "malformed URL: no scheme"},
      {"ftp://127.0.0.1/x", "unsupported URL scheme 'ftp'"},
      {"file:///etc/passwd", "unsupported URL scheme 'file'"},
      {"FILE:///etc/passwd", "unsupported URL scheme 'file'"},
      {"gopher://h/", "unsupported URL scheme 'gopher'"},
      {"http:example.com", "malformed URL: no host"},
      {"http://", "malformed URL: no host"},
      {"http:///path", "malformed URL: no host"},
      {"http://:80/", "malformed URL: no host"},
      {"http://user:secret@example.com/", "a user name or password in a URL is not supported"},
      {"http://user@example.com/", "a user name or password in a URL is not supported"},
      {"http://example.com:0/", "malformed URL: bad port"},
      {"http://example.com:65536/", "malformed URL: bad port"},
      {"http://example.com:99999999999/", "malformed URL: bad port"},
      {"http://example.com:8o/", "malformed URL: bad port"},
      {"http://example.com:-1/", "malformed URL: bad port"},
      {"http://[::1/", "malformed URL: bad IPv6 address"},
      {"http://[]/", "malformed URL: bad IPv6 address"},
      {"http://[example.com]/", "malformed URL: bad IPv6 address"},
      {"http://[::1]8080/", "malformed URL: bad port"},
      {"http://exa mple.com/", "malformed URL: bad host name"},
      {"http://example.com\\evil/", "malformed URL: bad host name"},
      {"http://h/a\r\nX-Injected: 1", "malformed URL: control character"},
      {std::string("http://h/a\0b", 12), "malformed URL: control character"},
  };
  for (const auto& [text, error] : cases) {
    auto url = parse_url(text);
    ASSERT_FALSE(url) << text << " gave " << url->text();
    EXPECT_EQ(url.error(), error) << text;
  }
}

TEST(ResolveLocation, AgainstTheCurrentUrl) {
  auto base = parse_url("https://h.example:8443/a/b/c?q=1");
  ASSERT_TRUE(base);
  const std::pair<std::string, std::string> cases[] = {
      {"d", "https://h.example:8443/a/b/d"},
      {"./d/", "https://h.example:8443/a/b/d/"},
      {"../d", "https://h.example:8443/a/d"},
      {"../../../../d", "https://h.example:8443/d"},
      {".", "https://h.example:8443/a/b/"},
      {"/d?x", "https://h.example:8443/d?x"},
      {"?y=2", "https://h.example:8443/a/b/c?y=2"},
      {"#part", "https://h.example:8443/a/b/c?q=1"},
      {"", "https://h.example:8443/a/b/c?q=1"},
      {"d e", "https://h.example:8443/a/b/d%20e"},
      {"//other.example/x", "https://other.example/x"},
      {"http://other.example:8080/y#z", "http://other.example:8080/y"},
      {"HTTP://other.example/", "http://other.example/"},
  };
  for (const auto& [location, want] : cases) {
    auto next = resolve_location(*base, location);
    ASSERT_TRUE(next) << location << ": " << next.error();
    EXPECT_EQ(next->text(), want) << location;
  }

  const std::pair<std::string, std::string> refused[] = {
      {"file:///etc/passwd", "unsupported URL scheme 'file'"},
      {"ftp://h/x", "unsupported URL scheme 'ftp'"},
      {"//user@h/x", "a user name or password in a URL is not supported"},
      {"/a\nb", "malformed URL: control character"},
  };
  for (const auto& [location, error] : refused) {
    auto next = resolve_location(*base, location);
    ASSERT_FALSE(next) << location;
    EXPECT_EQ(next.error(), error) << location;
  }
}

}  // namespace
}  // namespace vireo::http
