/*
 * Runs ParseURL, ResolveReference and URLScheme on fixed addresses, without any network use.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirefold::http {
namespace {

TEST(Addresses, ParseAndResolve) {
  base::Result<URLParts> u = ParseURL("HTTPS://API.Example.COM/v1?x=1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Host, "api.example.com");
  EXPECT_EQ(u->Port, 443);
  // The port above came from the scheme, not from the address.
  EXPECT_FALSE(u->ExplicitPort);
  u = ParseURL("http://[::1]:8080/");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Host, "::1");
  EXPECT_EQ(u->Port, 8080);
  EXPECT_TRUE(u->ExplicitPort);
  // A space in the host makes the parse fail.
  EXPECT_FALSE(ParseURL("http://exa mple.com/").has_value());

  struct Case {
    std::string base, ref, want;
  };
  // The rows go from relative references to absolute ones. "//other/x" keeps only the scheme of
  // its base, and the ftp and mailto rows come back exactly as written.
  const std::vector<Case> cases = {
      {"http://h:81/a/b?q", "../c", "http://h:81/c"},
      {"http://h:81/a/b?q", "/x?y", "http://h:81/x?y"},
      {"http://h:81/a/b?q", "//other/x", "http://other/x"},
      {"http://h:81/a/b?q", "https://s/", "https://s/"},
      {"http://h/a", "ftp://files/x", "ftp://files/x"},
      {"http://h/a", "mailto:a@b", "mailto:a@b"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ResolveReference(c.base, c.ref);
    ASSERT_TRUE(got.has_value()) << c.ref;
    EXPECT_EQ(*got, c.want) << c.ref;
  }
  // The scheme keeps its case here, unlike URLParts::Scheme.
  EXPECT_EQ(URLScheme("HTTP://x"), "HTTP");
  EXPECT_EQ(URLScheme("/relative:path"), "");
  EXPECT_EQ(URLScheme("1http://x"), "");
}

}  // namespace
}  // namespace mirefold::http
