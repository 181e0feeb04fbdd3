// The stack connections against the Linux kernel of a test namespace (tests/guestlink): the
// kernel is 198.19.248.2 / fd07:b51a:cc66:f0::2, the stack 198.19.248.1 / fd07:b51a:cc66:f0::1,
// and socat plays the kernel's side. Needs root; skips where the namespace cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "pkg/tcpip/transport/udp/protocol.h"
#include "tests/guestlink/guest_link.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/stackconn/udp.h"
#include "vodu/vnet/testutil/shell.h"

namespace vodu::vnet::stackconn {
namespace {

using vodu::vnet::testutil::Output;

using base::http::Deadline;
using namespace std::chrono_literals;
namespace tcpip = pkg::tcpip;
namespace gl = tests::guestlink;

// sha256sum prints the digest, blanks and then the path; cutting at the first blank lets files
// with different names compare equal.
std::string Sha256(const std::string& path) {
  std::string s = Output("sha256sum " + path);
  return s.substr(0, s.find(' '));
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a content
// mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Joins a user-space stack to a kernel network namespace over a guest link. The link has to exist
// before the NIC is created on it, and teardown runs the other way round.
class StackConnKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = gl::GuestNamespace::Create();
    // GTEST_SKIP returns from SetUp, so neither the rest of the setup nor the test body runs,
    // though TearDown still does.
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<gl::GuestLink>(std::move(*ns));
    if (gl_->ns().Exec("sh -c 'command -v socat >/dev/null'") != 0) {
      GTEST_SKIP() << "socat is not installed";
    }
    tcpip::stack::Options o;
    o.NetworkProtocols = {tcpip::network::ipv4::NewProtocol, tcpip::network::ipv6::NewProtocol};
    o.TransportProtocols = {tcpip::transport::tcp::NewProtocol({.processors = 2}),
                            tcpip::transport::udp::NewProtocol};
    o.Clock = std::shared_ptr<tcpip::Clock>(tcpip::NewStdClock());
    s_ = tcpip::stack::Stack::New(std::move(o));
    // A tcpip::Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(s_->CreateNIC(1, std::make_shared<gl::GuestMACLink>(gl_->link())));
    ASSERT_FALSE(
        s_->AddProtocolAddress(1, {tcpip::header::IPv4ProtocolNumber, {gl::StackIPv4(), 24}}));
    ASSERT_FALSE(
        s_->AddProtocolAddress(1, {tcpip::header::IPv6ProtocolNumber, {gl::StackIPv6(), 64}}));
    s_->SetRouteTable({{tcpip::AddressWithPrefix{gl::StackIPv4(), 24}.Subnet(), {}, 1},
                       {tcpip::AddressWithPrefix{gl::StackIPv6(), 64}.Subnet(), {}, 1}});
  }

  void TearDown() override {
    // A skipped setup leaves the stack null.
    if (s_) {
      s_->Close();
      s_->Wait();
    }
    // The stack goes first because its NIC was built on the link that gl_ owns.
    s_.reset();
    gl_.reset();
    for (const std::string& f : files_) std::remove(f.c_str());
  }

  // The process id in the name keeps parallel runs apart. The path is recorded for removal in
  // TearDown, but the file itself is not created here.
  std::string Temp(const std::string& tag) {
    std::string p = "/tmp/tams-stackconn-" + tag + "-" + std::to_string(getpid());
    files_.push_back(p);
    return p;
  }

  std::unique_ptr<gl::GuestLink> gl_;
  std::unique_ptr<tcpip::stack::Stack> s_;
  std::vector<std::string> files_;
};

// socat in the namespace talks to an echo server on the stack's ListenTCP, over both families.
TEST_F(StackConnKernelTest, SocatTalksToStackEchoServer) {
  struct Family {
    const char* name;
    tcpip::Address addr;
    tcpip::NetworkProtocolNumber proto;
    const char* socat;
  };
  const Family families[] = {
      {"IPv4", gl::StackIPv4(), tcpip::header::IPv4ProtocolNumber, "TCP:198.19.248.1:7"},
      {"IPv6", gl::StackIPv6(), tcpip::header::IPv6ProtocolNumber, "TCP6:[fd07:b51a:cc66:f0::1]:7"},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    auto ln = ListenTCP(s_.get(), {0, f.addr, 7, {}}, f.proto);
    ASSERT_TRUE(ln) << ln.error().message();
    std::string peer;
    // Serves a single connection. It writes peer without a lock, which holds because the test
    // reads peer only after the join.
    std::thread server([&] {
      auto c = (*ln)->Accept();
      if (!c) return;
      peer = (*c)->RemoteAddress();
      (*c)->SetDeadline(Deadline::After(20s));
      char buf[1024];
      for (;;) {
        auto n = (*c)->Read(buf, sizeof buf);
        // Zero bytes means that socat has ended its sending side; an error, such as the 20 s
        // deadline passing, ends the echo as well.
        if (!n || *n == 0) break;
        if (!(*c)->Write(std::string_view(buf, *n))) break;
      }
      (void)(*c)->CloseWrite();
    });
    const std::string out = Temp(std::string("echo-") + f.name);
    // The pipeline's status is that of its last command: timeout passes on socat's own status, or
    // gives 124 if the 10 s run out.
    const int rc =
        gl_->ns().Exec("sh -c \"printf 'hello over the stack\\n' | timeout 10 socat -t 5 - " +
                       std::string(f.socat) + " > " + out + "\"");
    (*ln)->Close();  // ends the accept if socat never came
    server.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(out), "hello over the stack\n");
    // The kernel picks socat's source port, so only the text up to the port is compared. Searching
    // backwards from position 0 can match only at the start.
    EXPECT_EQ(peer.rfind(f.proto == tcpip::header::IPv4ProtocolNumber ? "198.19.248.2:"
                                                                      : "[fd07:b51a:cc66:f0::2]:",
                         0),
              0u)
        << peer;
  }
}

// A DialUDP from the stack reaches socat's UDP-RECVFROM in the namespace and reads its answer.
TEST_F(StackConnKernelTest, DialUDPGetsSocatsAnswer) {
  // Connecting a UDP endpoint sends no packet, so the dial may come before socat is started.
  auto c = DialUDP(s_.get(), std::nullopt, tcpip::FullAddress{0, gl::GuestIPv4(), 9999, {}},
                   tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(c) << c.error().message();
  gl_->ns().Spawn("timeout 20 socat UDP4-RECVFROM:9999 SYSTEM:'read l; echo answer-$l'");
  const std::string ping = "ping\n";
  std::string answer;
  // socat may not listen yet: send again until it answers (an ICMP unreachable in between is
  // reported once and passes).
  for (int i = 0; i < 50 && answer.empty(); ++i) {
    // With up to 50 passes and a read wait of 200 ms in each, the loop gives up after about 10 s.
    WriteResult w = (*c)->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
    if (!w.ok()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    (*c)->SetReadDeadline(Deadline::After(200ms));
    std::vector<uint8_t> buf(256);
    auto d = (*c)->ReadFrom(buf);
    // A read that times out is no failure here; the next pass sends another datagram.
    if (d) {
      answer.assign(buf.begin(), buf.begin() + static_cast<long>(d->n));
      EXPECT_EQ(d->from.String(), "198.19.248.2:9999");
    }
  }
  // The shell's read strips the newline from "ping\n" and echo puts one back, giving
  // "answer-ping\n".
  EXPECT_EQ(answer, "answer-ping\n");
  EXPECT_EQ((*c)->RemoteAddr()->String(), "198.19.248.2:9999");
}

// A few MiB each way between DialTCPWithBind and socat TCP-LISTEN, the stack's side read through
// the zero-copy path (ReadViews); both directions arrive with the sha256 they left with.
TEST_F(StackConnKernelTest, DialTCPWithBindMovesMiBsBothWays) {
  constexpr int kBytes = 4 << 20;
  const std::string to_kernel = Temp("to-kernel");
  const std::string kernel_got = Temp("kernel-got");
  const std::string to_stack = Temp("to-stack");
  const std::string stack_got = Temp("stack-got");
  ASSERT_EQ(
      std::system(("head -c " + std::to_string(kBytes) + " /dev/urandom > " + to_kernel).c_str()),
      0);
  ASSERT_EQ(
      std::system(("head -c " + std::to_string(kBytes) + " /dev/urandom > " + to_stack).c_str()),
      0);
  // One cat sends in the background while the other receives. The final wait keeps the shell alive
  // until the sender has finished too, so neither direction is cut off by the other ending first.
  gl_->ns().Spawn("timeout 60 socat TCP4-LISTEN:5001,reuseaddr SYSTEM:'cat " + to_stack +
                  " & cat > " + kernel_got + "; wait'");

  // Unlike the UDP test there is no retry: a connection attempt before socat listens would be
  // refused, so the test waits for the port first.
  ASSERT_TRUE(gl_->ns().WaitListening("tcp", 5001)) << "socat never listened";
  const tcpip::FullAddress local{0, gl::StackIPv4(), 40000, {}};
  const tcpip::FullAddress remote{0, gl::GuestIPv4(), 5001, {}};
  Context ctx(s_->GetClock(), 5s);
  auto dialled = DialTCPWithBind(ctx, s_.get(), local, remote, tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(dialled) << dialled.error().message();
  std::unique_ptr<TCPConn> conn = std::move(*dialled);
  EXPECT_EQ(conn->RemoteAddress(), "198.19.248.2:5001");
  conn->SetDeadline(Deadline::After(60s));

  const std::string out = ReadFile(to_kernel);
  base::Status wrote = base::Ok();
  // Sending on a second thread lets both directions flow at once. The thread owns wrote until the
  // join below.
  std::thread writer([&] {
    wrote = conn->Write(out);
    // The half-close gives the receiving cat its end of file. Without it the shell would keep
    // waiting for input, and the read loop below would not see the stream end.
    if (wrote) wrote = conn->CloseWrite();
  });
  std::string in;
  std::unique_ptr<ViewWriter> vw = NewViewWriter();
  for (;;) {
    // Renews the budget to 512 KiB and releases the views of the previous pass, so their bytes
    // must already be in the string by now. At that budget 4 MiB takes at least 8 passes.
    vw->Reset(512 << 10);
    auto n = conn->ReadViews(*vw);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    size_t sum = 0;
    for (const iovec& v : vw->Buffers()) {
      in.append(static_cast<const char*>(v.iov_base), v.iov_len);
      sum += v.iov_len;
    }
    // The reported count must agree with the bytes that the buffers really expose.
    ASSERT_EQ(sum, *n);
  }
  vw->Reset(0);
  writer.join();
  ASSERT_TRUE(wrote) << wrote.error().message();
  {
    // The enclosing block closes the stream, and so flushes it, before sha256sum reads the file.
    std::ofstream f(stack_got, std::ios::binary);
    f.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  EXPECT_EQ(in.size(), static_cast<size_t>(kBytes));
  EXPECT_EQ(Sha256(stack_got), Sha256(to_stack));
  // socat wrote the last bytes before it closed its side, which the loop above waited for.
  EXPECT_EQ(Sha256(kernel_got), Sha256(to_kernel));
}

}  // namespace
}  // namespace vodu::vnet::stackconn
