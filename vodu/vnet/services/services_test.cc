// The services start-up over the virtual network, with a second user-mode stack as the guest:
// every service answers on its address and port, and one that cannot start leaves the others
// running.
#include "vodu/vnet/services/services.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "pkg/tcpip/header/eth.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/stackconn/udp.h"
#include "vodu/vnet/testutil/guest_stack.h"

namespace vodu::vnet::services {
namespace {

namespace tcpip = pkg::tcpip;
namespace addr = pellitonaddr;
using namespace std::chrono_literals;

// A DNS query for `name`, type A, class IN, recursion desired.
std::vector<uint8_t> DnsQuery(const std::string& name) {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

class NetServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::DefaultLogger().SetSink(sink_);
    base::Result<Started> st = StartUnixgramPair(1500);
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    guest_ = std::make_unique<testutil::GuestStack>(std::move(st->vm_end));
  }
  void TearDown() override {
    if (svc_) svc_->Close();
    guest_.reset();
    if (net_) net_->Close();
    base::DefaultLogger().SetSink(nullptr);
  }

  // One datagram from the guest to `port` of `to`, and the answer (empty when none in 5 s).
  std::vector<uint8_t> AskUdp(const tcpip::Address& to, uint16_t port,
                              const std::vector<uint8_t>& request) {
    auto c = stackconn::DialUDP(guest_->get(), std::nullopt, tcpip::FullAddress{1, to, port},
                                tcpip::header::IPv4ProtocolNumber);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    (*c)->SetDeadline(base::http::Deadline::After(5s));
    auto w = (*c)->Write(std::span<const uint8_t>(request.data(), request.size()));
    EXPECT_TRUE(w.ok()) << w.status.error().message();
    std::vector<uint8_t> buf(2048);
    auto n = (*c)->Read(std::span<uint8_t>(buf.data(), buf.size()));
    if (!n) return {};
    buf.resize(*n);
    return buf;
  }

  base::Result<std::unique_ptr<stackconn::TCPConn>> DialTcp(uint16_t port) {
    stackconn::Context ctx(guest_->get()->GetClock(), std::chrono::seconds(5));
    return stackconn::DialContextTCP(ctx, guest_->get(),
                                     tcpip::FullAddress{1, addr::Services2IP4(), port},
                                     tcpip::header::IPv4ProtocolNumber);
  }

  // What the server sent first on a new connection to `port` (empty when nothing in 5 s).
  std::string FirstBytes(uint16_t port) {
    auto c = DialTcp(port);
    if (!c) return "dial: " + c.error().message();
    (*c)->SetReadDeadline(base::http::Deadline::After(5s));
    char buf[256];
    auto n = (*c)->Read(buf, sizeof buf);
    return n ? std::string(buf, *n) : std::string();
  }

  std::vector<std::string> Failures() const {
    std::vector<std::string> out;
    for (const std::string& l : sink_->lines()) {
      if (l.find("Failed to start") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  vodu::testutil::TempDir home_;
  vodu::testutil::ScopedEnv home_env_{"HOME", home_.path()};
  vodu::testutil::ScopedEnv agent_env_{"SSH_AUTH_SOCK", ""};
  std::shared_ptr<base::MemoryLogSink> sink_ = std::make_shared<base::MemoryLogSink>();
  std::unique_ptr<Network> net_;
  std::unique_ptr<testutil::GuestStack> guest_;
  std::unique_ptr<NetServices> svc_;
};

TEST_F(NetServicesTest, EveryServiceAnswersTheGuest) {
  svc_ = StartNetServices(*net_);
  ASSERT_NE(svc_, nullptr);
  EXPECT_TRUE(Failures().empty()) << sink_->text();
  EXPECT_NE(svc_->Dns(), nullptr);

  // DNS: an internal name, answered from the static zone (NOERROR, one answer at least).
  std::vector<uint8_t> dns = AskUdp(addr::ServicesIP4(), 53, DnsQuery("host.docker.internal"));
  ASSERT_GE(dns.size(), 12u);
  EXPECT_EQ(dns[0], 0x12);
  EXPECT_EQ(dns[1], 0x34);
  EXPECT_EQ(dns[3] & 0x0f, 0) << "rcode";
  EXPECT_GE((dns[6] << 8) | dns[7], 1) << "answers";

  // NTP: a version 4 client request gets a server reply of stratum 7.
  std::vector<uint8_t> ntp(48, 0);
  ntp[0] = 0x23;
  std::vector<uint8_t> reply = AskUdp(addr::ServicesIP4(), 123, ntp);
  ASSERT_EQ(reply.size(), 48u);
  EXPECT_EQ(reply[0] & 0x07, 4) << "mode";
  EXPECT_EQ(reply[1], 7) << "stratum";

  // Host SSH greets with its version line.
  EXPECT_EQ(FirstBytes(22).rfind("SSH-2.0-", 0), 0u);

  // The Docker remote-context forward relays to the socket it was pointed at.
  std::string path = home_.path() + "/engine.sock";
  base::UniqueFd ln(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(ln.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(ln.get(), 4), 0);
  ASSERT_TRUE(svc_->SetDockerRemoteCtxAddr(path));
  auto c = DialTcp(kDockerRemoteCtxPort);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Write(std::string_view("GET /_ping")));
  timeval tv{5, 0};
  setsockopt(ln.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  base::UniqueFd peer(accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer.valid()) << strerror(errno);
  setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[32];
  ssize_t n = recv(peer.get(), buf, 10, MSG_WAITALL);
  ASSERT_EQ(n, 10);
  EXPECT_EQ(std::string(buf, n), "GET /_ping");
}

// With UDP port 53 of the services address taken in the stack, DNS alone fails, once, and the
// rest serves.
TEST_F(NetServicesTest, ADnsPortTakenLeavesTheOtherServicesRunning) {
  auto taken =
      stackconn::DialUDP(net_->Stack(), tcpip::FullAddress{Network::kNIC, addr::ServicesIP4(), 53},
                         std::nullopt, tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(taken) << taken.error().message();
  svc_ = StartNetServices(*net_);
  ASSERT_NE(svc_, nullptr);
  std::vector<std::string> failed = Failures();
  ASSERT_EQ(failed.size(), 1u) << sink_->text();
  EXPECT_NE(failed[0].find("Failed to start DNS server: "), std::string::npos) << failed[0];
  EXPECT_EQ(svc_->Dns(), nullptr);

  std::vector<uint8_t> ntp(48, 0);
  ntp[0] = 0x23;
  EXPECT_EQ(AskUdp(addr::ServicesIP4(), 123, ntp).size(), 48u);
  EXPECT_EQ(FirstBytes(22).rfind("SSH-2.0-", 0), 0u);
  // The agent forward listens even without an agent (and closes the connection at once).
  auto agent = DialTcp(23);
  EXPECT_TRUE(agent) << agent.error().message();
  EXPECT_TRUE(DialTcp(hcsrv::kHcontrolPort)) << "host control listens";
}

// With TCP port 8300 of the second services address taken, host control fails to listen, once,
// and still exists for the core's own calls.
TEST_F(NetServicesTest, AHostControlPortTakenKeepsTheCoresObject) {
  auto taken = stackconn::ListenTCP(
      net_->Stack(), tcpip::FullAddress{Network::kNIC, addr::Services2IP4(), hcsrv::kHcontrolPort},
      tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(taken) << taken.error().message();
  hcsrv::Options o;
  o.nfs.may_mount = [] { return false; };
  o.nfs.mountpoint = home_.path() + "/Tamsider";
  svc_ = StartNetServices(*net_, std::move(o));
  ASSERT_NE(svc_, nullptr);
  std::vector<std::string> failed = Failures();
  ASSERT_EQ(failed.size(), 1u) << sink_->text();
  EXPECT_NE(failed[0].find("Failed to start host control server: "), std::string::npos)
      << failed[0];
  std::shared_ptr<hcsrv::HcontrolServer> hc = svc_->Hcontrol();
  ASSERT_NE(hc, nullptr);
  hc->SetGuestAgent(nullptr);
  hc->SetVmNotifier(nullptr);
  hc->SetNfsPort(2049);
  EXPECT_TRUE(hc->InternalUnmountNfs());
  auto del = hc->K8sDeletePod("default", "web");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "kubernetes not running");
  auto ping = hc->Call("hc.Ping", hcsrv::gob::Value(hcsrv::records::None()));
  EXPECT_TRUE(ping) << "the methods work without a listener";
}

}  // namespace
}  // namespace vodu::vnet::services
