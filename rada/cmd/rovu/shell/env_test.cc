#include "rada/cmd/rovu/shell/env.h"

#include <gtest/gtest.h>

namespace rada::cmd::rovu::shell {
namespace {

TEST(ProxyUrlTest, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"http://127.0.0.1:7890", "http://host.tamsider.internal:7890"},
      {"http://localhost", "http://host.tamsider.internal"},
      {"http://localhost/", "http://host.tamsider.internal/"},
      {"socks5://[::1]:1080", "socks5://host.tamsider.internal:1080"},
      {"http://[::1]", "http://[::1]"},  // the bracketed text is the host: not a loopback host
      {"http://proxy.example.com:3128", "http://proxy.example.com:3128"},
      {"http://127.0.0.2:3128", "http://127.0.0.2:3128"},
      {"http://user:p%40ss@127.0.0.1:3128/path?q=1#f",
       "http://user:p%40ss@host.tamsider.internal:3128/path?q=1#f"},
      {"http://a@b@localhost:1", "http://a@b@host.tamsider.internal:1"},
      {"http://127.0.0.1:", "http://host.tamsider.internal"},
      {"HTTP://LOCALHOST:1", "HTTP://LOCALHOST:1"},  // hosts compare exactly
      {"127.0.0.1:7890", nullptr},                   // no scheme
      {"localhost:7890", nullptr},                   // a scheme but no authority
      {"", nullptr},
      {"://127.0.0.1", nullptr},
      {"1http://127.0.0.1", nullptr},
      {"http://127.0.0.1:80a", nullptr},
      {"http://[::1", nullptr},
      {"http://::1:8080", nullptr},  // too many colons
      {"http://127.0.0.1\n:1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = translateOneProxyUrl(c.in, ProxyToLinux);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ProxyUrlTest, SplitHostPortLikeGo) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error, `port` then holds its text's end
    const char* port;
  } cases[] = {
      {"a:1", "a", "1"},
      {"[::1]:2", "::1", "2"},
      {":3", "", "3"},
      {"a", nullptr, "missing port in address"},
      {"[::1]", nullptr, "missing port in address"},
      {"", nullptr, "missing port in address"},
      {"::1:2", nullptr, "too many colons in address"},
      {"[::1]::2", nullptr, "too many colons in address"},
      {"[a]b:1", nullptr, "missing port in address"},
      {"[a:1", nullptr, "missing ']' in address"},
      {"a]:1", nullptr, "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    if (c.host == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().ends_with(c.port)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.port);
    }
  }
}

TEST(ProxyToLinuxTest, OnlyLoopbackHosts) {
  EXPECT_EQ(ProxyToLinux("localhost", "8080"), "host.tamsider.internal:8080");
  EXPECT_EQ(ProxyToLinux("::1", ""), "host.tamsider.internal");
  EXPECT_EQ(ProxyToLinux("127.0.0.1", ""), "host.tamsider.internal");
  EXPECT_FALSE(ProxyToLinux("[::1]", ""));
  EXPECT_FALSE(ProxyToLinux("example.com", "1"));
}

TEST(OSToClientEnvTest, Table) {
  struct Case {
    const char* name;
    EnvMap env;
    EnvMap want;
  } cases[] = {
      {"pass-through present, also empty; others dropped",
       {{"TERM", "xterm"}, {"LANG", ""}, {"HOME", "/home/u"}, {"PATH", "/bin"}, {"DISPLAY", ":0"}},
       {{"TERM", "xterm"}, {"LANG", ""}, {"DISPLAY", ":0"}}},
      {"LC_ names of at least three characters",
       {{"LC_", "a"}, {"LC", "b"}, {"LC_ALL", "C"}, {"XLC_X", "c"}, {"lc_all", "d"}},
       {{"LC_", "a"}, {"LC_ALL", "C"}}},
      {"proxies rewritten, an unparsable one kept",
       {{"HTTP_PROXY", "http://127.0.0.1:7890"},
        {"https_proxy", "127.0.0.1:7890"},
        {"ALL_PROXY", "socks5://[::1]:1080"},
        {"NO_PROXY", "localhost"}},
       {{"HTTP_PROXY", "http://host.tamsider.internal:7890"},
        {"https_proxy", "127.0.0.1:7890"},
        {"ALL_PROXY", "socks5://host.tamsider.internal:1080"}}},
      {"TAMSENV naming HTTP_PROXY copies the raw value over the translated one",
       {{"TAMSENV", "HTTP_PROXY"}, {"HTTP_PROXY", "http://localhost:1"}},
       {{"TAMSENV", "HTTP_PROXY"}, {"HTTP_PROXY", "http://localhost:1"}}},
      {"TAMSENV items with a flag after '/', an absent name, an empty item",
       {{"TAMSENV", "EDITOR/p::VISUAL:MISSING"}, {"EDITOR", "vim"}, {"VISUAL", "code"}},
       {{"TAMSENV", "EDITOR/p::VISUAL:MISSING"}, {"EDITOR", "vim"}, {"VISUAL", "code"}}},
      {"WSLENV when TAMSENV is empty",
       {{"TAMSENV", ""}, {"WSLENV", "GOPATH/l"}, {"GOPATH", "/g"}},
       {{"TAMSENV", ""}, {"WSLENV", "GOPATH/l"}, {"GOPATH", "/g"}}},
      {"TAMSENV wins over WSLENV",
       {{"TAMSENV", "A"}, {"WSLENV", "B"}, {"A", "1"}, {"B", "2"}},
       {{"TAMSENV", "A"}, {"WSLENV", "B"}, {"A", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OSToClientEnv(c.env, ProxyToLinux);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace rada::cmd::rovu::shell
