/*
 * Table tests for the URL parser and the redaction. Each row is one input with its expected
 * outcome, and the row's text is put in the trace so that a failure names it. The parse table
 * mixes good and bad input, while the redaction table checks RedactProxyURL and HasCredentials
 * together, since both must agree on whether user information is present.
 */
#include "vodu/vmconfig/proxyurl.h"

#include "gtest/gtest.h"

namespace vodu::vmconfig {
namespace {

TEST(ProxyUrlTest, Parse) {
  struct Case {
    // A non-empty error marks a row that must fail; its other fields are then not looked at.
    std::string raw;
    std::string scheme, host, path, error;
    bool userinfo = false;
  } cases[] = {
      {"http://proxy.example:3128", "http", "proxy.example:3128", "", ""},
      {"HTTPS://proxy.example", "https", "proxy.example", "", ""},
      {"socks5://u:p@[2001:db8::1]:1080/", "socks5", "[2001:db8::1]:1080", "/", "", true},
      {"http://proxy.example:3128/a%20b", "http", "proxy.example:3128", "/a b", ""},
      {"proxy.example:3128", "proxy.example", "", "", ""},
      {"", "", "", "", ""},
      {"http://[::1", "", "", "", "parse \"http://[::1\": missing ']' in host"},
      {"http://proxy.example:31a8", "", "", "",
       "parse \"http://proxy.example:31a8\": invalid port \":31a8\" after host"},
      {":3128", "", "", "", "parse \":3128\": missing protocol scheme"},
      {"http://pro xy", "", "", "",
       "parse \"http://pro xy\": invalid character \" \" in host name"},
      {"http://x/%zz", "", "", "", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x\n", "", "", "", "parse \"http://x\n\": net/url: invalid control character in URL"},
      {"1http://x", "", "", "",
       "parse \"1http://x\": first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(u);
      // The whole message is compared, so these rows also pin the quoted input and the order in
      // which the parser applies its checks.
      EXPECT_EQ(u.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->has_userinfo, c.userinfo);
  }
}

// The "p@th" row shows that an "@" in the path is no user information. The last row lacks its "]"
// and would not parse, yet must still be redacted, because error texts quote such input.
TEST(ProxyUrlTest, Redact) {
  struct Case {
    std::string raw, want;
    bool creds;
  } cases[] = {
      {"http://alice:pw@proxy.example:3128", "http://xxxxx@proxy.example:3128", true},
      {"http://token@proxy.example", "http://xxxxx@proxy.example", true},
      {"http://a@b:c@proxy.example/", "http://xxxxx@proxy.example/", true},
      {"http://proxy.example:3128/p@th", "http://proxy.example:3128/p@th", false},
      {"auto", "auto", false},
      {"none", "none", false},
      {"http://u:p@[::1", "http://xxxxx@[::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(RedactProxyURL(c.raw), c.want);
    EXPECT_EQ(HasCredentials(c.raw), c.creds);
  }
}

}  // namespace
}  // namespace vodu::vmconfig
