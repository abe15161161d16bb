#include "net/http/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vireo::http {
namespace {

using Env = std::map<std::string, std::string>;

// "" for a direct connection, "host:port" for a proxy, or the error text.
std::string choose(const std::string& url, const Env& env) {
  auto parsed = parse_url(url);
  EXPECT_TRUE(parsed) << url;
  auto getenv = [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto proxy = proxy_for(*parsed, getenv);
  if (!proxy) return "error: " + proxy.error();
  if (!*proxy) return "";
  return (*proxy)->host + ":" + std::to_string((*proxy)->port);
}

TEST(ProxyFor, VariablesAsCurlReadsThem) {
  const struct {
    std::string url;
    Env env;
    std::string expected;
  } cases[] = {
      {"https://a.test/", {}, ""},
      {"https://a.test/", {{"https_proxy", "http://p.test:3128"}}, "p.test:3128"},
      {"https://a.test/", {{"HTTPS_PROXY", "p.test"}}, "p.test:1080"},
      {"https://a.test/", {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}}, "low:1"},
      {"https://a.test/", {{"http_proxy", "p.test:3128"}}, ""},
      {"http://a.test/", {{"http_proxy", "p.test:3128"}}, "p.test:3128"},
      // Upper case is not read for http: a CGI request's Proxy header sets it.
      {"http://a.test/", {{"HTTP_PROXY", "p.test:3128"}}, ""},
      {"http://a.test/", {{"https_proxy", "p.test:3128"}}, ""},
      {"http://a.test/", {{"all_proxy", "all:8"}}, "all:8"},
      {"https://a.test/", {{"ALL_PROXY", "all:8"}}, "all:8"},
      {"https://a.test/", {{"https_proxy", "one:1"}, {"all_proxy", "all:8"}}, "one:1"},
      {"https://a.test/", {{"https_proxy", ""}, {"all_proxy", "all:8"}}, "all:8"},
      {"https://a.test/", {{"https_proxy", "[::1]:3128"}}, "::1:3128"},
      {"https://a.test/", {{"https_proxy", "HTTP://p.test/"}}, "p.test:1080"},
      {"https://a.test/", {{"https_proxy", "p.test:3128"}, {"no_proxy", "a.test"}}, ""},
      {"https://a.test/", {{"https_proxy", "p.test:3128"}, {"NO_PROXY", "*"}}, ""},
      {"https://a.test/",
       {{"https_proxy", "socks5://p.test:1080"}},
       "error: unsupported proxy scheme 'socks5'"},
      {"https://a.test/",
       {{"https_proxy", "https://p.test:3128"}},
       "error: unsupported proxy scheme 'https'"},
      {"https://a.test/",
       {{"https_proxy", "http://user:secret@p.test:3128"}},
       "error: a user name or password in a proxy URL is not supported"},
      {"https://a.test/",
       {{"https_proxy", "p.test:99999"}},
       "error: bad proxy URL: malformed URL: bad port"},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [k, v] : c.env)
      env += k + "=" + v + " ";
    EXPECT_EQ(choose(c.url, c.env), c.expected) << c.url << " with " << env;
  }
}

TEST(BypassesProxy, NamesSuffixesAddressesAndStar) {
  const struct {
    std::string host;
    std::string no_proxy;
    bool direct;
  } cases[] = {
      {"gw.test", "gw.test", true},
      {"GW.Test", "gw.test", true},
      {"gw.test.", "gw.test", true},
      {"api.gw.test", "gw.test", true},
      {"api.gw.test", ".gw.test", true},
      {"gw.test", ".gw.test", true},
      {"evilgw.test", "gw.test", false},
      {"gw.test", "api.gw.test", false},
      {"gw.test", "other.test, gw.test", true},
      {"gw.test", "other.test gw.test", true},
      {"gw.test", " , ", false},
      {"anything", "*", true},
      {"anything", "*.test", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2,localhost", false},
      {"::1", "[::1]", true},
      {"::1", "0:0::1", true},
      {"10.0.0.1", "0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bypasses_proxy(c.host, c.no_proxy), c.direct) << c.host << " / " << c.no_proxy;
}

}  // namespace
}  // namespace vireo::http
