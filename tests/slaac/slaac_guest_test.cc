// Router discovery and address autoconfiguration against a real router: radvd in the guest
// namespace advertises a /64 on the TAP; the stack, with autoconfiguration on, forms its address
// in that prefix, installs the default router and answers the guest's pings on the new address.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/network/ipv6/ndp_routes.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "tests/guestlink/guest_link.h"

namespace pkg::tcpip::network::ipv6 {
namespace {

namespace gl = tests::guestlink;
using namespace std::chrono_literals;

constexpr const char* kPrefix = "fd07:b51a:cc66:1::/64";

// Runs the command inside the guest namespace and returns its output. Stderr is folded in by 2>&1,
// so a tool's own error text shows up in the assertion messages. The result is empty when popen
// fails, and the exit status is dropped, so callers must judge by the text.
std::string RunCapture(const gl::GuestNamespace& ns, const std::string& cmd) {
  const std::string full = "ip netns exec " + ns.name() + " " + cmd + " 2>&1";
  std::string out;
  FILE* f = popen(full.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// fd07:b51a:cc66:1:: with the modified EUI-64 of the stack's MAC 02:00:00:00:01:01.
Address Formed() {
  // The first MAC byte 02 has its universal/local bit flipped to 00, and ff:fe goes between the
  // two halves: 02:00:00:00:01:01 becomes 00 00 00 ff fe 00 01 01. With the /64 in front this
  // reads fd07:b51a:cc66:1:0:ff:fe00:101, the address the ping below uses.
  return AddrFrom16({0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 1, 0, 0, 0, 0xff, 0xfe, 0, 1, 1});
}

// Each test gets its own namespace, temporary folder, router and stack. SetUp can stop early by a
// skip or a failed assertion, and TearDown still runs then, so it checks each member before using
// it.
class SLAACGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("radvd")) GTEST_SKIP() << "radvd is not installed";
    auto ns = gl::GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "no guest namespace: " << ns.error().message();
    char tmpl[] = "/tmp/tams-slaac-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no temporary directory";
    dir_ = tmpl;
    // The link takes over the namespace, so from here on it is reached through link_->ns().
    link_ = std::make_unique<gl::GuestLink>(std::move(*ns));
    const auto& n = link_->ns();
    // A router in its own namespace only: forwarding on there, a static address in the prefix.
    ASSERT_EQ(n.Exec("sysctl -q -w net.ipv6.conf.all.forwarding=1"), 0);
    // With nodad the address is usable at once instead of staying tentative while duplicate
    // detection runs.
    ASSERT_EQ(n.Exec("ip -6 addr add fd07:b51a:cc66:1::1/64 dev tams0 nodad"), 0);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before radvd is started to read it.
    std::ofstream(dir_ + "/radvd.conf") << "interface tams0 {\n"
                                           "  AdvSendAdvert on;\n"
                                           "  MinRtrAdvInterval 3;\n"
                                           "  MaxRtrAdvInterval 4;\n"
                                           "  AdvDefaultLifetime 600;\n"
                                           "  prefix "
                                        << kPrefix
                                        << " {\n"
                                           "    AdvOnLink on;\n"
                                           "    AdvAutonomous on;\n"
                                           "  };\n"
                                           "};\n";
    // Echo requests to the address the stack is to form are answered by the stack itself.
    old_host_ = KAddrHost6;
    // KAddrHost6 is a global that outlives the test, so its former value is kept in old_host_ and
    // put back in TearDown.
    KAddrHost6 = Formed();

    // The protocol options need the dispatcher before the stack exists, so it is made first and
    // bound to the stack with SetStack afterwards, still ahead of CreateNIC, when discovery can
    // begin to report routes.
    disp_ = std::make_shared<RouteTableNDPDispatcher>();
    Options io;
    io.NDPDisp = disp_;
    io.AutoGenLinkLocal = true;
    io.DADConfigs = {1, 1s};
    io.NDPConfigs.HandleRAs = HandleRAsConfiguration::HandlingRAsEnabledWhenForwardingDisabled;
    io.NDPConfigs.DiscoverDefaultRouters = true;
    io.NDPConfigs.DiscoverOnLinkPrefixes = true;
    io.NDPConfigs.AutoGenGlobalAddresses = true;
    io.NDPConfigs.MaxRtrSolicitations = 3;
    io.NDPConfigs.RtrSolicitationInterval = 2s;
    stack::Options o;
    o.NetworkProtocols = {NewProtocolWithOptions(io)};
    o.TransportProtocols = {stack::testutil::MinimalTransportFactory(58)};
    s_ = stack::Stack::New(std::move(o));
    disp_->SetStack(s_.get());
    // Set before the NIC is created on this link, so the NIC sees from the start that neighbours
    // need link address resolution.
    link_->link()->SetCapabilities(stack::ResolutionRequiredCapability);
    ASSERT_FALSE(s_->CreateNIC(1, link_->link()));

    const std::string log = dir_ + "/radvd.log";
    n.Spawn("radvd -n -C " + dir_ + "/radvd.conf -p " + dir_ + "/radvd.pid -m logfile -l " + log);
    // The pid file is the sign that radvd is up. It is polled up to 50 times at 100 ms, about 5 s
    // in all.
    for (int i = 0; i < 50 && radvdPid() <= 0; i++) std::this_thread::sleep_for(100ms);
    ASSERT_GT(radvdPid(), 0) << "radvd did not start";
  }

  void TearDown() override {
    // The pid must be positive: kill with 0 would signal the test's own process group.
    if (const pid_t pid = radvdPid(); pid > 0) {
      kill(pid, SIGTERM);
      // Signal 0 only asks whether the process still exists. The wait is bounded at 50 rounds of
      // 50 ms, 2.5 s, so a router that does not go away cannot hang the test.
      for (int i = 0; i < 50 && kill(pid, 0) == 0; i++) std::this_thread::sleep_for(50ms);
    }
    // The dispatcher is detached first, since it is shared with the protocol options and must not
    // keep a pointer to the stack destroyed below.
    if (disp_) disp_->SetStack(nullptr);
    if (s_) s_->Close();
    s_.reset();
    link_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    // disp_ is created just after old_host_ is saved, so a set disp_ shows that there is a value
    // to restore. After an earlier exit old_host_ is still default and must not be written back.
    if (disp_) KAddrHost6 = old_host_;
  }

  // Gives 0 while the pid file is missing, empty or not yet a number, which callers take as not
  // running.
  pid_t radvdPid() const {
    std::ifstream f(dir_ + "/radvd.pid");
    long pid = 0;
    f >> pid;
    return static_cast<pid_t>(pid);
  }

  std::shared_ptr<endpoint> ep() const {
    return std::dynamic_pointer_cast<endpoint>(s_->GetNIC(1)->GetNetworkEndpoint(ProtocolNumber));
  }

  // Asks the endpoint for the address without allowing a temporary one, so only an address the NIC
  // really holds counts. A hit comes with a reference, which is released before returning.
  bool Assigned(const Address& a) const {
    auto e = ep()->AcquireAssignedAddress(a, false,
                                          stack::PrimaryEndpointBehavior::NeverPrimaryEndpoint);
    if (!e) return false;
    e->DecRef();
    return true;
  }

  std::string dir_;
  Address old_host_;
  std::unique_ptr<gl::GuestLink> link_;
  std::shared_ptr<RouteTableNDPDispatcher> disp_;
  std::unique_ptr<stack::Stack> s_;
};

TEST_F(SLAACGuest, FormsAddressAndInstallsDefaultRouter) {
  // The stack solicits; radvd answers and keeps advertising.
  bool formed = false;
  // Up to 150 rounds of 100 ms, 15 s. With at most 4 s between advertisements, several can arrive
  // in that time even if the first is missed.
  for (int i = 0; i < 150 && !formed; i++) {
    formed = Assigned(Formed());
    if (!formed) std::this_thread::sleep_for(100ms);
  }
  std::string addrs;
  for (auto& a : ep()->PermanentAddresses()) addrs += a.String() + " ";
  ASSERT_TRUE(formed) << "addresses: " << addrs << "\nradvd log:\n"
                      << RunCapture(link_->ns(), "cat " + dir_ + "/radvd.log");
  EXPECT_NE(addrs.find(AddressWithPrefix{Formed(), 64}.String()), std::string::npos) << addrs;
  // The link-local address has the same interface identifier, from the same MAC, under fe80::/64.
  EXPECT_NE(addrs.find("fe80::ff:fe00:101/64"), std::string::npos) << addrs;

  // The default route goes through the router's link-local address; the prefix is on-link.
  bool routed = false;
  std::string table;
  for (int i = 0; i < 50 && !routed; i++) {
    // Cleared on each pass, so the checks and messages after the loop see only the latest snapshot
    // of the routes.
    table.clear();
    for (const auto& r : s_->GetRouteTable()) {
      table += r.String() + "; ";
      // A default route has prefix length 0; the 16-byte ID keeps an IPv4 default route from
      // matching.
      if (r.destination.Prefix() == 0 && r.destination.ID().Len() == 16 && r.nic == 1 &&
          header::IsV6LinkLocalUnicastAddress(r.gateway)) {
        routed = true;
      }
    }
    if (!routed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(routed) << table;
  EXPECT_NE(table.find("fd07:b51a:cc66:1::/64"), std::string::npos) << table;

  // The guest reaches the stack on the formed address.
  const std::string out =
      RunCapture(link_->ns(), "ping -6 -n -c 3 -i 0.2 -W 2 fd07:b51a:cc66:1:0:ff:fe00:101");
  EXPECT_NE(out.find("3 packets transmitted, 3 received"), std::string::npos) << out;
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv6
