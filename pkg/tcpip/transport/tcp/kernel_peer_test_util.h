// The Linux kernel as the TCP peer of a stack, for tests: a guest namespace on the test link
// (tests/guestlink) with the kernel at 198.19.248.2 and a stack at 198.19.248.1 on the real
// clock, plus the small helpers these tests share (shell output, files of random bytes, writes
// that wait for room, reads to the end of the stream).
//
//   class MyKernelTest : public KernelPeerTest {
//    protected:
//     MyKernelTest() : KernelPeerTest({"nc", "sha256sum"}) {}
//   };
//   TEST_F(MyKernelTest, Stream) {
//     const std::string in = RandomFile("in", 1 << 20);
//     ...
//   }
//
// SetUp skips the test when the machine cannot make the namespace (no root, no TAP) or a tool
// is missing. Test code only: it aborts nothing on failure, it reports through gtest.
#ifndef PKG_TCPIP_TRANSPORT_TCP_KERNEL_PEER_TEST_UTIL_H_
#define PKG_TCPIP_TRANSPORT_TCP_KERNEL_PEER_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"
#include "tests/guestlink/guest_link.h"

namespace pkg::tcpip::transport::tcp::testing {

// What a shell command printed on its standard output.
inline std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// The text up to the first blank: the digest of `sha256sum`, the count of `wc -l`.
inline std::string FirstWord(const std::string& s) { return s.substr(0, s.find_first_of(" \t\n")); }

// The sha256 of a file, as `sha256sum` prints it.
inline std::string Sha256OfFile(const std::string& path) {
  return FirstWord(Output("sha256sum " + path));
}

// Writes all of `data` to `ep`, waiting for room; false when the connection failed, `stop` was
// set, or `limit` passed.
inline bool WriteAll(endpoint* ep, std::span<const uint8_t> data, const std::atomic<bool>& stop,
                     std::chrono::seconds limit = std::chrono::seconds(600)) {
  waiter::ChannelEntry ce(waiter::WritableMask | waiter::EventHUp | waiter::EventErr);
  ep->waiterQueue()->EventRegister(&ce.entry);
  SpanPayloader p(data);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = true;
  while (p.left() > 0) {
    auto n = ep->Write(p, {});
    if (n.has_value()) continue;
    if (n.error() != ErrWouldBlock || stop.load() || std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    (void)ce.notifier.WaitFor(std::chrono::milliseconds(100));
  }
  ep->waiterQueue()->EventUnregister(&ce.entry);
  return ok;
}

// Reads from `ep` into `out` until the peer's FIN (or a failure, or `limit`); returns the byte
// count. Feeds receive-buffer moderation as a reader does.
inline int64_t ReadToEnd(endpoint* ep, FILE* out,
                         std::chrono::seconds limit = std::chrono::seconds(240)) {
  waiter::ChannelEntry ce(waiter::ReadableMask | waiter::EventHUp | waiter::EventErr);
  ep->waiterQueue()->EventRegister(&ce.entry);
  std::vector<uint8_t> buf(256 << 10);
  int64_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    SliceWriter w(buf);
    auto r = ep->Read(w, {});
    if (!r.has_value()) {
      if (r.error() == ErrWouldBlock) {
        (void)ce.notifier.WaitFor(std::chrono::milliseconds(100));
        continue;
      }
      break;  // the peer's FIN after the last byte, or a failure
    }
    ep->ModerateRecvBuf(r->count);
    std::fwrite(buf.data(), 1, r->count, out);
    got += r->count;
  }
  ep->waiterQueue()->EventUnregister(&ce.entry);
  return got;
}

// A stack with IPv4 and TCP on `clock`, its NIC 1 on `link` at 198.19.248.1/24, promiscuous and
// spoofing (it answers for any address, as the virtual network's NIC does); null after a failure,
// which it reports to gtest.
inline std::unique_ptr<stack::Stack> NewGuestStack(std::shared_ptr<stack::LinkEndpoint> link,
                                                   std::shared_ptr<Clock> clock) {
  stack::Options o;
  o.NetworkProtocols = {network::ipv4::NewProtocol};
  o.TransportProtocols = {NewProtocol({.processors = 2})};
  o.Clock = std::move(clock);
  auto s = stack::Stack::New(std::move(o));
  const bool ok = !s->CreateNIC(1, std::move(link)) &&
                  !s->AddProtocolAddress(1, {0x0800, {tests::guestlink::StackIPv4(), 24}}) &&
                  !s->SetPromiscuousMode(1, true) && !s->SetSpoofing(1, true);
  if (!ok) {
    ADD_FAILURE() << "cannot set up the stack's NIC";
    s->Close();
    s->Wait();
    return nullptr;
  }
  s->SetRouteTable({{AddressWithPrefix{tests::guestlink::StackIPv4(), 24}.Subnet(), {}, 1}});
  return s;
}

class KernelPeerTest : public ::testing::Test {
 protected:
  explicit KernelPeerTest(std::vector<std::string> tools) : tools_(std::move(tools)) {}

  void SetUp() override {
    auto ns = tests::guestlink::GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<tests::guestlink::GuestLink>(std::move(*ns));
    for (const std::string& tool : tools_) {
      if (gl_->ns().Exec("sh -c 'command -v " + tool + " >/dev/null'") != 0) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    link_ = std::make_shared<tests::guestlink::GuestMACLink>(gl_->link());
    s_ = NewGuestStack(link_, std::shared_ptr<Clock>(NewStdClock()));
    ASSERT_NE(s_, nullptr);
    proto_ = static_cast<protocol*>(s_->TransportProtocolInstance(6).get());
  }

  void TearDown() override {
    stop_.store(true);
    for (auto& e : eps_) e->Abort();
    eps_.clear();
    if (s_) {
      s_->Close();
      s_->Wait();
    }
    s_.reset();
    gl_.reset();
    for (const auto& f : files_) std::remove(f.c_str());
  }

  // A path under /tmp for this test process, removed at tear-down.
  std::string Temp(const std::string& tag) {
    const std::string path = "/tmp/tams-tcp-" + tag + "-" + std::to_string(getpid());
    files_.push_back(path);
    return path;
  }
  // A file of `bytes` random bytes, removed at tear-down; returns its path.
  std::string RandomFile(const std::string& tag, int64_t bytes) {
    const std::string path = Temp(tag);
    const std::string cmd = "head -c " + std::to_string(bytes) + " /dev/urandom > " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return path;
  }
  // A stack endpoint aborted at tear-down.
  std::shared_ptr<endpoint> NewEndpoint() {
    auto ep = proto_->newEndpoint(0x0800, nullptr);
    eps_.push_back(ep);
    return ep;
  }

  std::unique_ptr<tests::guestlink::GuestLink> gl_;
  std::shared_ptr<tests::guestlink::GuestMACLink> link_;
  std::unique_ptr<stack::Stack> s_;
  protocol* proto_ = nullptr;
  std::atomic<bool> stop_{false};
  std::vector<std::shared_ptr<endpoint>> eps_;

 private:
  std::vector<std::string> tools_;
  std::vector<std::string> files_;
};

}  // namespace pkg::tcpip::transport::tcp::testing

#endif  // PKG_TCPIP_TRANSPORT_TCP_KERNEL_PEER_TEST_UTIL_H_
