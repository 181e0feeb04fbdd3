// The DNS server inside the virtual network, asked by real clients (dig, kdig, drill) from the
// Linux kernel as the guest, over UDP and TCP; the host's resolver configuration names an nsd in
// an "outside" namespace behind a router, which serves a fixture zone. The host's default route
// (through the router, which routes nowhere else) is what the server sees as the host's
// network; removing it makes the server silent for names that are not found. Needs root.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/guestlink/guest_link.h"
#include "tests/guestlink/outside.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/services/dns/dns.h"
#include "vodu/vnet/services/dns/nsd_fixture.h"
#include "vodu/vnet/testutil/shell.h"

namespace vodu::vnet::services::dnssrv {
namespace {

namespace addr = pellitonaddr;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using testutil::Output;

std::string g_skip;
std::string g_dir;
tests::guestlink::Outside g_net;

// The lines of a client's output with runs of blanks and tabs made one blank.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::string norm;
    for (char c : line) {
      const bool blank = c == ' ' || c == '\t';
      if (blank && (norm.empty() || norm.back() == ' ')) continue;
      norm += blank ? ' ' : c;
    }
    while (!norm.empty() && norm.back() == ' ') norm.pop_back();
    lines.push_back(norm);
  }
  return lines;
}

// Names compare without case: a client may print an owner name in the letters of the question
// that its compression pointer leads to.
bool HasLine(const std::string& out, const std::string& want) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const std::string& l : Lines(out)) {
    if (lower(l) == lower(want)) return true;
  }
  return false;
}

size_t CountContaining(const std::string& out, const std::string& part) {
  size_t n = 0;
  for (const std::string& l : Lines(out)) {
    if (!l.empty() && l[0] != ';' && l.find(part) != std::string::npos) n++;
  }
  return n;
}

struct Client {
  const char* name;
  bool tcp;
  // The command asking NAME of TYPE.
  std::string Ask(const std::string& name_, const std::string& type) const {
    const std::string t = std::string(name);
    if (t == "dig") {
      return "dig +time=3 +tries=1 " + std::string(tcp ? "+tcp " : "") + "@198.19.248.200 " +
             name_ + " " + type;
    }
    if (t == "kdig") {
      return "kdig +time=3 +retry=0 " + std::string(tcp ? "+tcp " : "") + "@198.19.248.200 " +
             name_ + " " + type;
    }
    return "timeout 10 drill " + std::string(tcp ? "-t " : "-u ") + "@198.19.248.200 " + name_ +
           " " + type;
  }
  // How the client prints the rcode.
  std::string Status(const std::string& rcode) const {
    return std::string(name) == "drill" ? "rcode: " + rcode : "status: " + rcode;
  }
};

constexpr Client kClients[] = {{"dig", false}, {"dig", true},    {"kdig", false},
                               {"kdig", true}, {"drill", false}, {"drill", true}};

class DnsNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    auto ns = GuestNamespace::Create({.mtu = 1500,
                                      .stack_mac = addr::kGatewayMAC,
                                      .guest_mac = addr::kGuestMAC,
                                      .static_neighbours = false});
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    base::Result<Started> st = StartUnixgramPair(1500);
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    gl_ = std::make_unique<GuestLink>(std::move(*ns), std::move(st->vm_end));
    DnsOptions o;
    o.resolv_conf = g_dir + "/resolv.conf";
    auto dns = ListenDNS(net_->Stack(), staticDnsHosts(), reverseDnsHosts(), addr::ServicesIP4(),
                         std::move(o));
    ASSERT_TRUE(dns) << dns.error().message();
    dns_ = std::move(*dns);
  }
  void TearDown() override {
    if (dns_) dns_->Close();
    if (net_) net_->Close();
    gl_.reset();
    dns_.reset();
    net_.reset();
  }
  std::string In(const std::string& cmd) {
    return Output("ip netns exec " + gl_->ns().name() + " sh -c '" + cmd + "' 2>&1");
  }

  std::unique_ptr<Network> net_;
  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<DnsServer> dns_;
};

TEST_F(DnsNetnsTest, ClientsGetTheStaticAndTheForwardedAnswers) {
  struct Case {
    const char* name;
    const char* type;
    const char* rcode;
    std::vector<std::string> lines;  // answer records that must be there
    const char* absent = nullptr;    // a part of a record line that must not be there
  } cases[] = {
      {"Vm.Tamsider.INTERNAL", "A", "NOERROR", {"vm.tamsider.internal. 3600 IN A 198.19.248.2"}},
      {"www.x.host.docker.internal",
       "A",
       "NOERROR",
       {"host.docker.internal. 3600 IN A 198.19.248.254"}},
      {"gateway.tamsider.internal",
       "AAAA",
       "NOERROR",
       {"gateway.tamsider.internal. 3600 IN AAAA fd07:b51a:cc66:f0::1"}},
      {"services.tamsider.internal", "AAAA", "NOERROR", {}, " IN AAAA "},
      {"201.248.19.198.in-addr.arpa",
       "PTR",
       "NOERROR",
       {"201.248.19.198.in-addr.arpa. 3600 IN PTR services2.tamsider.internal."}},
      {"alias.fixture.test",
       "A",
       "NOERROR",
       {"alias.fixture.test. 300 IN CNAME alias2.fixture.test.",
        "alias2.fixture.test. 300 IN CNAME www.fixture.test.",
        "www.fixture.test. 300 IN A 203.0.113.80"}},
      {"loop1.fixture.test", "A", "SERVFAIL", {}, " IN "},
      {"nosuch.fixture.test", "A", "NXDOMAIN", {}, " IN A "},
      {"v6only.fixture.test", "A", "NOERROR", {}, " IN A "},
      // Neither an A nor an AAAA record: the name exists all the same.
      {"txtonly.fixture.test", "A", "NOERROR", {}, " IN A "},
      {"www.fixture.test", "CNAME", "NOERROR", {}, " IN CNAME "},
      {"dangling.fixture.test",
       "A",
       "NOERROR",
       {"dangling.fixture.test. 300 IN CNAME missing.fixture.test."}},
      {"www.broken.test", "A", "SERVFAIL", {}, " IN A "},
      {"www.example.org", "A", "REFUSED", {}, " IN A "},
  };
  for (const Case& c : cases) {
    for (const Client& cl : kClients) {
      SCOPED_TRACE(std::string(c.name) + " " + c.type + " by " + cl.name +
                   (cl.tcp ? " over TCP" : " over UDP"));
      const std::string out = In(cl.Ask(c.name, c.type));
      EXPECT_NE(out.find(cl.Status(c.rcode)), std::string::npos) << out;
      for (const std::string& l : c.lines) EXPECT_TRUE(HasLine(out, l)) << l << "\n" << out;
      if (c.absent) {
        EXPECT_EQ(CountContaining(out, c.absent), 0u) << out;
      }
    }
  }
}

// Sixty records: cut with TC over UDP without EDNS0, whole over TCP.
TEST_F(DnsNetnsTest, ALargeAnswerIsTruncatedOverUdpAndWholeOverTcp) {
  const std::string udp =
      In("dig +time=3 +tries=1 +noedns +ignore @198.19.248.200 many.fixture.test A");
  EXPECT_NE(udp.find(" tc "), std::string::npos) << udp;
  const size_t cut = CountContaining(udp, " IN A 192.0.2.");
  EXPECT_GT(cut, 0u) << udp;
  EXPECT_LT(cut, 60u) << udp;
  const std::string kudp =
      In("kdig +time=3 +retry=0 +noedns +ignore @198.19.248.200 "
         "many.fixture.test A");
  EXPECT_NE(kudp.find(" tc"), std::string::npos) << kudp;
  for (const Client& cl : kClients) {
    if (!cl.tcp) continue;
    SCOPED_TRACE(cl.name);
    const std::string out = In(cl.Ask("many.fixture.test", "A"));
    EXPECT_EQ(CountContaining(out, " IN A 192.0.2."), 60u) << out;
  }
  // dig falls back to TCP by itself after the cut answer.
  const std::string fallback = In("dig +time=3 +tries=1 +noedns @198.19.248.200 many.fixture.test");
  EXPECT_EQ(CountContaining(fallback, " IN A 192.0.2."), 60u) << fallback;
}

// Without a default route the host has no network: a name that is not found gets no answer at
// all, while names that exist and the static names are still answered.
TEST_F(DnsNetnsTest, OfflineANotFoundNameIsNotAnswered) {
  ASSERT_EQ(std::system("ip route del default"), 0);
  const std::string missing = In("dig +time=2 +tries=1 @198.19.248.200 nosuch.fixture.test A");
  const std::string existing = In("dig +time=2 +tries=1 @198.19.248.200 www.fixture.test A");
  const std::string internal = In("dig +time=2 +tries=1 @198.19.248.200 vm.tamsider.internal A");
  ASSERT_EQ(std::system("ip route add default via 198.51.100.2"), 0);
  EXPECT_NE(missing.find("timed out"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("status:"), std::string::npos) << missing;
  EXPECT_TRUE(HasLine(existing, "www.fixture.test. 300 IN A 203.0.113.80")) << existing;
  EXPECT_TRUE(HasLine(internal, "vm.tamsider.internal. 3600 IN A 198.19.248.2")) << internal;
  // With the route back, the negative answer comes again.
  const std::string again = In("dig +time=3 +tries=1 @198.19.248.200 nosuch.fixture.test A");
  EXPECT_NE(again.find("status: NXDOMAIN"), std::string::npos) << again;
}

TEST_F(DnsNetnsTest, ReverseNameForAddrGivesTheLastNameAsked) {
  const pkg::tcpip::Address www = pkg::tcpip::AddrFrom4({203, 0, 113, 80});
  const pkg::tcpip::Address www6 =
      pkg::tcpip::AddrFrom16({0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80});
  EXPECT_EQ(dns_->ReverseNameForAddr(www), "");
  (void)In("dig +time=3 +tries=1 @198.19.248.200 www.fixture.test A");
  EXPECT_EQ(dns_->ReverseNameForAddr(www), "www.fixture.test");
  (void)In("dig +time=3 +tries=1 @198.19.248.200 Alias.Fixture.Test A");
  EXPECT_EQ(dns_->ReverseNameForAddr(www), "Alias.Fixture.Test");
  (void)In("dig +time=3 +tries=1 +tcp @198.19.248.200 www.fixture.test AAAA");
  EXPECT_EQ(dns_->ReverseNameForAddr(www6), "www.fixture.test");
}

// The TCP transport's limits as a client sees them: several requests on one connection, and a
// connection that sends nothing is closed after its first 2 s.
TEST_F(DnsNetnsTest, TcpConnectionsCarrySeveralRequestsAndIdleOnesClose) {
  const std::string out =
      In("dig +time=3 +tries=1 +tcp +keepopen @198.19.248.200 "
         "vm.tamsider.internal www.fixture.test nosuch.fixture.test");
  EXPECT_TRUE(HasLine(out, "vm.tamsider.internal. 3600 IN A 198.19.248.2")) << out;
  EXPECT_TRUE(HasLine(out, "www.fixture.test. 300 IN A 203.0.113.80")) << out;
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
  // socat -u only reads: it sends nothing and ends when the server closes.
  const std::string t =
      In("start=$(date +%s%N); socat -u -T 10 TCP:198.19.248.200:53 -; "
         "echo ms=$(( ($(date +%s%N) - start) / 1000000 ))");
  const size_t at = t.find("ms=");
  ASSERT_NE(at, std::string::npos) << t;
  const long ms = std::stol(t.substr(at + 3));
  EXPECT_GE(ms, 1500) << t;
  EXPECT_LT(ms, 6000) << t;
}

// The C library's resolver in the guest, pointed at the server (in a mount namespace of its own,
// so that only its view of resolv.conf changes): names and aliases resolve, a missing one fails
// at once.
TEST_F(DnsNetnsTest, TheGuestsCLibraryResolvesThroughTheServer) {
  const std::string conf = g_dir + "/guest-resolv.conf";
  std::ofstream(conf) << "nameserver 198.19.248.200\noptions timeout:2 attempts:1\n";
  const std::string pre = "unshare -m sh -c \"mount --bind " + conf + " /etc/resolv.conf && ";
  EXPECT_EQ(In(pre + "getent ahostsv4 vm.tamsider.internal | head -1\""),
            "198.19.248.2    STREAM vm.tamsider.internal\n");
  EXPECT_EQ(In(pre + "getent ahostsv4 alias.fixture.test | head -1\""),
            "203.0.113.80    STREAM www.fixture.test\n");  // the chain's canonical name
  EXPECT_EQ(In(pre + "getent hosts host.docker.internal\""),
            "fd07:b51a:cc66:f0::fe host.docker.internal\n");
  EXPECT_EQ(In(pre + "getent hosts nosuch.fixture.test; echo status=\\$?\""), "status=2\n");
}

// One connection serves 128 requests and is then closed: 130 sent at once get 128 replies.
TEST_F(DnsNetnsTest, ATcpConnectionEndsAfter128Requests) {
  const std::string script = g_dir + "/pipeline.py";
  std::ofstream(script) << R"(
import socket, struct
q = struct.pack(">HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"\x02vm\x08tamsider\x08internal\x00" + \
    struct.pack(">HH", 1, 1)
s = socket.create_connection(("198.19.248.200", 53), timeout=5)
s.sendall((struct.pack(">H", len(q)) + q) * 130)
data = b""
while True:
    try:
        b = s.recv(65536)
    except socket.timeout:
        print("timeout")
        break
    if not b:
        break
    data += b
n = 0
while len(data) >= 2:
    l = struct.unpack(">H", data[:2])[0]
    data = data[2 + l:]
    n += 1
print("replies=%d" % n)
)";
  const std::string out = In("/usr/bin/python3 " + script);
  EXPECT_EQ(out, "replies=128\n");
}

}  // namespace
}  // namespace vodu::vnet::services::dnssrv

// The network's host sockets and the resolver must reach only the test's namespaces: the whole
// process moves to a network namespace of its own before any thread starts.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vodu::vnet::services::dnssrv;
  vodu::vnet::services::dnssrv::testing::NsdFixture fixture;
  g_dir = "/tmp/tams-dns-" + std::to_string(getpid());
  if (geteuid() != 0) {
    g_skip = "needs root for network namespaces";
  } else if (unshare(CLONE_NEWNET) != 0) {
    g_skip = "cannot make a network namespace";
  } else if (std::system("command -v ip >/dev/null && command -v dig >/dev/null && "
                         "command -v kdig >/dev/null && command -v drill >/dev/null") != 0) {
    g_skip = "iproute2, dig (dnsutils), kdig (knot-dnsutils) or drill (ldnsutils) is missing";
  } else {
    g_skip = tests::guestlink::MakeOutside(&g_net);
    if (g_skip.empty() && std::system("ip route add default via 198.51.100.2") != 0) {
      g_skip = "cannot add the default route";
    }
    if (g_skip.empty()) {
      g_skip = fixture.Start("ip netns exec " + g_net.outside + " ", "203.0.113.7", g_dir);
    }
    std::ofstream(g_dir + "/resolv.conf") << "nameserver 203.0.113.7\n";
  }
  const int rc = RUN_ALL_TESTS();
  fixture.Stop();
  tests::guestlink::RemoveOutside(g_net);
  std::system(("rm -rf " + g_dir).c_str());
  return rc;
}
