#include "http/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace mirefold::http {
namespace {

TEST(Proxy, ChoiceFollowsGoRules) {
  ProxyConfig cfg;
  cfg.HTTPProxy = "proxy.corp:3128";
  cfg.HTTPSProxy = "https://secure-proxy.corp:8443";
  cfg.NoProxy = " internal.corp, .svc.local ,10.0.0.0/8, 192.168.1.5, [2001:db8::1]:8080, exact.io:8443, *.wild.io";
  struct Case {
    std::string url;
    std::string want;
  };
  const std::string kHttp = "http://proxy.corp:3128";
  const std::string kHttps = "https://secure-proxy.corp:8443";
  const std::vector<Case> cases = {
      {"http://api.example.com/v1", kHttp},
      {"https://api.example.com/v1", kHttps},
      {"http://localhost:8080/", ""},
      {"http://127.0.0.1/", ""},
      {"http://127.9.9.9/", ""},
      {"http://[::1]:80/", ""},
      {"http://internal.corp/", ""},
      {"http://a.b.internal.corp/", ""},
      {"http://notinternal.corp/", kHttp},
      {"http://svc.local/", kHttp},  // a leading "." matches subdomains only
      {"http://x.svc.local/", ""},
      {"http://10.2.3.4/", ""},
      {"http://11.2.3.4/", kHttp},
      {"http://192.168.1.5:9000/", ""},
      {"http://192.168.1.6/", kHttp},
      {"http://[2001:db8::1]:8080/", ""},
      {"http://[2001:db8::1]:8081/", kHttp},
      {"https://exact.io:8443/", ""},
      {"https://exact.io/", kHttps},
      {"http://wild.io/", kHttp},
      {"http://a.wild.io/", ""},
      {"HTTP://INTERNAL.CORP/", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ProxyForURL(cfg, c.url);
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(*got, c.want) << c.url;
  }

  ProxyConfig all;
  all.HTTPProxy = "http://p:1";
  all.NoProxy = "foo, *";
  EXPECT_EQ(*ProxyForURL(all, "http://anything.example/"), "");

  ProxyConfig httpsOnly;
  httpsOnly.HTTPSProxy = "http://p:1";
  EXPECT_EQ(*ProxyForURL(httpsOnly, "http://plain.example/"), "");

  ProxyConfig bogus;
  bogus.HTTPProxy = "://";
  EXPECT_EQ(*ProxyForURL(bogus, "http://plain.example/"), "");

  ProxyConfig cgi;
  cgi.HTTPProxy = "http://p:1";
  cgi.HTTPSProxy = "http://p:2";
  cgi.CGI = true;
  EXPECT_FALSE(ProxyForURL(cgi, "http://plain.example/").has_value());
  EXPECT_EQ(*ProxyForURL(cgi, "https://secure.example/"), "http://p:2");
}

TEST(Proxy, EnvironmentUpperCaseFirst) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                        "REQUEST_METHOD"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    unsetenv(n);
  }
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("https_proxy", "http://lower-s:1", 1);
  setenv("no_proxy", "skip.me", 1);
  ProxyConfig c = ProxyConfig::FromEnvironment();
  EXPECT_EQ(c.HTTPProxy, "http://upper:1");
  EXPECT_EQ(c.HTTPSProxy, "http://lower-s:1");
  EXPECT_EQ(c.NoProxy, "skip.me");
  EXPECT_FALSE(c.CGI);
  setenv("HTTP_PROXY", "", 1);  // empty counts as unset
  EXPECT_EQ(ProxyConfig::FromEnvironment().HTTPProxy, "http://lower:1");
  for (const Saved& s : saved) {
    if (s.value) {
      setenv(s.name.c_str(), s.value->c_str(), 1);
    } else {
      unsetenv(s.name.c_str());
    }
  }
}

}  // namespace
}  // namespace mirefold::http
