// The bypass filter as one table of (exception entries, host, DNS memory) -> bypass, the
// completion of abbreviated networks, proxy URLs, and the dialer factory.
#include "vodu/vnet/proxy/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/http/socket.h"

namespace vodu::vnet::proxy {
namespace {

TEST(ProxyFilterTest, AddFromStringAndTestBypass) {
  struct Case {
    std::vector<std::string> entries;
    std::string host;
    bool bypass;
  } cases[] = {
      // Networks, with abbreviated IPv4 forms completed.
      {{"169.254/16"}, "169.254.3.4", true},
      {{"169.254/16"}, "169.255.0.1", false},
      {{"10/8"}, "10.200.1.1", true},
      {{"172.16.1/24"}, "172.16.1.77", true},
      {{"172.16.1/24"}, "172.16.2.1", false},
      {{"203.0.113.0/24"}, "203.0.113.7", true},
      {{"203.0.113.0/24/"}, "203.0.113.7", true},  // one trailing slash dropped
      {{"fd00::/8"}, "fd12::1", true},
      {{"fd00::/8"}, "fe80::1", false},
      {{"10.0.0.0/99"}, "10.0.0.1", false},  // skipped with a warning
      // A prefix never matches the other family, nor the IPv4-mapped form.
      {{"10.0.0.0/8"}, "::ffff:10.0.0.1", false},
      {{"0.0.0.0/0"}, "2001:db8::1", false},
      // Addresses: exact, surrounded by blanks, zones compared too.
      {{"  10.1.2.3  "}, "10.1.2.3", true},
      {{"  10.1.2.3  "}, "10.1.2.4", false},
      {{"fe80::1%eth0"}, "fe80::1%eth0", true},
      {{"fe80::1%eth0"}, "fe80::1", false},
      // Zones.
      {{"*.b.c"}, "a.b.c", true},
      {{"*.b.c"}, "b.c", true},
      {{"*.b.c"}, "ab.c", false},
      {{"*.b.c."}, "x.b.c", true},
      {{"*.example.test"}, "www.example.test", true},
      // Host names: exact, case kept, a trailing dot dropped; a leading dot is a host entry.
      {{"B.c."}, "B.c", true},
      {{"B.c."}, "b.c", false},
      {{".b.c"}, ".b.c", true},
      {{".b.c"}, "a.b.c", false},
      {{"localhost"}, "localhost", true},
      {{""}, "", false},
      {{"   "}, "x", false},
      // Several entries, in order.
      {{"a.test", "10/8", "*.b.test"}, "q.b.test", true},
      {{"a.test", "10/8", "*.b.test"}, "c.test", false},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& e : c.entries) name += "[" + e + "]";
    SCOPED_TRACE(name + " host " + c.host);
    PerHost f;
    for (const auto& e : c.entries) f.AddFromString(e);
    EXPECT_EQ(f.TestBypass(c.host, nullptr), c.bypass);
  }
}

TEST(ProxyFilterTest, AddressesTurnBackIntoTheNamesTheGuestResolved) {
  PerHost f;
  f.AddFromString("*.b.c");
  f.AddFromString("intranet");
  const std::map<std::string, std::string> resolved = {
      {"198.51.100.5", "a.b.c"}, {"198.51.100.6", "intranet"}, {"2001:db8::5", "x.b.c"}};
  ReverseNameFunc dns = [&](const pkg::tcpip::Address& a) {
    auto it = resolved.find(a.String());
    return it == resolved.end() ? std::string() : it->second;
  };
  struct Case {
    std::string host;
    bool with_dns, bypass;
  } cases[] = {
      {"198.51.100.5", true, true},   {"198.51.100.6", true, true},
      {"2001:db8::5", true, true},    {"198.51.100.7", true, false},  // never given out
      {"198.51.100.5", false, false},                                 // no DNS server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.with_dns ? " with DNS" : " without DNS"));
    EXPECT_EQ(f.TestBypass(c.host, c.with_dns ? &dns : nullptr), c.bypass);
  }
}

TEST(ProxyFilterTest, EntriesLandInTheirLists) {
  PerHost f;
  for (const char* e : {"10/8", "fd00::/8", "1.2.3.4", "*.z.test", "*.", "h.test.", "bad/99"}) {
    f.AddFromString(e);
  }
  ASSERT_EQ(f.bypassNetworks.size(), 2u);
  EXPECT_EQ(f.bypassNetworks[0].bits, 8);
  EXPECT_EQ(f.bypassIPs.size(), 1u);
  EXPECT_EQ(f.bypassZones, (std::vector<std::string>{".z.test", "."}));
  EXPECT_EQ(f.bypassHosts, (std::vector<std::string>{"h.test"}));
  f.AddZone("y.test.");
  f.AddHost("k.test.");
  EXPECT_EQ(f.bypassZones.back(), ".y.test");
  EXPECT_EQ(f.bypassHosts.back(), "k.test");
}

TEST(ProxyFilterTest, ConvertLazyCidr) {
  const std::pair<std::string, std::string> cases[] = {
      {"10/8", "10.0.0.0/8"},           {"192.168/16", "192.168.0.0/16"},
      {"172.16.1/24", "172.16.1.0/24"}, {"1.2.3.4.5/8", "1.2.3.4/8"},
      {"fd00::/8", "fd00::/8"},         {"abc/8", "abc/8"},
      {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(convertLazyCidr(in), want) << in;
}

TEST(ProxyURLTest, ParsesUserInformationHostAndPort) {
  struct Case {
    std::string raw, scheme, user, password, hostname, port;
    bool has_user, has_password;
  } cases[] = {
      {"http://u:p@proxy.test:3128", "http", "u", "p", "proxy.test", "3128", true, true},
      {"HTTPS://proxy.test", "https", "", "", "proxy.test", "", false, false},
      {"socks5://u@[::1]:1081", "socks5", "u", "", "::1", "1081", true, false},
      {"socks5h://a%40b:p%3Aw@10.0.0.5", "socks5h", "a@b", "p:w", "10.0.0.5", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->has_user, c.has_user);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->has_password, c.has_password);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    if (c.has_user) {
      EXPECT_EQ(u->Redacted(), u->scheme + "://xxxxx@" + u->host);
    }
  }
  EXPECT_FALSE(ParseURL("http://u:p@proxy test:1"));
}

TEST(ProxyDialerTest, UnknownSchemeFails) {
  auto u = ParseURL("ftp://proxy.test:21");
  ASSERT_TRUE(u);
  auto d = FromURL(*u, nullptr);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "proxy: unknown scheme: ftp");
}

TEST(ProxyDialerTest, RegisteredSchemeIsUsedAndReplaceable) {
  int first = 0, second = 0;
  RegisterDialerType("test-scheme",
                     [&](const URL&, Dialer*) -> base::Result<std::unique_ptr<Dialer>> {
                       first++;
                       return base::Error(base::ErrorKind::kInvalidArgument, "first");
                     });
  RegisterDialerType("test-scheme",
                     [&](const URL&, Dialer*) -> base::Result<std::unique_ptr<Dialer>> {
                       second++;
                       return base::Error(base::ErrorKind::kInvalidArgument, "second");
                     });
  auto u = ParseURL("test-scheme://x:1");
  ASSERT_TRUE(u);
  auto d = FromURL(*u, nullptr);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "second");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// A SOCKS URL without a port goes to 1080; with only a user name, the password is empty, so a
// proxy that asks for user-name authentication makes the dial fail before anything is sent.
TEST(ProxyDialerTest, SocksUrlDefaultsAndEmptyPassword) {
  for (const char* scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    auto u = ParseURL(std::string(scheme) + "://127.0.0.1");
    ASSERT_TRUE(u);
    auto d = FromURL(*u, nullptr);
    ASSERT_TRUE(d) << d.error().message();
    auto ln = base::http::ListenTcp("127.0.0.1:1080");
    if (!ln) GTEST_SKIP() << "port 1080 is taken: " << ln.error().message();
    std::thread t([&] {
      auto c = (*ln)->Accept();
      if (!c) return;
      char b[3];
      (void)(*c)->Read(b, 3);
      (void)(*c)->Write(std::string("\x05\x02", 2));
      char rest[16];
      (void)(*c)->Read(rest, sizeof rest);
    });
    auto u2 = ParseURL(std::string(scheme) + "://user@127.0.0.1");
    ASSERT_TRUE(u2);
    auto d2 = FromURL(*u2, nullptr);
    ASSERT_TRUE(d2);
    auto conn = (*d2)->DialContext(
        Context::WithDeadline(base::http::Deadline::After(std::chrono::seconds(5))).get(), "tcp",
        "10.0.0.1:80");
    (*ln)->Close();
    t.join();
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("127.0.0.1:1080->10.0.0.1:80: invalid username/password"),
              std::string::npos)
        << conn.error().message();
  }
}

TEST(ProxyAddressTest, SplitAndJoin) {
  std::string h, p;
  ASSERT_TRUE(SplitHostPort("[::1]:80", &h, &p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "80");
  base::Status st = SplitHostPort("example.test", &h, &p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrMissingPort));
  EXPECT_FALSE(SplitHostPort("a:b:c", &h, &p).error().Is(kErrMissingPort));
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("a.test", "80"), "a.test:80");
}

}  // namespace
}  // namespace vodu::vnet::proxy
