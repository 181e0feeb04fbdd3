// Test fixtures of the stack connections: two stacks (IPv4, TCP, UDP) on one FakeClock joined by
// an in-memory link, and an endpoint wrapper that injects partial counts and would-block results
// into writes in a scripted order. Test code only.
#ifndef TAMS_VODU_VNET_STACKCONN_STACKCONN_TEST_UTIL_H_
#define TAMS_VODU_VNET_STACKCONN_STACKCONN_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "pkg/tcpip/transport/tcp/tcp_harness_test_util.h"
#include "pkg/tcpip/transport/udp/protocol.h"

namespace vodu::vnet::stackconn::testing {

namespace tcpip = pkg::tcpip;
using pkg::tcpip::transport::tcp::testing::DeliveryThread;
using pkg::tcpip::transport::tcp::testing::Eventually;
using pkg::tcpip::transport::tcp::testing::WireLink;

inline const tcpip::Address kAddrA = tcpip::AddrFrom4({198, 19, 248, 1});
inline const tcpip::Address kAddrB = tcpip::AddrFrom4({198, 19, 248, 2});

// Stack A (198.19.248.1) and stack B (198.19.248.2) on one FakeClock; what one sends the other
// receives on a delivery thread, in order.
class TwoStacks {
 public:
  TwoStacks() : clock(std::make_shared<tcpip::FakeClock>()) {
    a = NewStack(kAddrA, &link_a);
    b = NewStack(kAddrB, &link_b);
    to_b = std::make_unique<DeliveryThread>(link_b.get());
    to_a = std::make_unique<DeliveryThread>(link_a.get());
    link_a->onWrite = [this](std::vector<uint8_t> f) {
      a_sent.fetch_add(1);
      base::MutexLock l(&mu_);
      if (to_b) to_b->Post(std::move(f));
    };
    link_b->onWrite = [this](std::vector<uint8_t> f) {
      base::MutexLock l(&mu_);
      if (to_a) to_a->Post(std::move(f));
    };
  }
  ~TwoStacks() {
    // Joined outside the lock: a delivery may make the receiving stack send, which takes it.
    std::unique_ptr<DeliveryThread> a_end, b_end;
    {
      base::MutexLock l(&mu_);
      a_end = std::move(to_a);
      b_end = std::move(to_b);
    }
    a_end.reset();
    b_end.reset();
    for (auto* s : {a.get(), b.get()}) {
      s->Close();
      s->Wait();
    }
  }

  std::shared_ptr<tcpip::FakeClock> clock;
  std::shared_ptr<WireLink> link_a, link_b;
  std::unique_ptr<tcpip::stack::Stack> a, b;
  std::atomic<int> a_sent{0};  // frames stack A put on the link

 private:
  std::unique_ptr<tcpip::stack::Stack> NewStack(const tcpip::Address& addr,
                                                std::shared_ptr<WireLink>* link) {
    tcpip::stack::Options o;
    o.NetworkProtocols = {tcpip::network::ipv4::NewProtocol};
    o.TransportProtocols = {tcpip::transport::tcp::NewProtocol({.processors = 1}),
                            tcpip::transport::udp::NewProtocol};
    o.Clock = clock;
    auto s = tcpip::stack::Stack::New(std::move(o));
    *link = std::make_shared<WireLink>();
    EXPECT_FALSE(s->CreateNIC(1, *link));
    EXPECT_FALSE(s->AddProtocolAddress(1, {tcpip::header::IPv4ProtocolNumber, {addr, 24}}));
    s->SetRouteTable({{tcpip::AddressWithPrefix{addr, 24}.Subnet(), {}, 1}});
    return s;
  }

  base::Mutex mu_;
  std::unique_ptr<DeliveryThread> to_a TAMS_GUARDED_BY(mu_);
  std::unique_ptr<DeliveryThread> to_b TAMS_GUARDED_BY(mu_);
};

// One scripted answer of a write: pass at most `limit` bytes to the real endpoint (-1: all), or
// report would-block (after waking the queue's waiters, as room that frees at that moment does).
struct WriteStep {
  enum Kind { kPass, kWouldBlock } kind = kPass;
  int64_t limit = -1;
};

// A payload that shows only the first `limit` bytes of another.
class CappedPayloader final : public tcpip::Payloader {
 public:
  CappedPayloader(tcpip::Payloader& in, int64_t limit) : in_(in), left_(limit) {}
  int64_t Len() override { return std::min(in_.Len(), left_); }
  pkg::io::IoResult Read(std::span<uint8_t> out) override {
    if (left_ <= 0) return {0, pkg::io::IoError::kEndOfData};
    if (static_cast<int64_t>(out.size()) > left_) out = out.first(static_cast<size_t>(left_));
    pkg::io::IoResult r = in_.Read(out);
    left_ -= static_cast<int64_t>(r.n);
    if (left_ == 0 && r.err == pkg::io::IoError::kNone) r.err = pkg::io::IoError::kEndOfData;
    return r;
  }

 private:
  tcpip::Payloader& in_;
  int64_t left_;
};

// The real endpoint behind a wrapper whose writes follow a script (then pass everything).
class ScriptedEndpoint final : public tcpip::Endpoint {
 public:
  ScriptedEndpoint(std::shared_ptr<tcpip::Endpoint> inner, pkg::waiter::Queue* wq,
                   std::vector<WriteStep> script)
      : inner_(std::move(inner)), wq_(wq), script_(script.begin(), script.end()) {}

  int writes() const { return writes_.load(); }
  size_t script_left() {
    base::MutexLock l(&mu_);
    return script_.size();
  }

  tcpip::ErrorOr<int64_t> Write(tcpip::Payloader& p, const tcpip::WriteOptions& o) override {
    writes_.fetch_add(1);
    WriteStep step;
    {
      base::MutexLock l(&mu_);
      if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
      }
    }
    if (step.kind == WriteStep::kWouldBlock) {
      wq_->Notify(pkg::waiter::WritableMask);
      return std::unexpected(tcpip::ErrWouldBlock);
    }
    if (step.limit < 0) return inner_->Write(p, o);
    CappedPayloader capped(p, step.limit);
    return inner_->Write(capped, o);
  }

  void Abort() override { inner_->Abort(); }
  tcpip::ErrorOr<Accepted> Accept(tcpip::FullAddress* peer) override {
    return inner_->Accept(peer);
  }
  tcpip::Error Bind(const tcpip::FullAddress& a) override { return inner_->Bind(a); }
  void Close() override { inner_->Close(); }
  tcpip::Error Connect(const tcpip::FullAddress& a) override { return inner_->Connect(a); }
  tcpip::Error Disconnect() override { return inner_->Disconnect(); }
  tcpip::ErrorOr<tcpip::FullAddress> GetLocalAddress() override {
    return inner_->GetLocalAddress();
  }
  tcpip::ErrorOr<tcpip::FullAddress> GetRemoteAddress() override {
    return inner_->GetRemoteAddress();
  }
  tcpip::Error GetSockOpt(tcpip::GettableSocketOption& o) override { return inner_->GetSockOpt(o); }
  tcpip::ErrorOr<int> GetSockOptInt(tcpip::SockOptInt o) override {
    return inner_->GetSockOptInt(o);
  }
  tcpip::EndpointInfo* Info() override { return inner_->Info(); }
  tcpip::Error LastError() override { return inner_->LastError(); }
  tcpip::Error Listen(int backlog) override { return inner_->Listen(backlog); }
  void ModerateRecvBuf(int copied) override { inner_->ModerateRecvBuf(copied); }
  tcpip::ErrorOr<tcpip::ReadResult> Read(pkg::io::Writer& dst,
                                         const tcpip::ReadOptions& o) override {
    return inner_->Read(dst, o);
  }
  pkg::waiter::EventMask Readiness(pkg::waiter::EventMask m) override {
    return inner_->Readiness(m);
  }
  void SetOwner(tcpip::PacketOwner* owner) override { inner_->SetOwner(owner); }
  tcpip::Error SetSockOpt(tcpip::SettableSocketOption& o) override { return inner_->SetSockOpt(o); }
  tcpip::Error SetSockOptInt(tcpip::SockOptInt o, int v) override {
    return inner_->SetSockOptInt(o, v);
  }
  tcpip::Error Shutdown(tcpip::ShutdownFlags f) override { return inner_->Shutdown(f); }
  tcpip::SocketOptions* GetSocketOptions() override { return inner_->GetSocketOptions(); }
  uint32_t State() override { return inner_->State(); }
  tcpip::EndpointStats* Stats() override { return inner_->Stats(); }

 private:
  const std::shared_ptr<tcpip::Endpoint> inner_;
  pkg::waiter::Queue* const wq_;
  base::Mutex mu_;
  std::deque<WriteStep> script_ TAMS_GUARDED_BY(mu_);
  std::atomic<int> writes_{0};
};

// Runs `fn` on a thread; `done()` tells whether it returned.
class Background {
 public:
  explicit Background(std::function<void()> fn)
      : t_([this, fn = std::move(fn)] {
          fn();
          done_.store(true);
        }) {}
  ~Background() { Join(); }
  bool done() const { return done_.load(); }
  void Join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread t_;
};

// Whether someone waits on `q` for any of `mask`.
inline bool Waiting(pkg::waiter::Queue* q, pkg::waiter::EventMask mask) {
  return (q->Events() & mask) != 0;
}

}  // namespace vodu::vnet::stackconn::testing

#endif  // TAMS_VODU_VNET_STACKCONN_STACKCONN_TEST_UTIL_H_
