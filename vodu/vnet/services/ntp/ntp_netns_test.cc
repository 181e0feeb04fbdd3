// The NTP server inside the virtual network, asked by real clients from the Linux kernel as the
// guest: ntpsec's ntpdate, sntp and chronyd get stratum-7 answers; requests crafted with scapy
// check which versions, modes and sizes are answered. Needs root.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "tests/guestlink/guest_link.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/services/ntp/ntp.h"
#include "vodu/vnet/testutil/shell.h"

namespace vodu::vnet::services::ntp {
namespace {

namespace addr = pellitonaddr;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using testutil::Output;

// Why no test can run here, set by main before the tests start; empty when they can.
std::string g_skip;

// The name goes into a shell command unquoted, so it must be a plain word.
bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class NtpNetnsTest : public ::testing::Test {
 protected:
  // A skip or fatal failure in here keeps the test body from running, but TearDown still runs, so
  // it has to cope with members that were not set yet.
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
    auto srv = ListenNTP(net_->Stack(), addr::ServicesIP4());
    ASSERT_TRUE(srv) << srv.error().message();
    ntp_ = std::move(*srv);
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = "/tmp/tams-ntp-" + std::to_string(getpid());
    std::system(("mkdir -p " + dir_).c_str());
  }
  void TearDown() override {
    // The server's endpoint lives in the network's stack, so the server is closed before the
    // network and also destroyed before it.
    if (ntp_) ntp_->Close();
    if (net_) net_->Close();
    gl_.reset();
    ntp_.reset();
    net_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // Runs a shell command as the guest and returns its output, errors included. The command is
  // wrapped in single quotes, so it must not contain one itself; double quotes reach the inner
  // shell intact.
  std::string In(const std::string& cmd) {
    return Output("ip netns exec " + gl_->ns().name() + " sh -c '" + cmd + "' 2>&1");
  }

  std::unique_ptr<Network> net_;
  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<NtpServer> ntp_;
  std::string dir_;
};

TEST_F(NtpNetnsTest, NtpdateAndSntpGetStratum7) {
  if (!Have("ntpdate") || !Have("sntp")) GTEST_SKIP() << "ntpsec-ntpdate or sntp is missing";
  // With -q ntpdate only queries and leaves the clock alone; the outer timeout bounds a client
  // that hangs. In both tools' output s7 is the stratum.
  const std::string nd = In("timeout 20 ntpdate -q 198.19.248.200");
  EXPECT_NE(nd.find("198.19.248.200 s7 "), std::string::npos) << nd;
  const std::string sn = In("timeout 20 sntp -t 3 198.19.248.200");
  EXPECT_NE(sn.find("198.19.248.200 s7 "), std::string::npos) << sn;
}

// chronyd measures the server once (-Q: it sets no clock) and logs the stratum it saw.
TEST_F(NtpNetnsTest, ChronydTakesTheServersTime) {
  if (!Have("chronyd")) GTEST_SKIP() << "chrony is missing";
  // Each double-quoted argument is one configuration directive, given in place of a configuration
  // file. chronyd gives up by itself after 20 s (-t), ahead of the outer limit of 30 s.
  const std::string out =
      In("timeout 30 chronyd -Q -u root -t 20 \"server 198.19.248.200 iburst maxsamples 1\" "
         "\"pidfile " +
         dir_ + "/chronyd.pid\" \"logdir " + dir_ + "\" \"log measurements\"");
  EXPECT_NE(out.find("System clock wrong by"), std::string::npos) << out;
  // tr squeezes the padding between columns to single spaces, so the match below does not depend
  // on column widths. It can run outside the namespace because only the network is separate, not
  // the files in /tmp.
  const std::string log = Output("tr -s \" \" <" + dir_ + "/measurements.log");
  // Columns: date, time, address, leap, stratum, ...
  EXPECT_NE(log.find("198.19.248.200 N 7 "), std::string::npos) << log;
}

// Datagrams built with scapy's NTP layer, sent from a UDP socket in the guest: which get an
// answer, and what it says.
TEST_F(NtpNetnsTest, OnlyVersion4ClientRequestsOfAFewSizesAreAnswered) {
  // Errors are part of the output, so a failed import, or one that prints a warning, differs from
  // "ok" and skips the test.
  if (In("/usr/bin/python3 -c \"import scapy.layers.ntp\" && echo ok") != "ok\n") {
    GTEST_SKIP() << "python3-scapy is missing";
  }
  const std::string script = dir_ + "/ask.py";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // python reads the script.
  std::ofstream(script) << R"(
import socket, struct
from scapy.layers.ntp import NTPHeader
def ask(name, payload):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.5)
    s.sendto(payload, ("198.19.248.200", 123))
    try:
        r = s.recv(2048)
        print("%s answered %d %02x %d %d %s" % (name, len(r), r[0], r[1], r[3],
              r[24:32] == payload[40:48]))
    except socket.timeout:
        print("%s silent" % name)
v4 = bytes(NTPHeader(version=4, mode=3, sent=3900000000.5))
ask("v4-48", v4)
ask("v4-47", v4[:47])
ask("v4-1023", v4 + bytes(1023 - 48))
ask("v4-1024", v4 + bytes(1024 - 48))
ask("v3", bytes(NTPHeader(version=3, mode=3, sent=3900000000.5)))
ask("mode1", bytes(NTPHeader(version=4, mode=1, sent=3900000000.5)))
)";
  // Debian's own interpreter, which has Debian's scapy.
  const std::string out = In("/usr/bin/python3 " + script);
  // An answer lists length, first byte in hex (24: version 4, mode 4), stratum, precision as an
  // unsigned byte (236 is -20) and whether the origin timestamp equals the transmit timestamp
  // sent. "silent" means nothing came within 1.5 s.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"v4-48", "v4-48 answered 48 24 7 236 True"},
      {"v4-47", "v4-47 silent"},
      {"v4-1023", "v4-1023 answered 48 24 7 236 True"},
      {"v4-1024", "v4-1024 silent"},
      {"v3", "v3 silent"},
      {"mode1", "mode1 silent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The newline makes the match run to the end of the printed line, so extra output after the
    // expected text fails.
    EXPECT_NE(out.find(std::string(c.want) + "\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vodu::vnet::services::ntp

// Moves the process into a network namespace of its own before any test runs, so that links made
// by the tests stay off the host's network. The root check comes first because unshare needs the
// privilege.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using vodu::vnet::services::ntp::g_skip;
  if (geteuid() != 0) {
    g_skip = "needs root for network namespaces";
  } else if (unshare(CLONE_NEWNET) != 0) {
    g_skip = "cannot make a network namespace";
  } else if (std::system("command -v ip >/dev/null") != 0) {
    g_skip = "iproute2 is not installed";
  }
  // Run even when g_skip is set: each test then reports itself as skipped with the reason.
  return RUN_ALL_TESTS();
}
