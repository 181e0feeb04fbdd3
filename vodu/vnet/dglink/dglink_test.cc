// The datagram link endpoint on a real AF_UNIX SOCK_DGRAM socket pair: the test holds the peer's
// end, writes frames into it and reads what the endpoint writes.
#include "vodu/vnet/dglink/dglink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/task.h"
#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/stack/delivery_batch.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "tests/support/wait.h"
#include "vodu/vnet/dglink/virtio_net_hdr.h"

namespace vodu::vnet::dglink {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tests::support::Scaled;

const tcpip::LinkAddress kStackMAC(std::string("\xda\x9b\xd0\x54\xe1\x01", 6));
const tcpip::LinkAddress kGuestMAC(std::string("\xda\x9b\xd0\x54\xe0\x01", 6));

// An Ethernet frame of `size` bytes (at least 14) with EtherType `type`; byte i of the payload
// is (seq + i) mod 256, so that frames are told apart.
std::vector<uint8_t> Frame(size_t size, uint16_t type, uint8_t seq) {
  std::vector<uint8_t> f(size);
  for (size_t i = 0; i < 6 && i < size; i++) f[i] = static_cast<uint8_t>(kStackMAC.Bytes()[i]);
  for (size_t i = 6; i < 12 && i < size; i++) {
    f[i] = static_cast<uint8_t>(kGuestMAC.Bytes()[i - 6]);
  }
  if (size >= 14) {
    f[12] = static_cast<uint8_t>(type >> 8);
    f[13] = static_cast<uint8_t>(type);
  }
  for (size_t i = 14; i < size; i++) f[i] = static_cast<uint8_t>(seq + i);
  return f;
}

// Records what the endpoint delivers: the protocol, the frame's bytes (link header included)
// and the endpoint's count of receive calls at that moment.
class Recorder : public stack::NetworkDispatcher {
 public:
  struct Got {
    tcpip::NetworkProtocolNumber proto;
    std::vector<uint8_t> frame;
    uint64_t calls;
    int64_t capacity;  // bytes of the chunks that hold the frame
  };
  void DeliverNetworkPacket(tcpip::NetworkProtocolNumber proto, stack::PacketBuffer* pkt) override {
    std::vector<uint8_t> f;
    auto lh = pkt->LinkHeader().Slice();
    f.insert(f.end(), lh.begin(), lh.end());
    auto d = pkt->Data().ToBuffer();
    auto flat = d.Flatten();
    f.insert(f.end(), flat.begin(), flat.end());
    const uint64_t calls = ep ? ep->GetCounters().rx_calls : 0;
    int64_t capacity = 0;
    for (auto* v = pkt->BufForTesting().Front(); v != nullptr; v = v->Next()) {
      capacity += v->Capacity();
    }
    std::lock_guard l(mu_);
    got_.push_back({proto, std::move(f), calls, capacity});
    cv_.notify_all();
  }
  void DeliverLinkPacket(tcpip::NetworkProtocolNumber, stack::PacketBuffer*) override {}

  bool WaitFor(size_t n, std::chrono::milliseconds d = seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, Scaled(d), [&] { return got_.size() >= n; });
  }
  std::vector<Got> All() {
    std::lock_guard l(mu_);
    return got_;
  }
  Endpoint* ep = nullptr;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

struct Pair {
  base::UniqueFd peer, ours;
};
Pair DgramPair() {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  return {base::UniqueFd(sv[0]), base::UniqueFd(sv[1])};
}

Options EthernetOptions(int fd, PacketDispatchMode mode) {
  return {.FDs = {fd},
          .MTU = 1500,
          .EthernetHeader = true,
          .MACAddress = kStackMAC,
          .PacketDispatchMode = mode,
          .TXChecksumOffload = true,
          .RXChecksumOffload = true};
}

void Send(int fd, const std::vector<uint8_t>& f) {
  ASSERT_EQ(send(fd, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
}

class DgLinkModes : public ::testing::TestWithParam<PacketDispatchMode> {};

INSTANTIATE_TEST_SUITE_P(BothReaders, DgLinkModes,
                         ::testing::Values(PacketDispatchMode::Readv, PacketDispatchMode::RecvMMsg),
                         [](const auto& info) {
                           return info.param == PacketDispatchMode::Readv ? "Readv" : "RecvMMsg";
                         });

// A runt, an empty datagram, one cut by the 64 KiB buffer or one longer than the MTU allows is
// dropped and counted; the frames around it arrive and the reader goes on.
TEST_P(DgLinkModes, BadDatagramsAreDroppedAndCountedWhileTheFramesAroundThemArrive) {
  struct Case {
    const char* name;
    size_t size;
    uint64_t Counters::*counter;
  };
  const Case cases[] = {
      {"10 bytes", 10, &Counters::rx_short},
      {"13 bytes", 13, &Counters::rx_short},
      {"empty", 0, &Counters::rx_short},
      {"65,600 bytes", 65600, &Counters::rx_truncated},
      {"65,537 bytes", 65537, &Counters::rx_truncated},
      {"one byte over MTU 1500", 1515, &Counters::rx_oversized},
      {"9,014 bytes (a jumbo frame)", 9014, &Counters::rx_oversized},
      {"65,536 bytes", 65536, &Counters::rx_oversized},
  };
  Pair p = DgramPair();
  auto ep = New(EthernetOptions(p.ours.get(), GetParam()));
  ASSERT_TRUE(ep.has_value()) << ep.error().message();
  Recorder rec;
  rec.ep = ep->get();
  (*ep)->Attach(&rec);
  size_t want = 0;
  uint8_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Counters before = (*ep)->GetCounters();
    const auto a = Frame(60, pkg::tcpip::header::IPv4ProtocolNumber, seq++),
               b = Frame(1514, pkg::tcpip::header::IPv6ProtocolNumber, seq++);
    Send(p.peer.get(), a);
    std::vector<uint8_t> bad(c.size, 0xee);
    ASSERT_EQ(send(p.peer.get(), bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
    Send(p.peer.get(), b);
    want += 2;
    ASSERT_TRUE(rec.WaitFor(want));
    const auto all = rec.All();
    ASSERT_EQ(all.size(), want);  // nothing else was delivered
    EXPECT_EQ(all[want - 2].frame, a);
    EXPECT_EQ(all[want - 1].frame, b);
    const Counters after = (*ep)->GetCounters();
    EXPECT_EQ(after.*c.counter - before.*c.counter, 1u);
    EXPECT_EQ(after.rx_frames - before.rx_frames, 2u);
    EXPECT_EQ((after.rx_short + after.rx_truncated + after.rx_oversized) -
                  (before.rx_short + before.rx_truncated + before.rx_oversized),
              1u);
  }
  (*ep)->Attach(nullptr);
}

// The frame's EtherType is the protocol the stack gets, whatever it is.
TEST_P(DgLinkModes, EtherTypeIsDeliveredAsIs) {
  Pair p = DgramPair();
  auto ep = New(EthernetOptions(p.ours.get(), GetParam()));
  ASSERT_TRUE(ep.has_value());
  Recorder rec;
  (*ep)->Attach(&rec);
  const uint16_t types[] = {0x0806, 0x0800, 0x86dd, 0x88b5, 0x0000, 0xffff};
  for (uint16_t t : types) Send(p.peer.get(), Frame(14, t, 0));
  ASSERT_TRUE(rec.WaitFor(std::size(types)));
  const auto all = rec.All();
  for (size_t i = 0; i < std::size(types); i++) {
    SCOPED_TRACE(types[i]);
    EXPECT_EQ(all[i].proto, types[i]);
    EXPECT_EQ(all[i].frame.size(), 14u);  // a bare header is a frame
  }
  (*ep)->Attach(nullptr);
}

// Frames of the peer with a virtio-net header in front (a TAP opened with IFF_VNET_HDR reads
// this way) lose the header; a datagram shorter than the header is a runt.
TEST_P(DgLinkModes, VnetHeaderOnReadSkipsTheHeader) {
  Pair p = DgramPair();
  Options o = EthernetOptions(p.ours.get(), GetParam());
  o.VnetHeaderOnRead = true;
  auto ep = New(o);
  ASSERT_TRUE(ep.has_value());
  Recorder rec;
  (*ep)->Attach(&rec);
  const auto f = Frame(100, pkg::tcpip::header::IPv4ProtocolNumber, 3);
  std::vector<uint8_t> with(kVirtioNetHdrSize, 0);
  with.insert(with.end(), f.begin(), f.end());
  Send(p.peer.get(), std::vector<uint8_t>(5, 0));
  Send(p.peer.get(), std::vector<uint8_t>(kVirtioNetHdrSize + 13, 0));
  Send(p.peer.get(), with);
  // Longer than MTU 1500 allows: dropped, unless the header asks for segmentation (the kernel
  // hands a TAP reader coalesced segments that way).
  const auto big = Frame(3000, pkg::tcpip::header::IPv4ProtocolNumber, 4);
  std::vector<uint8_t> plain(kVirtioNetHdrSize, 0), gso(kVirtioNetHdrSize, 0);
  gso[1] = kVirtioNetHdrGSOTCPv4;
  plain.insert(plain.end(), big.begin(), big.end());
  gso.insert(gso.end(), big.begin(), big.end());
  Send(p.peer.get(), plain);
  Send(p.peer.get(), gso);
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.All()[0].frame, f);
  EXPECT_EQ(rec.All()[1].frame, big);
  EXPECT_EQ((*ep)->GetCounters().rx_short, 2u);
  EXPECT_EQ((*ep)->GetCounters().rx_oversized, 1u);
  (*ep)->Attach(nullptr);
}

// A short frame reaches the stack in a buffer of about its own size (the receive slot keeps its
// 64 KiB view), so that what the stack accounts for is what the frame holds; a long one in the
// slot's view itself, without a copy.
TEST_P(DgLinkModes, ShortFramesAreHeldInBuffersOfTheirSize) {
  struct Case {
    size_t size;
    int64_t max_capacity;
  };
  const Case cases[] = {{14, 64},       {60, 64},       {1514, 2048},
                        {16383, 16384}, {16384, 65536}, {65531, 65536}};
  Pair p = DgramPair();
  Options o = EthernetOptions(p.ours.get(), GetParam());
  o.MTU = 65517;  // the largest frame here is the largest this MTU allows
  auto ep = New(o);
  ASSERT_TRUE(ep.has_value());
  Recorder rec;
  (*ep)->Attach(&rec);
  for (const Case& c : cases)
    Send(p.peer.get(), Frame(c.size, pkg::tcpip::header::IPv4ProtocolNumber, 1));
  ASSERT_TRUE(rec.WaitFor(std::size(cases)));
  const auto all = rec.All();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].size);
    EXPECT_EQ(all[i].frame, Frame(cases[i].size, pkg::tcpip::header::IPv4ProtocolNumber, 1));
    EXPECT_LE(all[i].capacity, cases[i].max_capacity);
    EXPECT_GE(all[i].capacity, static_cast<int64_t>(cases[i].size));
  }
  (*ep)->Attach(nullptr);
}

// A companion shares the reader's task: the reader waits through it (and it does its own work
// meanwhile, here when its descriptor becomes readable), runs it after each batch of frames
// (which still arrive whole), and lets it forget the reader's descriptors when the reader ends;
// a detach still stops the reader.
TEST_P(DgLinkModes, CompanionRunsOnTheReadersTask) {
  class TestCompanion final : public Companion {
   public:
    TestCompanion() : efd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    rawfile::WaitResult WaitBeside(int fd, int stop) override {
      for (;;) {
        pollfd p[3] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}, {efd_.get(), POLLIN, 0}};
        if (poll(p, 3, -1) < 0) return {false, errno};
        if (p[2].revents != 0) {
          uint64_t v;
          if (::read(efd_.get(), &v, sizeof v) == sizeof v) Record(&signalled_runs_);
        }
        if (p[0].revents != 0) return {true, 0};
        if (p[1].revents != 0) return {false, 0};
      }
    }
    void Forget() override { Record(&forgets_); }
    void Run(bool poll) override { Record(poll ? &polled_runs_ : &quiet_runs_); }
    void Signal() {
      const uint64_t one = 1;
      ASSERT_EQ(::write(efd_.get(), &one, sizeof one), 8);
    }
    bool WaitUntil(const std::function<bool()>& f) {
      std::unique_lock l(mu_);
      return cv_.wait_for(l, Scaled(seconds(10)), f);
    }
    void Record(int* count) {
      std::lock_guard l(mu_);
      threads_.push_back(std::this_thread::get_id());
      (*count)++;
      cv_.notify_all();
    }
    base::UniqueFd efd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread::id> threads_;
    int signalled_runs_ = 0, quiet_runs_ = 0, polled_runs_ = 0, forgets_ = 0;
  };
  class ThreadRecorder : public Recorder {
   public:
    void DeliverNetworkPacket(tcpip::NetworkProtocolNumber proto,
                              stack::PacketBuffer* pkt) override {
      thread = std::this_thread::get_id();
      Recorder::DeliverNetworkPacket(proto, pkt);
    }
    std::atomic<std::thread::id> thread;
  };
  Pair p = DgramPair();
  auto ep = New(EthernetOptions(p.ours.get(), GetParam()));
  ASSERT_TRUE(ep.has_value());
  TestCompanion c;
  ThreadRecorder rec;
  (*ep)->SetCompanion(&c);
  (*ep)->Attach(&rec);

  c.Signal();
  ASSERT_TRUE(c.WaitUntil([&] { return c.signalled_runs_ == 1; }));
  Send(p.peer.get(), Frame(60, pkg::tcpip::header::IPv4ProtocolNumber, 1));
  Send(p.peer.get(), Frame(600, pkg::tcpip::header::IPv4ProtocolNumber, 2));
  ASSERT_TRUE(rec.WaitFor(2));
  ASSERT_TRUE(c.WaitUntil([&] { return c.quiet_runs_ >= 1; }));
  c.Signal();
  ASSERT_TRUE(c.WaitUntil([&] { return c.signalled_runs_ == 2; }));
  const auto got = rec.All();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].frame, Frame(600, pkg::tcpip::header::IPv4ProtocolNumber, 2));
  EXPECT_EQ(c.forgets_, 0);
  (*ep)->Attach(nullptr);
  EXPECT_FALSE((*ep)->IsAttached());
  {
    std::lock_guard l(c.mu_);
    EXPECT_EQ(c.forgets_, 1) << "the reader's descriptors are forgotten once, as it ends";
    for (const auto& t : c.threads_) EXPECT_EQ(t, rec.thread.load());
    EXPECT_NE(rec.thread.load(), std::this_thread::get_id());
  }
  (*ep)->SetCompanion(nullptr);
}

// Twenty frames waiting: one receive call takes 16, the next the other 4, all in order.
TEST(DgLinkTest, TwentyQueuedFramesArriveAsSixteenAndFour) {
  Pair p = DgramPair();
  auto ep = New(EthernetOptions(p.ours.get(), PacketDispatchMode::RecvMMsg));
  ASSERT_TRUE(ep.has_value());
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 20; i++) {
    sent.push_back(Frame(64 + i, pkg::tcpip::header::IPv4ProtocolNumber, static_cast<uint8_t>(i)));
    Send(p.peer.get(), sent.back());
  }
  Recorder rec;
  rec.ep = ep->get();
  (*ep)->Attach(&rec);
  ASSERT_TRUE(rec.WaitFor(20));
  const auto all = rec.All();
  for (size_t i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].frame, sent[i]);
    EXPECT_EQ(all[i].calls, i < 16 ? 1u : 2u);  // the receive call that brought the frame
  }
  EXPECT_EQ((*ep)->GetCounters().rx_calls, 2u);
  (*ep)->Attach(nullptr);
}

// Records, each time the work deferred to the reader's batch runs, how many frames had been
// delivered by then: the frames of one batch share one run.
class BatchRecorder : public stack::NetworkDispatcher, public stack::DeferredWork {
 public:
  void DeliverNetworkPacket(tcpip::NetworkProtocolNumber, stack::PacketBuffer*) override {
    std::lock_guard l(mu_);
    delivered_++;
    stack::DeliveryBatch* b = stack::DeliveryBatch::Current();
    if (b == nullptr || !b->Defer(this)) runs_.push_back(0);  // 0: no batch took the work
  }
  void DeliverLinkPacket(tcpip::NetworkProtocolNumber, stack::PacketBuffer*) override {}
  void RunDeferred() override {
    std::lock_guard l(mu_);
    runs_.push_back(delivered_);
    cv_.notify_all();
  }
  std::vector<size_t> WaitForRunAfter(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, Scaled(seconds(10)), [&] { return !runs_.empty() && runs_.back() >= n; });
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t delivered_ = 0;
  std::vector<size_t> runs_;
};

// Frames already queued when the reader wakes are delivered in batches of up to 16, one read
// call each with the one-frame reader, so the stack's deferred work runs once per batch.
TEST_P(DgLinkModes, QueuedFramesShareTheBatchOfTheirWakeUp) {
  Pair p = DgramPair();
  auto ep = New(EthernetOptions(p.ours.get(), GetParam()));
  ASSERT_TRUE(ep.has_value());
  for (int i = 0; i < 20; i++)
    Send(p.peer.get(),
         Frame(64 + i, pkg::tcpip::header::IPv4ProtocolNumber, static_cast<uint8_t>(i)));
  BatchRecorder rec;
  (*ep)->Attach(&rec);
  EXPECT_EQ(rec.WaitForRunAfter(20), (std::vector<size_t>{16, 20}));
  EXPECT_EQ((*ep)->GetCounters().rx_frames, 20u);
  EXPECT_EQ((*ep)->GetCounters().rx_calls, GetParam() == PacketDispatchMode::Readv ? 20u : 2u);
  (*ep)->Attach(nullptr);
}

size_t LiveReaders() {
  size_t n = 0;
  for (const auto& t : base::ListTasks())
    n += t.name == "dglink reader" && t.area == "vodu/vnet/dglink";
  return n;
}

TEST(DgLinkTest, AttachTwiceStartsTheReadersOnce) {
  Pair a = DgramPair(), b = DgramPair();
  Options o = EthernetOptions(a.ours.get(), PacketDispatchMode::RecvMMsg);
  o.FDs.push_back(b.ours.get());
  auto ep = New(o);
  ASSERT_TRUE(ep.has_value());
  const size_t before = LiveReaders();
  (*ep)->Attach(nullptr);  // detached: nothing happens
  EXPECT_FALSE((*ep)->IsAttached());
  Recorder rec, other;
  (*ep)->Attach(&rec);
  (*ep)->Attach(&rec);
  (*ep)->Attach(&other);  // attached already: ignored
  EXPECT_TRUE((*ep)->IsAttached());
  EXPECT_EQ(LiveReaders() - before, 2u);  // one per descriptor
  Send(a.peer.get(), Frame(60, pkg::tcpip::header::IPv4ProtocolNumber, 1));
  Send(b.peer.get(), Frame(60, pkg::tcpip::header::IPv4ProtocolNumber, 2));
  ASSERT_TRUE(rec.WaitFor(2));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(rec.All().size(), 2u);  // each frame once
  EXPECT_TRUE(other.All().empty());
  (*ep)->Attach(nullptr);
  EXPECT_FALSE((*ep)->IsAttached());
  EXPECT_EQ(LiveReaders(), before);
}

// Detaching stops a reader that is blocked in its wait; a later attach starts it again.
TEST(DgLinkTest, DetachStopsABlockedReaderAndAttachStartsItAgain) {
  for (PacketDispatchMode mode : {PacketDispatchMode::Readv, PacketDispatchMode::RecvMMsg}) {
    SCOPED_TRACE(PacketDispatchModeString(mode));
    Pair p = DgramPair();
    std::mutex mu;
    std::vector<tcpip::Error> ends;
    Options o = EthernetOptions(p.ours.get(), mode);
    o.OnClosed = [&](tcpip::Error e) {
      std::lock_guard l(mu);
      ends.push_back(e);
    };
    auto ep = New(o);
    ASSERT_TRUE(ep.has_value());
    Recorder rec;
    (*ep)->Attach(&rec);
    std::this_thread::sleep_for(milliseconds(50));  // the reader waits for data now
    auto detached = std::async(std::launch::async, [&] { (*ep)->Attach(nullptr); });
    ASSERT_EQ(detached.wait_for(Scaled(seconds(10))), std::future_status::ready)
        << "the blocked reader did not see the stop";
    {
      std::lock_guard l(mu);
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0], tcpip::kNoError);  // a stop, not a failure
    }
    // Frames that arrive while detached wait in the socket for the next reader.
    Send(p.peer.get(), Frame(60, pkg::tcpip::header::IPv4ProtocolNumber, 9));
    (*ep)->Attach(&rec);
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.All()[0].frame, Frame(60, pkg::tcpip::header::IPv4ProtocolNumber, 9));
    (*ep)->Attach(nullptr);
    (*ep)->Wait();
  }
}

// Packet with `views` payload views of 64 bytes each behind a 14-byte Ethernet header.
stack::PacketBuffer* Packet(int views, uint16_t proto = pkg::tcpip::header::IPv4ProtocolNumber) {
  pkg::buffer::Buffer b;
  for (int i = 0; i < views; i++) {
    std::vector<uint8_t> v(64, static_cast<uint8_t>(i));
    b.Append(pkg::buffer::NewViewWithData(v));
  }
  stack::PacketBuffer* pkt =
      stack::NewPacketBuffer({.ReserveHeaderBytes = 14, .Payload = std::move(b)});
  pkt->NetworkProtocolNumber = proto;
  pkt->EgressRoute.LocalLinkAddress = kStackMAC;
  pkt->EgressRoute.RemoteLinkAddress = kGuestMAC;
  return pkt;
}

std::vector<uint8_t> Bytes(stack::PacketBuffer* pkt) {
  std::vector<uint8_t> out;
  for (auto s : pkt->AsSlices()) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The peer's next datagram (up to 70,000 bytes), or nothing after two seconds (scaled).
std::vector<uint8_t> Receive(int fd) {
  std::vector<uint8_t> buf(70000);
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(Scaled(seconds(2)));
  timeval tv{static_cast<time_t>(limit.count() / 1000000),
             static_cast<suseconds_t>(limit.count() % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return buf;
}

TEST(DgLinkTest, IovecLimitFollowsMaxSyscallHeaderBytes) {
  struct Case {
    int bytes;
    int want_iovs;
  };
  const Case cases[] = {{0, 1024},     {100, 6},      {16, 1},        {8, 1},
                        {16383, 1023}, {16384, 1024}, {1 << 20, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Pair p = DgramPair();
    Options o = EthernetOptions(p.ours.get(), PacketDispatchMode::RecvMMsg);
    o.MaxSyscallHeaderBytes = c.bytes;
    auto ep = New(o);
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ((*ep)->WritevMaxIovsForTesting(), c.want_iovs);
  }
  Pair p = DgramPair();
  Options o = EthernetOptions(p.ours.get(), PacketDispatchMode::RecvMMsg);
  o.MaxSyscallHeaderBytes = -1;
  auto ep = New(o);
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error().message(), "opts.MaxSyscallHeaderBytes is negative");
}

// A packet of 9 views through a limit of 6 iovecs: 6 go out, the last holding a copy of views 6
// to 9; the datagram is the packet, byte for byte.
TEST(DgLinkTest, PacketOfNineViewsGoesOutAsSixIovecs) {
  Pair p = DgramPair();
  Options o = EthernetOptions(p.ours.get(), PacketDispatchMode::RecvMMsg);
  o.MaxSyscallHeaderBytes = 100;
  auto ep = New(o);
  ASSERT_TRUE(ep.has_value());
  stack::PacketBuffer* pkt = Packet(8);
  (*ep)->AddHeader(pkt);
  ASSERT_EQ(pkt->AsSlices().size(), 9u);
  EXPECT_EQ((*ep)->IovecsForTesting(pkt), 6u);
  std::vector<stack::PacketBuffer*> list{pkt};
  auto [n, err] = (*ep)->WritePackets(list);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(err, tcpip::kNoError);
  EXPECT_EQ(Receive(p.peer.get()), Bytes(pkt));
  pkt->DecRef();
}

// At MTU 1500 (no segmentation offload) no header goes out; with it every frame starts with ten
// header bytes, zero for a packet that is not TCP or UDP.
TEST(DgLinkTest, VirtioHeaderOnlyWithSegmentationOffload) {
  for (uint32_t gso : {0u, 65517u}) {
    SCOPED_TRACE(gso);
    Pair p = DgramPair();
    Options o = EthernetOptions(p.ours.get(), PacketDispatchMode::RecvMMsg);
    o.GSOMaxSize = gso;
    auto ep = New(o);
    ASSERT_TRUE(ep.has_value());
    stack::PacketBuffer* pkt = Packet(2, 0x0806);
    (*ep)->AddHeader(pkt);
    std::vector<stack::PacketBuffer*> list{pkt};
    ASSERT_EQ((*ep)->WritePackets(list).Err, tcpip::kNoError);
    std::vector<uint8_t> want = gso == 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(10, 0);
    const auto b = Bytes(pkt);
    want.insert(want.end(), b.begin(), b.end());
    const auto got = Receive(p.peer.get());
    EXPECT_EQ(got, want);
    // The Ethernet header of AddHeader.
    ASSERT_GE(b.size(), 14u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 6),
              std::vector<uint8_t>(kGuestMAC.AsSlice().begin(), kGuestMAC.AsSlice().end()));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 6, b.begin() + 12),
              std::vector<uint8_t>(kStackMAC.AsSlice().begin(), kStackMAC.AsSlice().end()));
    EXPECT_EQ(b[12], 0x08);
    EXPECT_EQ(b[13], 0x06);
    pkt->DecRef();
  }
}

TEST(DgLinkTest, OptionsGiveCapabilitiesAndSegmentationKind) {
  int pfd[2];
  ASSERT_EQ(pipe2(pfd, O_CLOEXEC), 0);
  base::UniqueFd pr(pfd[0]), pw(pfd[1]);
  Pair p = DgramPair();
  const int sock = p.ours.get();
  struct Case {
    const char* name;
    Options opts;
    stack::LinkEndpointCapabilities caps;
    SupportedGSO gso;
    uint32_t gso_max;
  };
  const Case cases[] = {
      // The virtual network at 1500: no header, so the stack computes every checksum.
      {"mtu 1500",
       {.FDs = {sock},
        .MTU = 1500,
        .EthernetHeader = true,
        .PacketDispatchMode = PacketDispatchMode::RecvMMsg,
        .TXChecksumOffload = true,
        .RXChecksumOffload = true},
       stack::RXChecksumOffloadCapability | stack::ResolutionRequiredCapability,
       SupportedGSO::GSONotSupported,
       0},
      // Above 1500: frames carry the header, and the transmit offload with it (14 in all).
      {"mtu 65517",
       {.FDs = {sock},
        .MTU = 65517,
        .EthernetHeader = true,
        .GSOMaxSize = 65517,
        .PacketDispatchMode = PacketDispatchMode::RecvMMsg,
        .TXChecksumOffload = true,
        .RXChecksumOffload = true},
       14,
       SupportedGSO::HostGSOSupported,
       65517},
      {"software segmentation",
       {.FDs = {sock},
        .MTU = 65517,
        .EthernetHeader = true,
        .GSOMaxSize = 65517,
        .SoftwareGSO = true,
        .TXChecksumOffload = true},
       stack::ResolutionRequiredCapability,
       SupportedGSO::PellitonGSOSupported,
       65517},
      {"not a socket: no segmentation",
       {.FDs = {pr.get()}, .MTU = 1500, .GSOMaxSize = 65517, .TXChecksumOffload = true},
       0,
       SupportedGSO::GSONotSupported,
       0},
      // Each frame's header says whether its checksum needs a check: no blanket receive offload.
      {"TAP with a read header",
       {.FDs = {pr.get()},
        .MTU = 65517,
        .EthernetHeader = true,
        .GSOMaxSize = 65517,
        .TXChecksumOffload = true,
        .RXChecksumOffload = true,
        .VnetHeaderOnRead = true},
       stack::TXChecksumOffloadCapability | stack::ResolutionRequiredCapability,
       SupportedGSO::HostGSOSupported,
       65517},
      {"save/restore and disconnect-ok",
       {.FDs = {sock}, .SaveRestore = true, .DisconnectOk = true},
       stack::SaveRestoreCapability | stack::DisconnectOkCapability,
       SupportedGSO::GSONotSupported,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = New(c.opts);
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    EXPECT_EQ((*ep)->Capabilities(), c.caps);
    EXPECT_EQ((*ep)->SupportedGSO(), c.gso);
    EXPECT_EQ((*ep)->GSOMaxSize(), c.gso_max);
    EXPECT_EQ((*ep)->MTU(), c.opts.MTU);
    EXPECT_EQ((*ep)->MaxHeaderLength(), c.opts.EthernetHeader ? 14 : 0);
    EXPECT_EQ((*ep)->ARPHardwareType(), c.opts.EthernetHeader ? 1 : 0);
  }
  // New makes each descriptor non-blocking.
  EXPECT_NE(fcntl(pr.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(DgLinkTest, NewRefusesBadOptionsWithItsTexts) {
  Pair p = DgramPair();
  int pfd[2];
  ASSERT_EQ(pipe2(pfd, O_CLOEXEC), 0);
  base::UniqueFd pr(pfd[0]), pw(pfd[1]);
  struct Case {
    const char* name;
    Options opts;
    const char* text;  // empty: accepted
  };
  const Case cases[] = {
      {"no descriptor", {}, "opts.FD is empty, at least one FD must be specified"},
      {"negative header bytes",
       {.FDs = {p.ours.get()}, .MaxSyscallHeaderBytes = -1},
       "opts.MaxSyscallHeaderBytes is negative"},
      {"closed descriptor",
       {.FDs = {1000000}},
       "unix.SetNonblock(1000000) failed: Bad file descriptor"},
      {"unknown mode on a socket",
       {.FDs = {p.ours.get()}, .PacketDispatchMode = static_cast<PacketDispatchMode>(7)},
       "createInboundDispatcher(...) = unknown dispatch mode 7"},
      {"unknown mode elsewhere reads with readv",
       {.FDs = {pr.get()}, .PacketDispatchMode = static_cast<PacketDispatchMode>(7)},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = New(c.opts);
    if (*c.text == 0) {
      EXPECT_TRUE(ep.has_value()) << ep.error().message();
    } else {
      ASSERT_FALSE(ep.has_value());
      EXPECT_EQ(ep.error().message(), c.text);
    }
  }
  EXPECT_EQ(PacketDispatchModeString(PacketDispatchMode::Readv), "Readv");
  EXPECT_EQ(PacketDispatchModeString(static_cast<PacketDispatchMode>(5)),
            "unknown packet dispatch mode '5'");
}

// A reader that ends by itself says so in the log and to OnClosed: the socket pair's peer gone
// (Linux tells only a writer: the next write ends the reader) or the end of a descriptor that is
// not a socket.
TEST(DgLinkTest, ReaderThatEndsIsLoggedAndReported) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::DefaultLogger().SetSink(sink);
  struct Case {
    const char* name;
    bool socket;
    PacketDispatchMode mode;
  };
  const Case cases[] = {
      {"socket pair, batch reader", true, PacketDispatchMode::RecvMMsg},
      {"socket pair, readv reader", true, PacketDispatchMode::Readv},
      {"pipe", false, PacketDispatchMode::Readv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->Clear();
    base::UniqueFd peer, ours;
    if (c.socket) {
      Pair p = DgramPair();
      peer = std::move(p.peer);
      ours = std::move(p.ours);
    } else {
      int pfd[2];
      ASSERT_EQ(pipe2(pfd, O_CLOEXEC), 0);
      ours.reset(pfd[0]);
      peer.reset(pfd[1]);
    }
    std::promise<tcpip::Error> closed;
    Options o = EthernetOptions(ours.get(), c.mode);
    o.OnClosed = [&](tcpip::Error e) { closed.set_value(e); };
    auto ep = New(o);
    ASSERT_TRUE(ep.has_value());
    Recorder rec;
    (*ep)->Attach(&rec);
    const auto f = Frame(60, pkg::tcpip::header::IPv4ProtocolNumber, 1);
    ASSERT_EQ(write(peer.get(), f.data(), f.size()), 60);
    ASSERT_TRUE(rec.WaitFor(1));
    peer.reset();
    if (c.socket) {
      stack::PacketBuffer* pkt = Packet(1);
      (*ep)->AddHeader(pkt);
      std::vector<stack::PacketBuffer*> list{pkt};
      EXPECT_EQ((*ep)->WritePackets(list).Err, tcpip::ErrConnectionRefused);
      pkt->DecRef();
    }
    auto fut = closed.get_future();
    ASSERT_EQ(fut.wait_for(Scaled(seconds(10))), std::future_status::ready)
        << "the reader did not end";
    EXPECT_EQ(fut.get(), tcpip::ErrInvalidEndpointState);
    (*ep)->Wait();
    EXPECT_NE(sink->text().find("dglink reader ended"), std::string::npos) << sink->text();
    EXPECT_NE(sink->text().find("fd=" + std::to_string(ours.get())), std::string::npos);
    (*ep)->Attach(nullptr);
  }
  base::DefaultLogger().SetSink(base::StderrLogSink());
}

// Frames the send buffer cannot take are refused at once (no retry) and counted.
TEST(DgLinkTest, FullSendBufferRefusesAndCounts) {
  Pair p = DgramPair();
  int small = 16384;
  ASSERT_EQ(setsockopt(p.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto ep = New(EthernetOptions(p.ours.get(), PacketDispatchMode::RecvMMsg));
  ASSERT_TRUE(ep.has_value());
  int refused = 0, written = 0;
  for (int i = 0; i < 500; i++) {
    stack::PacketBuffer* pkt = Packet(20);
    (*ep)->AddHeader(pkt);
    std::vector<stack::PacketBuffer*> list{pkt};
    auto [n, err] = (*ep)->WritePackets(list);
    if (err == tcpip::ErrWouldBlock) {
      refused++;
      EXPECT_EQ(n, 0);
    } else {
      EXPECT_EQ(err, tcpip::kNoError);
      written++;
    }
    pkt->DecRef();
  }
  EXPECT_GT(refused, 0);
  const Counters c = (*ep)->GetCounters();
  EXPECT_EQ(c.tx_wouldblock_drops, static_cast<uint64_t>(refused));
  EXPECT_EQ(c.tx_frames, static_cast<uint64_t>(written));
  // What was written arrives; nothing refused does.
  int got = 0;
  std::vector<uint8_t> buf(4096);
  while (recv(p.peer.get(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) got++;
  EXPECT_EQ(got, written);
}

// With a wait for room, a full send buffer holds the writer until the peer reads: nothing is
// lost. A peer that does not read costs one wait; later writes are refused at once until a
// write goes through again.
TEST(DgLinkTest, FullSendBufferWaitsForThePeerThenRefusesAStalledOne) {
  Pair p = DgramPair();
  int small = 16384;
  ASSERT_EQ(setsockopt(p.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Options o = EthernetOptions(p.ours.get(), PacketDispatchMode::RecvMMsg);
  o.TxFullWait = milliseconds(300);
  auto ep = New(std::move(o));
  ASSERT_TRUE(ep.has_value());
  auto write = [&] {
    stack::PacketBuffer* pkt = Packet(20);
    (*ep)->AddHeader(pkt);
    std::vector<stack::PacketBuffer*> list{pkt};
    auto [n, err] = (*ep)->WritePackets(list);
    pkt->DecRef();
    return err;
  };
  auto fill = [&] {
    // Writes while the buffer takes them at once; the first write that must wait stops.
    int n = 0;
    while ((*ep)->GetCounters().tx_full_waits == 0 && n < 10000) {
      EXPECT_EQ(write(), tcpip::kNoError);
      n++;
    }
    return n;
  };
  auto drain = [&] {
    int got = 0;
    std::vector<uint8_t> buf(4096);
    while (recv(p.peer.get(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) got++;
    return got;
  };

  // A peer that reads once a write waits for room.
  auto read_when_waits = [&](uint64_t waits) {
    const auto end = std::chrono::steady_clock::now() + seconds(10);
    while ((*ep)->GetCounters().tx_full_waits < waits && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(milliseconds(20));
    return drain();
  };
  std::atomic<int> read{0};
  base::Task reader = base::StartTask("peer", "test", [&] { read += read_when_waits(1); });
  const int written = fill();
  reader.Join();
  EXPECT_GT(written, 1);
  Counters c = (*ep)->GetCounters();
  EXPECT_EQ(c.tx_full_waits, 1u);
  EXPECT_EQ(c.tx_wouldblock_drops, 0u);
  EXPECT_EQ(c.tx_frames, static_cast<uint64_t>(written));
  EXPECT_EQ(read.load() + drain(), written);

  // Nobody reads: one wait runs out, then the next write is refused without waiting.
  while (write() == tcpip::kNoError) {
  }
  c = (*ep)->GetCounters();
  EXPECT_EQ(c.tx_full_waits, 2u);
  EXPECT_EQ(c.tx_wouldblock_drops, 1u);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(write(), tcpip::ErrWouldBlock);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(200));
  c = (*ep)->GetCounters();
  EXPECT_EQ(c.tx_full_waits, 2u);
  EXPECT_EQ(c.tx_wouldblock_drops, 2u);

  // Once the peer reads again, a write goes through and the next full buffer waits again.
  EXPECT_GT(drain(), 0);
  EXPECT_EQ(write(), tcpip::kNoError);
  base::Task late = base::StartTask("peer", "test", [&] { read_when_waits(3); });
  while ((*ep)->GetCounters().tx_full_waits == 2u) EXPECT_EQ(write(), tcpip::kNoError);
  late.Join();
  EXPECT_EQ((*ep)->GetCounters().tx_wouldblock_drops, 2u);
}

}  // namespace
}  // namespace vodu::vnet::dglink
