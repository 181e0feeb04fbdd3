#include "vodu/vmbackend/network.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/http/socket.h"
#include "base/queue.h"
#include "base/task.h"
#include "pkg/tcpip/header/eth.h"
#include "vodu/vnet/bridge/fake_swext.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/testutil/guest_stack.h"

namespace vodu::vmbackend {
namespace {

using namespace std::chrono_literals;

class LinkNetworkTest : public ::testing::Test {
 protected:
  LinkNetworkTest() {
    dir_ = "/tmp/lnt" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    auto n = LinkNetwork::Create(2);
    EXPECT_TRUE(n) << n.error().message();
    net_ = *n;
    guest_fds_ = net_->TakeGuestFds();
  }
  ~LinkNetworkTest() override {
    net_->Close();
    std::filesystem::remove_all(dir_);
  }

  // Reads until EOF or `limit`; returns what came.
  static std::string ReadAll(base::http::Stream& s) {
    std::string out;
    char buf[4096];
    s.SetReadDeadline(base::http::Deadline::After(5s));
    for (;;) {
      base::Result<size_t> n = s.Read(buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  std::string dir_;
  std::shared_ptr<LinkNetwork> net_;
  std::vector<base::UniqueFd> guest_fds_;
};

// The two more links feed the network's host bridges: the second makes the VLAN router at once,
// the first is the machine host bridge's; the setting monitor ends with the network.
TEST(LinkNetworkBridgesTest, SpareLinksFeedTheHostBridges) {
  auto sw = std::make_shared<vnet::bridge::FakeSwext>();
  vnet::NetworkOptions o;
  o.bridges.swext = sw;
  o.bridges.bridge_setting = [] { return true; };
  // An empty routing table: no route of this machine conflicts with the bridges' subnets.
  o.bridges.routing_table = [] {
    return base::Result<std::vector<vnet::bridge::RouteMessage>>(
        std::vector<vnet::bridge::RouteMessage>{});
  };
  base::Queue<base::Token> path_changes(1);
  o.bridges.path_changes = &path_changes;
  auto made = LinkNetwork::Create(2, o);
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<LinkNetwork> net = *made;
  std::vector<base::UniqueFd> guest = net->TakeGuestFds();
  ASSERT_EQ(guest.size(), 3u);
  EXPECT_TRUE(net->TakeGuestFds().empty());
  ASSERT_EQ(sw->CallsOf("NewVlanRouter").size(), 1u);

  base::Task routes = base::StartTask("routes", "test", [net] { net->MonitorHostBridgeRoutes(); });
  base::Task setting =
      base::StartTask("setting", "test", [net] { net->MonitorHostBridgeSetting(); });
  // Ends both monitors on every way out (a failed assertion too), before the tasks are joined.
  struct EndMonitors {
    std::shared_ptr<LinkNetwork> net;
    base::Queue<base::Token>* changes;
    ~EndMonitors() {
      net->Close();
      changes->Close();
    }
  } end_monitors{net, &path_changes};
  ASSERT_TRUE(net->CreateRadaMachineHostBridge());
  EXPECT_EQ(sw->OpenBrnets(), std::vector<std::string>{vnet::pellitonaddr::kBridgeUUID});
  const std::vector<std::string> brnet = sw->CallsOf("NewBrnet");
  ASSERT_EQ(brnet.size(), 1u);
  EXPECT_NE(brnet[0].find("\"shouldReadGuest\":true"), std::string::npos) << brnet[0];

  // The router reads the third link's service end, the bridge the second's: each is the peer of
  // the guest's end of its pair.
  auto fd_of = [](const std::string& call) {
    const size_t at = call.find("\"guestFd\":");
    return at == std::string::npos ? -1 : std::atoi(call.c_str() + at + 10);
  };
  auto peers = [](int a, int b) {
    const char ping = 'p';
    if (send(a, &ping, 1, MSG_DONTWAIT) != 1) return false;
    char got = 0;
    return recv(b, &got, 1, MSG_DONTWAIT) == 1 && got == ping;
  };
  EXPECT_TRUE(peers(guest[1].get(), fd_of(brnet[0])));
  EXPECT_TRUE(peers(guest[2].get(), fd_of(sw->CallsOf("NewVlanRouter")[0])));

  net->Close();
  setting.Join();
  // The route monitor follows the path-change queue, which outlives a network in the service.
  path_changes.Close();
  routes.Join();
  EXPECT_TRUE(sw->OpenBrnets().empty());
  EXPECT_EQ(sw->CallsOf("CloseRouter").size(), 1u);
  base::Status after = net->CreateRadaMachineHostBridge();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "network closed");
}

TEST_F(LinkNetworkTest, SocketPortForwardPumpsBothWays) {
  std::atomic<int> dials{0};
  std::unique_ptr<base::http::Stream> guest_end;
  net_->SetVsockDialer([&](uint32_t port) -> base::Result<base::UniqueFd> {
    EXPECT_EQ(port, 2049u);
    ++dials;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return base::Error::FromErrno(errno, "socketpair");
    }
    guest_end = base::http::StreamFromFd(base::UniqueFd(sv[1]), "guest");
    return base::UniqueFd(sv[0]);
  });
  base::Result<uint16_t> port = net_->StartForward({"tcp:127.0.0.1:0", "vsock:2049"});
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_NE(*port, 0);
  auto c = base::http::DialTcp("127.0.0.1:" + std::to_string(*port));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Write("to the guest"));
  ASSERT_TRUE((*c)->CloseWrite());
  for (int i = 0; i < 500 && !guest_end; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(guest_end);
  EXPECT_EQ(ReadAll(*guest_end), "to the guest");  // the half-close came through
  ASSERT_TRUE(guest_end->Write("to the host"));
  guest_end->Close();
  EXPECT_EQ(ReadAll(**c), "to the host");
  EXPECT_EQ(dials.load(), 1);
}

// A guest TCP port behind a unix socket: through the stack to the guest (a second stack on the
// VM's end of the link), both ways, half-close included.
TEST_F(LinkNetworkTest, GuestTcpForwardReachesTheGuestThroughTheStack) {
  vnet::testutil::GuestStack guest(std::move(guest_fds_[0]));
  auto ln = vnet::stackconn::ListenTCP(guest.get(), {1, vnet::pellitonaddr::GuestIP4(), 2375},
                                       pkg::tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(ln) << ln.error().message();
  const std::string sock = dir_ + "/docker.sock";
  ASSERT_TRUE(net_->StartForward({"unix:" + sock, "tcp:2375"}));
  EXPECT_EQ(std::filesystem::status(sock).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto c = base::http::DialUnix(sock);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Write("GET /_ping HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE((*c)->CloseWrite());
  auto peer = (*ln)->Accept();
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(ReadAll(**peer), "GET /_ping HTTP/1.1\r\n\r\n");
  ASSERT_TRUE((*peer)->Write("HTTP/1.1 200 OK\r\n\r\nOK"));
  (*peer)->Close();
  EXPECT_EQ(ReadAll(**c), "HTTP/1.1 200 OK\r\n\r\nOK");
}

TEST_F(LinkNetworkTest, UndialledSocketPortsCloseUnanswered) {
  const std::string vsock_sock = dir_ + "/nfs.sock";
  ASSERT_TRUE(net_->StartForward({"unix:" + vsock_sock, "vsock:2049"}));  // no dialer yet
  {
    auto c = base::http::DialUnix(vsock_sock);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(ReadAll(**c), "");
  }
  std::atomic<int> dials{0};
  net_->SetVsockDialer([&](uint32_t) -> base::Result<base::UniqueFd> {
    ++dials;
    return base::Error(base::ErrorKind::kUnavailable, "connect vsock port 2049: refused");
  });
  auto c = base::http::DialUnix(vsock_sock);
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadAll(**c), "");
  EXPECT_EQ(dials.load(), 1);
}

TEST_F(LinkNetworkTest, CloseEndsForwardsAndRefusesNewOnes) {
  const std::string sock = dir_ + "/f.sock";
  ASSERT_TRUE(net_->StartForward({"unix:" + sock, "vsock:103"}));
  EXPECT_FALSE(net_->StartForward({"unix:" + dir_ + "/bad.sock", "udp:53"}));
  // This network has no native bridges.
  base::Status none = net_->CreateRadaMachineHostBridge();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "host bridges not available");
  net_->Close();
  EXPECT_FALSE(base::http::DialUnix(sock));
  auto again = net_->StartForward({"tcp:127.0.0.1:0", "vsock:103"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "network closed");
  EXPECT_FALSE(net_->RefreshProxy());
  base::Status bridge = net_->CreateRadaMachineHostBridge();
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().message(), "network closed");
  EXPECT_FALSE(net_->SetDockerRemoteCtxAddr("unix:///var/run/docker.sock"));
}

}  // namespace
}  // namespace vodu::vmbackend
