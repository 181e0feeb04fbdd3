// Save and resume against the Linux kernel: a connection between the stack (198.19.248.1) and a
// kernel socket in a test namespace (198.19.248.2), with data in flight both ways, is saved from
// one stack, resumed in a new stack on the same guest link, and carries on; the kernel's side
// sees one unbroken byte stream each way. Needs root; skips otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/endpoint_state.h"
#include "pkg/tcpip/transport/tcp/kernel_peer_test_util.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"
#include "tests/guestlink/guest_link.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;
using testing::SpanPayloader;
using tests::guestlink::GuestIPv4;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using tests::guestlink::StackIPv4;

// The guest link as one stack sees it: it can be muted, so that the stack being saved sends
// nothing more (not even the resets of its shutdown) once its state is taken, and it may hold
// back what arrives until it is opened, so that the stack restored into it receives nothing
// before its endpoints are resumed (it would answer their segments with resets).
class MutableLink : public tests::guestlink::GuestMACLink {
 public:
  MutableLink(std::shared_ptr<stack::LinkEndpoint> inner, bool open)
      : GuestMACLink(inner), inner_(std::move(inner)), open_(open) {}
  void Attach(stack::NetworkDispatcher* d) override {
    std::lock_guard l(mu_);
    dispatcher_ = d;
    if (open_ || d == nullptr) inner_->Attach(d);
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    inner_->Attach(dispatcher_);
  }
  stack::WritePacketsResult WritePackets(std::vector<stack::PacketBuffer*>& pkts) override {
    if (muted.load()) return {static_cast<int>(pkts.size()), kNoError};
    for (auto* p : pkts) {
      std::vector<uint8_t> b;
      for (auto s : p->AsSlices()) b.insert(b.end(), s.begin(), s.end());
      if (b.size() >= 14 + 40) {
        std::lock_guard l(mu_);
        sent_.push_back(testing::Frame::Decode(std::vector<uint8_t>(b.begin() + 14, b.end()), {}));
      }
    }
    return GuestMACLink::WritePackets(pkts);
  }
  // What the stack sent, as "seq+len ack win flags" lines (the last `n`).
  std::string Trace(size_t n) {
    std::lock_guard l(mu_);
    std::string out;
    for (size_t i = sent_.size() > n ? sent_.size() - n : 0; i < sent_.size(); i++) {
      const auto& f = sent_[i];
      out += std::to_string(f.seq) + "+" + std::to_string(f.payload) + " ack " +
             std::to_string(f.ack) + " win " + std::to_string(f.window) + " flags " +
             std::to_string(f.flags) + "\n";
    }
    return out;
  }
  std::atomic<bool> muted{false};

 private:
  std::shared_ptr<stack::LinkEndpoint> inner_;
  bool open_;
  stack::NetworkDispatcher* dispatcher_ = nullptr;
  std::mutex mu_;
  std::vector<testing::Frame> sent_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The kernel's side: accepts one connection, sends `count` bytes of the pattern (i*7+3) mod
// 251 and shuts its sending side, reads until the end, then writes what it read to `out` and
// any socket error to `out`.err ("ok" when none).
constexpr char kPeerScript[] = R"(
import os, socket, sys, threading
count, out = int(sys.argv[1]), sys.argv[2]
data = bytes((i * 7 + 3) % 251 for i in range(count))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('198.19.248.2', 5000))
s.listen(1)
open(out + '.ready', 'w').close()
c, _ = s.accept()
errs = []
def send():
    try:
        c.sendall(data)
        c.shutdown(socket.SHUT_WR)
    except Exception as e:
        errs.append('send ' + repr(e))
t = threading.Thread(target=send)
t.start()
got = bytearray()
try:
    while True:
        b = c.recv(65536)
        if not b:
            break
        got += b
except Exception as e:
    errs.append('recv ' + repr(e))
t.join()
with open(out, 'wb') as f:
    f.write(got)
# The test waits for this file: it appears whole (renamed into place), never empty.
with open(out + '.err.tmp', 'w') as f:
    f.write(';'.join(errs) or 'ok')
os.rename(out + '.err.tmp', out + '.err')
)";

class SaveKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<GuestLink>(std::move(*ns));
    if (gl_->ns().Exec("sh -c 'command -v python3 >/dev/null'") != 0) {
      GTEST_SKIP() << "no python3 in the namespace";
    }
    gl_->link()->SetCapabilities(stack::SaveRestoreCapability);
    clock_ = std::make_shared<FakeClock>();
    RegisterStateTypes();
  }
  void TearDown() override {
    for (auto* s : {&s1_, &s2_}) {
      if (*s) {
        (*s)->Close();
        (*s)->Wait();
        s->reset();
      }
    }
    gl_.reset();
  }
  std::unique_ptr<stack::Stack> MakeStack(std::shared_ptr<MutableLink>* link, bool open) {
    *link = std::make_shared<MutableLink>(gl_->link(), open);
    return testing::NewGuestStack(*link, clock_);
  }
  // Writes what is left of `out` and reads into `in` until `done` holds, moving the fake clock
  // on while nothing happens (our retransmission and delayed-ACK timers run on it).
  void Pump(endpoint* ep, std::span<const uint8_t> out, size_t* off, std::vector<uint8_t>* in,
            const std::function<bool()>& done, bool shutdownAfter) {
    const auto end = std::chrono::steady_clock::now() + seconds(30);
    uint8_t buf[65536];
    int idle = 0;
    while (!done() && std::chrono::steady_clock::now() < end) {
      bool moved = false;
      if (*off < out.size()) {
        SpanPayloader p(out.subspan(*off));
        auto n = ep->Write(p, {});
        if (n.has_value() && *n > 0) {
          *off += static_cast<size_t>(*n);
          moved = true;
        }
        if (*off == out.size() && shutdownAfter) (void)ep->Shutdown(ShutdownWrite);
      }
      SliceWriter w(buf);
      auto r = ep->Read(w, {});
      if (r.has_value() && r->count > 0) {
        in->insert(in->end(), buf, buf + r->count);
        moved = true;
      }
      if (!moved) {
        std::this_thread::sleep_for(milliseconds(1));
        if (++idle % 10 == 0) clock_->Advance(milliseconds(50));
      }
    }
  }

  std::unique_ptr<GuestLink> gl_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<stack::Stack> s1_, s2_;
};

TEST_F(SaveKernelTest, ConnectionResumedInANewStackKeepsItsStreamWithTheKernel) {
  const std::string base = "/tmp/tams-tcp-save-" + std::to_string(getpid());
  const std::string script = base + ".py", out = base + ".out";
  { std::ofstream(script) << kPeerScript; }
  constexpr size_t kFromKernel = 600000, kFromStack = 400000;
  gl_->ns().Spawn("timeout 40 python3 " + script + " " + std::to_string(kFromKernel) + " " + out);
  ASSERT_TRUE(Eventually([&] { return std::ifstream(out + ".ready").good(); }, seconds(10)));

  std::vector<uint8_t> fromStack(kFromStack), want(kFromKernel);
  for (size_t i = 0; i < kFromStack; i++) fromStack[i] = static_cast<uint8_t>((i * 11 + 5) % 253);
  for (size_t i = 0; i < kFromKernel; i++) want[i] = static_cast<uint8_t>((i * 7 + 3) % 251);

  std::shared_ptr<MutableLink> link1, link2;
  s1_ = MakeStack(&link1, true);
  ASSERT_NE(s1_, nullptr);
  auto proto1 = static_cast<protocol*>(s1_->TransportProtocolInstance(6).get());
  auto c = proto1->newEndpoint(0x0800, nullptr);
  ASSERT_EQ(c->Connect({0, GuestIPv4(), 5000, {}}), ErrConnectStarted);
  ASSERT_TRUE(Eventually([&] { return c->EndpointState() == EndpointState::StateEstablished; }));

  // Half of each stream, then the save while more is on its way both ways: the kernel keeps
  // sending into our window, and our last writes are not acknowledged yet.
  size_t off = 0;
  std::vector<uint8_t> got;
  Pump(
      c.get(), std::span<const uint8_t>(fromStack).first(kFromStack / 2), &off, &got,
      [&] { return off == kFromStack / 2 && got.size() >= kFromKernel / 3; }, false);
  ASSERT_EQ(off, kFromStack / 2);
  SpanPayloader tail(std::span<const uint8_t>(fromStack).subspan(off, 30000));
  auto n = c->Write(tail, {});
  ASSERT_TRUE(n.has_value());
  off += static_cast<size_t>(*n);
  gl_->link()->Attach(nullptr);  // nothing more reaches the old stack
  link1->muted = true;           // and it sends nothing more
  testing::Settle(c.get());
  const EndpointState before = c->EndpointState();  // CLOSE-WAIT if the kernel is done already
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(SaveEndpoints({c}, bytes).has_value());
  c.reset();
  s1_->Close();
  s1_->Wait();
  s1_.reset();

  s2_ = MakeStack(&link2, false);
  ASSERT_NE(s2_, nullptr);
  auto eps = LoadEndpoints(bytes, s2_.get());
  ASSERT_TRUE(eps.has_value()) << eps.error().message();
  s2_->Resume();
  AsyncLoadingWait();
  link2->Open();
  ASSERT_EQ(eps->size(), 1u);
  std::shared_ptr<endpoint> c2 = (*eps)[0];
  ASSERT_EQ(c2->EndpointState(), before);

  bool eof = false;
  Pump(
      c2.get(), fromStack, &off, &got,
      [&] {
        if (got.size() >= kFromKernel && !eof) {
          eof = c2->EndpointState() == EndpointState::StateCloseWait ||
                c2->EndpointState() == EndpointState::StateLastAck ||
                c2->EndpointState() == EndpointState::StateTimeWait ||
                c2->EndpointState() == EndpointState::StateClose;
        }
        return eof && off == kFromStack && std::ifstream(out + ".err").good();
      },
      true);
  EXPECT_EQ(off, kFromStack);
  ASSERT_EQ(got.size(), want.size())
      << link2->Trace(20) << "old:\n"
      << link1->Trace(10) << "kernel frames " << gl_->GuestFrames().size();
  EXPECT_TRUE(got == want) << "the kernel's stream arrived changed";
  ASSERT_TRUE(std::ifstream(out + ".err").good()) << "the kernel's side did not finish";
  EXPECT_EQ(ReadFile(out + ".err"), "ok");
  const std::string atKernel = ReadFile(out);
  EXPECT_EQ(atKernel.size(), fromStack.size());
  size_t diff = 0;
  while (diff < std::min(atKernel.size(), fromStack.size()) &&
         static_cast<uint8_t>(atKernel[diff]) == fromStack[diff]) {
    diff++;
  }
  EXPECT_EQ(diff, fromStack.size()) << "the stack's stream arrived changed from this offset on";
  c2->Close();
  for (const std::string& f : {script, out, out + ".err", out + ".ready"}) std::remove(f.c_str());
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
