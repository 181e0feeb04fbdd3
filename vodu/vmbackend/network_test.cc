#include "vodu/vmbackend/network.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/http/socket.h"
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

TEST_F(LinkNetworkTest, SpareBridgeLinksAreDrained) {
  ASSERT_EQ(guest_fds_.size(), 3u);
  EXPECT_TRUE(net_->TakeGuestFds().empty());
  // Far more frames than a datagram socket buffers: the guest's sends must not stall.
  std::string frame(1514, 'f');
  int sent = 0;
  for (int i = 0; i < 3000; ++i) {
    int fd = guest_fds_[1 + i % 2].get();
    for (int tries = 0; tries < 500; ++tries) {
      if (send(fd, frame.data(), frame.size(), MSG_DONTWAIT) == ssize_t(frame.size())) {
        ++sent;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(sent, 3000);
  for (int i = 0; i < 500 && net_->DroppedFramesForTesting() < 3000; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(net_->DroppedFramesForTesting(), 3000u);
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
  auto ln =
      vnet::stackconn::ListenTCP(guest.get(), {1, vnet::pellitonaddr::GuestIP4(), 2375}, 0x0800);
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
  net_->Close();
  EXPECT_FALSE(base::http::DialUnix(sock));
  auto again = net_->StartForward({"tcp:127.0.0.1:0", "vsock:103"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "network closed");
  EXPECT_FALSE(net_->RefreshProxy());
  base::Status bridge = net_->CreateRadaMachineHostBridge();
  ASSERT_FALSE(bridge);
  EXPECT_TRUE(bridge.error().Is(kErrNotAvailable));
  EXPECT_FALSE(net_->SetDockerRemoteCtxAddr("unix:///var/run/docker.sock"));
}

}  // namespace
}  // namespace vodu::vmbackend
