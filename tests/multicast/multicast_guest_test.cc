// IGMP and MLD against the Linux bridge as the querier: in a namespace made by the test, a bridge
// with multicast snooping and its own querier holds the guest link's TAP as its port and sends
// general queries every second; the stack, with both protocols on and a group of each family
// joined, must answer every query with a report of the querier's generation, leave with the
// matching message, and the bridge's snooping must learn the groups from those reports.
// tshark on the TAP reads the messages both ways. Needs root, iproute2 with bridge multicast
// options and tshark; skipped otherwise. The namespace's routes lead only to the TAP.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "tests/guestlink/guest_link.h"

namespace tests::multicast {
namespace {

namespace gl = tests::guestlink;
namespace tcpip = pkg::tcpip;
namespace ipv4 = pkg::tcpip::network::ipv4;
namespace ipv6 = pkg::tcpip::network::ipv6;
using namespace std::chrono_literals;

const tcpip::Address kGroup4 = tcpip::AddrFrom4({239, 1, 2, 3});
const char* const kGroup4Text = "239.1.2.3";
const tcpip::Address kGroup6 =
    tcpip::AddrFrom16({0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x14});
const char* const kGroup6Text = "ff05::114";
// The stack's link-local address (from its MAC), the source of its MLD messages.
const tcpip::Address kStackLinkLocal =
    tcpip::AddrFrom16({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0x01, 0x01});
const char* const kStackLinkLocalText = "fe80::ff:fe00:101";

// The bridge's querier: queries every second, answers due within half a second.
constexpr double kQueryResponseSeconds = 0.5;
// What the relay, the stack's timers and the capture may add on a loaded machine.
constexpr double kSlackSeconds = 1.5;
constexpr int kCaptureSeconds = 7;

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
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

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

// The fields read from each captured frame, in tshark's -e order.
const char* const kFields[] = {
    "frame.time_relative",
    "eth.src",
    "ip.src",
    "ip.dst",
    "ip.ttl",
    "ip.opt.type",
    "igmp.type",
    "igmp.maddr",
    "igmp.record_type",
    "igmp.checksum.status",
    "ipv6.src",
    "ipv6.dst",
    "ipv6.hlim",
    "ipv6.opt.router_alert",
    "icmpv6.type",
    "icmpv6.mld.multicast_address",
    "icmpv6.mldr.mar.record_type",
    "icmpv6.mldr.mar.multicast_address",
    "icmpv6.checksum.status",
};

struct Frame {
  double t = 0;
  std::map<std::string, std::vector<std::string>> f;  // field -> values (several for records)
  std::string One(const std::string& name) const {
    auto it = f.find(name);
    return it == f.end() || it->second.empty() ? "" : it->second[0];
  }
  bool Has(const std::string& name, const std::string& value) const {
    auto it = f.find(name);
    if (it == f.end()) return false;
    for (const auto& v : it->second)
      if (v == value) return true;
    return false;
  }
  // Whether a version 2 style report holds a record of `type` for `group` (records pair up
  // by position).
  bool HasRecord(const std::string& type_field, const std::string& addr_field,
                 const std::string& type, const std::string& group) const {
    auto ts = f.find(type_field);
    auto as = f.find(addr_field);
    if (ts == f.end() || as == f.end()) return false;
    for (size_t i = 0; i < ts->second.size() && i < as->second.size(); i++) {
      if (ts->second[i] == type && as->second[i] == group) return true;
    }
    return false;
  }
  bool FromStack() const { return One("eth.src") == gl::kStackMAC; }
};

std::vector<Frame> ReadCapture(const std::string& file) {
  std::string cmd = "tshark -r " + file + " -T fields -E separator=/t -E occurrence=a";
  for (const char* name : kFields) cmd += std::string(" -e ") + name;
  std::vector<Frame> out;
  for (const std::string& line : Split(Capture(cmd), '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> cols = Split(line, '\t');
    Frame fr;
    for (size_t i = 0; i < cols.size() && i < std::size(kFields); i++) {
      if (!cols[i].empty()) fr.f[kFields[i]] = Split(cols[i], ',');
    }
    fr.t = std::atof(fr.One("frame.time_relative").c_str());
    out.push_back(std::move(fr));
  }
  return out;
}

struct Case {
  const char* name;
  int igmp_version;  // the querier's
  int mld_version;
};

// One run: the namespace with the querying bridge, the stack on the guest link, a capture.
class Run1 {
 public:
  static std::unique_ptr<Run1> Make(const Case& c, std::string* skip) {
    auto ns = gl::GuestNamespace::Create();
    if (!ns) {
      *skip = "no guest namespace: " + ns.error().message();
      return nullptr;
    }
    auto r = std::unique_ptr<Run1>(new Run1(std::move(*ns)));
    const std::string ip = "ip -n " + r->gl_.ns().name() + " ";
    const std::string bridge =
        ip + "link add br0 type bridge stp_state 0 forward_delay 0 mcast_snooping 1 " +
        "mcast_querier 1 mcast_query_interval 100 mcast_startup_query_interval 100 " +
        "mcast_startup_query_count 10 mcast_query_response_interval 50 mcast_igmp_version " +
        std::to_string(c.igmp_version) + " mcast_mld_version " + std::to_string(c.mld_version);
    if (std::system((bridge + " >/dev/null 2>&1").c_str()) != 0) {
      *skip = "this kernel or iproute2 has no bridge multicast querier";
      return nullptr;
    }
    // The querier sends MLD queries from the bridge's link-local address: usable at once.
    if (r->gl_.ns().Exec("sysctl -qw net.ipv6.conf.br0.accept_dad=0") != 0 ||
        std::system((ip + "link set tams0 master br0 >/dev/null 2>&1").c_str()) != 0) {
      *skip = "cannot enslave the guest TAP to a bridge";
      return nullptr;
    }
    return r;
  }

  explicit Run1(gl::GuestNamespace ns) : gl_(std::move(ns)) {
    capture_ = "/tmp/tams-mcast-" + std::to_string(getpid()) + ".pcapng";
    tcpip::stack::Options o;
    o.NetworkProtocols = {ipv4::NewProtocolWithOptions({.IGMP = {.Enabled = true}}),
                          ipv6::NewProtocolWithOptions({.MLD = {.Enabled = true}})};
    s_ = tcpip::stack::Stack::New(std::move(o));
  }
  ~Run1() {
    if (tshark_.joinable()) tshark_.join();
    s_->Close();
    s_.reset();
    unlink(capture_.c_str());
  }

  const gl::GuestNamespace& ns() const { return gl_.ns(); }
  tcpip::stack::Stack* stack() { return s_.get(); }
  std::shared_ptr<gl::UnixgramLink> link() { return gl_.link(); }
  const std::string& capture() const { return capture_; }

  // Starts a capture on the TAP for kCaptureSeconds (tshark's capture engine, which starts
  // faster than tshark itself) and waits until it writes.
  bool StartCapture() {
    unlink(capture_.c_str());
    const std::string cmd = "ip netns exec " + gl_.ns().name() +
                            " dumpcap -q -i tams0 -a duration:" + std::to_string(kCaptureSeconds) +
                            " -w " + capture_ + " >/dev/null 2>&1";
    tshark_ = std::thread([cmd] { (void)std::system(cmd.c_str()); });
    for (int i = 0; i < 400; i++) {
      struct stat st;
      if (stat(capture_.c_str(), &st) == 0 && st.st_size > 0) {
        std::this_thread::sleep_for(300ms);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void WaitCapture() {
    if (tshark_.joinable()) tshark_.join();
  }

 private:
  gl::GuestLink gl_;
  std::unique_ptr<tcpip::stack::Stack> s_;
  std::string capture_;
  std::thread tshark_;
};

class MulticastQuerier : public ::testing::TestWithParam<Case> {};

TEST_P(MulticastQuerier, StackAnswersTheBridgesQueriesAndLeaves) {
  const Case& c = GetParam();
  if (!Have("tshark") || !Have("dumpcap")) GTEST_SKIP() << "tshark is not installed";
  if (!Have("bridge")) GTEST_SKIP() << "the bridge tool of iproute2 is not installed";
  std::string skip;
  auto run = Run1::Make(c, &skip);
  if (!run) GTEST_SKIP() << skip;
  auto* s = run->stack();
  ASSERT_FALSE(s->CreateNIC(1, run->link()));
  ASSERT_FALSE(s->AddProtocolAddress(1, {ipv4::ProtocolNumber, {gl::StackIPv4(), 24}}));
  ASSERT_FALSE(s->AddProtocolAddress(1, {ipv6::ProtocolNumber, {gl::StackIPv6(), 64}}));
  ASSERT_FALSE(s->AddProtocolAddress(1, {ipv6::ProtocolNumber, {kStackLinkLocal, 64}}));
  ASSERT_TRUE(run->StartCapture()) << "the capture did not start";
  ASSERT_FALSE(s->JoinGroup(ipv4::ProtocolNumber, 1, kGroup4));
  ASSERT_FALSE(s->JoinGroup(ipv6::ProtocolNumber, 1, kGroup6));
  // The querier starts with the bridge.
  ASSERT_EQ(run->ns().Exec("ip link set br0 up"), 0);
  std::this_thread::sleep_for(std::chrono::seconds(kCaptureSeconds - 2));
  const std::string mdb = Capture("bridge -n " + run->ns().name() + " mdb show");
  ASSERT_FALSE(s->LeaveGroup(ipv4::ProtocolNumber, 1, kGroup4));
  ASSERT_FALSE(s->LeaveGroup(ipv6::ProtocolNumber, 1, kGroup6));
  run->WaitCapture();
  const std::vector<Frame> frames = ReadCapture(run->capture());
  ASSERT_FALSE(frames.empty()) << "nothing captured";

  // The bridge's snooping took the stack's reports as valid memberships on the guest's port.
  EXPECT_NE(mdb.find(std::string("port tams0 grp ") + kGroup4Text), std::string::npos) << mdb;
  EXPECT_NE(mdb.find(std::string("port tams0 grp ") + kGroup6Text), std::string::npos) << mdb;

  const double end = frames.back().t;
  std::vector<double> igmp_queries, mld_queries;
  for (const Frame& f : frames) {
    if (f.FromStack()) continue;
    if (f.Has("igmp.type", "0x11") && f.One("ip.dst") == "224.0.0.1") igmp_queries.push_back(f.t);
    if (f.Has("icmpv6.type", "130") && f.One("ipv6.dst") == "ff02::1") mld_queries.push_back(f.t);
  }
  ASSERT_GE(igmp_queries.size(), 2u) << "the bridge sent too few IGMP general queries";
  ASSERT_GE(mld_queries.size(), 2u) << "the bridge sent too few MLD general queries";

  // What the stack sent, by kind.
  auto igmpReport = [&](const Frame& f) {
    if (!f.FromStack() || f.One("ip.src") != "198.19.248.1") return false;
    if (c.igmp_version == 2) {
      return f.Has("igmp.type", "0x16") && f.One("ip.dst") == kGroup4Text &&
             f.Has("igmp.maddr", kGroup4Text);
    }
    return f.Has("igmp.type", "0x22") && f.One("ip.dst") == "224.0.0.22" &&
           f.HasRecord("igmp.record_type", "igmp.maddr", "2", kGroup4Text);  // MODE_IS_EXCLUDE
  };
  auto mldReport = [&](const Frame& f) {
    if (!f.FromStack() || f.One("ipv6.src") != kStackLinkLocalText) return false;
    if (c.mld_version == 1) {
      return f.Has("icmpv6.type", "131") && f.One("ipv6.dst") == kGroup6Text &&
             f.Has("icmpv6.mld.multicast_address", kGroup6Text);
    }
    return f.Has("icmpv6.type", "143") && f.One("ipv6.dst") == "ff02::16" &&
           f.HasRecord("icmpv6.mldr.mar.record_type", "icmpv6.mldr.mar.multicast_address", "2",
                       kGroup6Text);
  };
  // Every message of the stack: TTL or hop limit 1, a router alert, a checksum tshark accepts.
  for (const Frame& f : frames) {
    if (!f.FromStack()) continue;
    SCOPED_TRACE(f.t);
    if (f.f.count("igmp.type")) {
      EXPECT_EQ(f.One("ip.ttl"), "1");
      EXPECT_TRUE(f.Has("ip.opt.type", "148")) << "router alert";
      EXPECT_EQ(f.One("igmp.checksum.status"), "1") << "good checksum";
    }
    const std::string t6 = f.One("icmpv6.type");
    if (t6 == "131" || t6 == "132" || t6 == "143") {
      EXPECT_EQ(f.One("ipv6.hlim"), "1");
      EXPECT_EQ(f.One("ipv6.opt.router_alert"), "0") << "router alert for MLD";
      EXPECT_EQ(f.One("icmpv6.checksum.status"), "1") << "good checksum";
    }
  }
  // Each general query is answered within its maximum response time (plus the time the frames
  // take through the relay), except those too close to the end of the capture or to the leave.
  const double leave_at = static_cast<double>(kCaptureSeconds - 2);
  auto answered = [&](const std::vector<double>& queries, auto isReport, const char* what) {
    size_t checked = 0;
    for (double q : queries) {
      if (q + kQueryResponseSeconds + kSlackSeconds > std::min(end, leave_at)) continue;
      checked++;
      bool found = false;
      for (const Frame& f : frames) {
        if (f.t > q && f.t <= q + kQueryResponseSeconds + kSlackSeconds && isReport(f)) {
          found = true;
        }
      }
      EXPECT_TRUE(found) << what << " query at " << q << " s was not answered";
    }
    EXPECT_GE(checked, 1u) << what;
  };
  answered(igmp_queries, igmpReport, "IGMP");
  answered(mld_queries, mldReport, "MLD");

  // The leave: a leave message to all routers (IGMPv2: this host sent the last report), or a
  // CHANGE_TO_INCLUDE_MODE record; MLD likewise with a done message or the same record.
  bool igmp_left = false, mld_left = false;
  for (const Frame& f : frames) {
    if (!f.FromStack()) continue;
    if (c.igmp_version == 2) {
      igmp_left |= f.Has("igmp.type", "0x17") && f.One("ip.dst") == "224.0.0.2" &&
                   f.Has("igmp.maddr", kGroup4Text);
    } else {
      igmp_left |= f.Has("igmp.type", "0x22") &&
                   f.HasRecord("igmp.record_type", "igmp.maddr", "3", kGroup4Text);
    }
    if (c.mld_version == 1) {
      mld_left |= f.Has("icmpv6.type", "132") && f.One("ipv6.dst") == "ff02::2" &&
                  f.Has("icmpv6.mld.multicast_address", kGroup6Text);
    } else {
      mld_left |= f.Has("icmpv6.type", "143") &&
                  f.HasRecord("icmpv6.mldr.mar.record_type", "icmpv6.mldr.mar.multicast_address",
                              "3", kGroup6Text);
    }
  }
  EXPECT_TRUE(igmp_left) << "no IGMP leave";
  EXPECT_TRUE(mld_left) << "no MLD leave";
}

INSTANTIATE_TEST_SUITE_P(Generations, MulticastQuerier,
                         ::testing::Values(Case{"IGMPv2_MLDv1", 2, 1}, Case{"IGMPv3_MLDv2", 3, 2}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace tests::multicast
