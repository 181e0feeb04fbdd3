// Test harness of the TCP package: stacks with the test-only minimal IPv4 and this TCP, on links
// that either record what is sent or carry it to another such stack on a delivery thread.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_TCP_HARNESS_TEST_UTIL_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_TCP_HARNESS_TEST_UTIL_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "tests/support/wait.h"

namespace pkg::tcpip::transport::tcp::testing {

// One IPv4 packet as sent, with its TCP header decoded.
struct Frame {
  std::vector<uint8_t> bytes;
  Address src, dst;
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::vector<uint8_t> options;
  size_t payload = 0;
  MonotonicTime when;

  static Frame Decode(std::vector<uint8_t> b, MonotonicTime when) {
    Frame f;
    f.when = when;
    header::IPv4 ip(std::span<uint8_t>(b).first(20));
    f.src = ip.SourceAddress();
    f.dst = ip.DestinationAddress();
    header::TCP t(std::span<uint8_t>(b).subspan(20));
    f.srcPort = t.SourcePort();
    f.dstPort = t.DestinationPort();
    f.seq = t.SequenceNumber();
    f.ack = t.AckNumber();
    f.flags = t.Flags();
    f.window = t.WindowSize();
    auto o = t.Options();
    f.options.assign(o.begin(), o.end());
    f.payload = b.size() - 20 - t.DataOffset();
    f.bytes = std::move(b);
    return f;
  }
};

// What a test link offers of segmentation offload (none by default).
struct GSOOffer {
  stack::SupportedGSO kind = stack::SupportedGSO::GSONotSupported;
  uint32_t maxSize = 0;
};

// A link without link header: written packets go to `onWrite`; `Deliver` injects received ones.
// Each written packet's segmentation-offload request is kept (`Requests`).
class WireLink : public stack::LinkEndpoint, public stack::GSOEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  uint16_t MaxHeaderLength() const override { return 0; }
  tcpip::LinkAddress LinkAddress() const override { return tcpip::LinkAddress(); }
  stack::LinkEndpointCapabilities Capabilities() const override { return caps; }
  void Attach(stack::NetworkDispatcher* d) override {
    std::lock_guard l(mu_);
    dispatcher_ = d;
  }
  bool IsAttached() const override { return dispatcher_ != nullptr; }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 1; }
  void AddHeader(stack::PacketBuffer*) override {}
  bool ParseHeader(stack::PacketBuffer*) override { return true; }
  uint32_t GSOMaxSize() const override { return gso.maxSize; }
  stack::SupportedGSO SupportedGSO() const override { return gso.kind; }
  stack::WritePacketsResult WritePackets(std::vector<stack::PacketBuffer*>& pkts) override {
    for (auto* p : pkts) {
      {
        std::lock_guard l(mu_);
        requests_.push_back(p->GSOOptions);
      }
      std::vector<uint8_t> b;
      for (auto s : p->AsSlices()) b.insert(b.end(), s.begin(), s.end());
      // A checksum left to the link is completed here, as the link's peer would.
      const stack::GSO& g = p->GSOOptions;
      if (g.NeedsCsum && b.size() >= size_t{g.L3HdrLen} + g.CsumOffset + 2u) {
        std::span<uint8_t> seg = std::span(b).subspan(g.L3HdrLen);
        const uint16_t sum = checksum::Checksum(seg, 0);
        checksum::Put(seg.subspan(g.CsumOffset, 2), static_cast<uint16_t>(~sum));
      }
      if (onWrite) onWrite(std::move(b));
    }
    return {static_cast<int>(pkts.size()), kNoError};
  }
  void Deliver(std::span<const uint8_t> bytes) {
    stack::PacketBuffer* pkt =
        stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(bytes)});
    stack::NetworkDispatcher* d;
    {
      std::lock_guard l(mu_);
      d = dispatcher_;
    }
    if (d != nullptr) d->DeliverNetworkPacket(0x0800, pkt);
    pkt->DecRef();
  }

  std::vector<stack::GSO> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

  std::function<void(std::vector<uint8_t>)> onWrite;
  // What the link reports; set before its NIC is made.
  stack::LinkEndpointCapabilities caps = 0;
  GSOOffer gso;

 private:
  std::mutex mu_;
  stack::NetworkDispatcher* dispatcher_ = nullptr;
  std::vector<stack::GSO> requests_;
};

// Delivers packets to a link on a thread of its own, in order.
class DeliveryThread {
 public:
  explicit DeliveryThread(WireLink* to) : to_(to), t_([this] { Run(); }) {}
  ~DeliveryThread() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void Post(std::vector<uint8_t> b) {
    {
      std::lock_guard l(mu_);
      q_.push_back(std::move(b));
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      auto b = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      to_->Deliver(b);
      l.lock();
    }
  }
  WireLink* to_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  bool stop_ = false;
  std::thread t_;
};

// One stack with NIC 1 at `addr`/24 and a default route, recording every packet it sends.
class Host {
 public:
  Host(std::shared_ptr<FakeClock> clock, Address addr, int processors = 2,
       stack::LinkEndpointCapabilities caps = 0, GSOOffer gso = {})
      : addr_(addr) {
    stack::Options o;
    o.NetworkProtocols = {stack::testutil::MinimalIPv4Factory()};
    o.TransportProtocols = {NewProtocol({.processors = processors})};
    o.Clock = clock;
    clock_ = clock;
    s = stack::Stack::New(std::move(o));
    link = std::make_shared<WireLink>();
    link->caps = caps;
    link->gso = gso;
    link->onWrite = [this](std::vector<uint8_t> b) {
      Frame f = Frame::Decode(b, clock_->NowMonotonic());
      std::lock_guard l(mu_);
      sent_.push_back(f);
      cv_.notify_all();
      if (peer_ != nullptr) peer_->Post(std::move(b));
    };
    (void)s->CreateNIC(1, link);
    (void)s->AddProtocolAddress(1, {0x0800, {addr, 24}});
    s->SetRouteTable({{AddressWithPrefix{AddrFrom4({0, 0, 0, 0}), 0}.Subnet(), {}, 1}});
    proto = static_cast<protocol*>(s->TransportProtocolInstance(6).get());
  }
  ~Host() {
    StopDelivery();
    s->Close();
    s->Wait();
  }
  // Sends what this host writes to `other`.
  void ConnectTo(Host* other) {
    std::lock_guard l(mu_);
    peer_ = std::make_unique<DeliveryThread>(other->link.get());
  }
  void StopDelivery() {
    std::lock_guard l(mu_);
    peer_.reset();  // joins its thread, which never needs this host's lock
  }

  std::shared_ptr<endpoint> NewEndpoint(waiter::Queue* wq) {
    return proto->newEndpoint(0x0800, wq);
  }

  std::vector<Frame> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  void ClearSent() {
    std::lock_guard l(mu_);
    sent_.clear();
  }
  // Waits (real time, `limit` scaled) until at least n packets were sent.
  bool WaitSent(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, tests::support::Scaled(limit), [&] { return sent_.size() >= n; });
  }

  Address addr() const { return addr_; }

  std::unique_ptr<stack::Stack> s;
  std::shared_ptr<WireLink> link;
  protocol* proto = nullptr;

 private:
  Address addr_;
  std::shared_ptr<FakeClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> sent_;
  std::unique_ptr<DeliveryThread> peer_;
};

// Owns one packet reference in tests.
class PacketRefForTest {
 public:
  explicit PacketRefForTest(stack::PacketBuffer* p) : p_(p) {}
  ~PacketRefForTest() { p_->DecRef(); }
  PacketRefForTest(const PacketRefForTest&) = delete;
  PacketRefForTest& operator=(const PacketRefForTest&) = delete;
  stack::PacketBuffer* get() const { return p_; }

 private:
  stack::PacketBuffer* p_;
};

// Waits until whoever holds the endpoint lets go: a state seen from outside is set before the
// processor that set it has armed the state's timer, which it does before releasing the lock.
inline void Settle(endpoint* ep) {
  ep->LockUser();
  ep->UnlockUser();
}

// A payload read from a span of bytes, which it consumes.
class SpanPayloader : public Payloader {
 public:
  explicit SpanPayloader(std::span<const uint8_t> d) : d_(d) {}
  int64_t Len() override { return static_cast<int64_t>(d_.size()); }
  io::IoResult Read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), d_.size());
    std::copy_n(d_.begin(), n, out.begin());
    d_ = d_.subspan(n);
    return {n, d_.empty() ? io::IoError::kEndOfData : io::IoError::kNone};
  }
  size_t left() const { return d_.size(); }

 private:
  std::span<const uint8_t> d_;
};

// `n` bytes of a pseudo-random pattern chosen by `seed`.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Writes what `ep` takes of `d` now; returns the byte count (0 on any error).
inline int64_t WriteSome(endpoint* ep, std::span<const uint8_t> d) {
  SpanPayloader p(d);
  auto n = ep->Write(p, {});
  return n.has_value() ? *n : 0;
}

// Appends what `ep` has to read to `out`; returns the error or none.
inline Error ReadSome(endpoint* ep, std::vector<uint8_t>* out) {
  uint8_t buf[65536];
  SliceWriter w(buf);
  auto r = ep->Read(w, {});
  if (!r.has_value()) return r.error();
  out->insert(out->end(), buf, buf + r->count);
  return kNoError;
}

// What `f` returns, read with the endpoint's lock held: the processors change the sender and the
// receiver under that lock.
template <typename F>
auto UnderLock(endpoint* ep, F f) {
  ep->LockUser();
  auto v = f();
  ep->UnlockUser();
  return v;
}

// Polls `pred` in real time (tests/support/wait.h: every millisecond, 5 s by default, scaled).
using tests::support::Eventually;

}  // namespace pkg::tcpip::transport::tcp::testing

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_TCP_HARNESS_TEST_UTIL_H_
