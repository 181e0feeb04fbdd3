// Frames per second through the datagram link endpoint (vodu/vnet/dglink) on an AF_UNIX
// SOCK_DGRAM socket pair, with the socket buffers of the virtual network (512 KiB to send, 2 MiB
// to receive; past the system's limits when run as root):
//
//   BM_Reader/N       the endpoint's batch reader alone: the benchmark writes N-byte Ethernet
//                     frames into the pair (sendmmsg, 64 per call, waiting for room) and a counting
//                     dispatcher takes them; each iteration is 4,096 frames, timed until the last
//                     one was delivered.
//   BM_Writer/N       the endpoint's write path alone: WritePackets of one prebuilt N-byte frame,
//                     drained by a thread of the benchmark (recvmmsg, 64 per call); a write that
//                     finds the buffer full waits for room and is tried again (counted as
//                     would_block_per_frame).
//   BM_BurstRefused   500 frames of 1,514 bytes written at once while nothing drains, with the
//                     system's default socket buffers: how many the endpoint refuses (no retry),
//                     by the endpoint's own count (counted_by_link) and by the results its
//                     writes returned (refused_per_burst).
//
// Frames of 64, 1,514 and 65,531 bytes: the smallest, a full frame at MTU 1500, and a full frame
// at the virtual network's MTU of 65,517.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "vodu/vnet/dglink/dglink.h"

namespace {

namespace dglink = vodu::vnet::dglink;
namespace stack = pkg::tcpip::stack;
namespace tcpip = pkg::tcpip;

const tcpip::LinkAddress kStackMAC(std::string("\xda\x9b\xd0\x54\xe1\x01", 6));
const tcpip::LinkAddress kGuestMAC(std::string("\xda\x9b\xd0\x54\xe0\x01", 6));

struct Pair {
  base::UniqueFd peer, ours;
};

// A socket pair; with `large` the virtual network's buffer sizes on both ends.
Pair NewPair(bool large) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  if (large) {
    for (int fd : sv) {
      int snd = 512 << 10, rcv = 2 << 20;
      if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &snd, sizeof snd) != 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
      }
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
      }
    }
  }
  return {base::UniqueFd(sv[0]), base::UniqueFd(sv[1])};
}

std::shared_ptr<dglink::Endpoint> NewEndpoint(int fd) {
  auto ep = dglink::New({.FDs = {fd},
                         .MTU = 65517,
                         .EthernetHeader = true,
                         .MACAddress = kStackMAC,
                         .PacketDispatchMode = dglink::PacketDispatchMode::RecvMMsg,
                         .RXChecksumOffload = true});
  if (!ep) std::abort();
  return *ep;
}

std::vector<uint8_t> Frame(size_t size) {
  std::vector<uint8_t> f(size, 0x5a);
  f[12] = 0x08;
  f[13] = 0x00;
  return f;
}

class Counting : public stack::NetworkDispatcher {
 public:
  void DeliverNetworkPacket(tcpip::NetworkProtocolNumber, stack::PacketBuffer*) override {
    frames.fetch_add(1, std::memory_order_release);
  }
  void DeliverLinkPacket(tcpip::NetworkProtocolNumber, stack::PacketBuffer*) override {}
  std::atomic<uint64_t> frames{0};
};

void BM_Reader(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Pair p = NewPair(true);
  auto ep = NewEndpoint(p.ours.get());
  Counting d;
  ep->Attach(&d);
  const std::vector<uint8_t> frame = Frame(size);
  constexpr int kBatch = 64, kPerIteration = 4096;
  std::vector<iovec> iov(kBatch, iovec{const_cast<uint8_t*>(frame.data()), size});
  std::vector<mmsghdr> msgs(kBatch);
  for (int i = 0; i < kBatch; i++) {
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  uint64_t sent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int left = kPerIteration; left > 0;) {
      const int n = sendmmsg(p.peer.get(), msgs.data(), std::min(left, kBatch), 0);
      if (n > 0) left -= n;
    }
    sent += kPerIteration;
    while (d.frames.load(std::memory_order_acquire) < sent) {
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ep->Attach(nullptr);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * size));
  state.counters["receive_calls_per_frame"] =
      static_cast<double>(ep->GetCounters().rx_calls) / static_cast<double>(sent);
}
BENCHMARK(BM_Reader)->Arg(64)->Arg(1514)->Arg(65531)->UseManualTime();

void BM_Writer(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Pair p = NewPair(true);
  auto ep = NewEndpoint(p.ours.get());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> drained{0};
  std::thread drain([&] {
    constexpr int kBatch = 64;
    std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(65536 + 64));
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    for (int i = 0; i < kBatch; i++) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load()) {
      pollfd pf{p.peer.get(), POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      const int n = recvmmsg(p.peer.get(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) drained.fetch_add(static_cast<uint64_t>(n));
    }
  });
  // One frame, its payload in 64 KiB pieces as the stack's buffers hold it.
  pkg::buffer::Buffer payload;
  const std::vector<uint8_t> bytes = Frame(size);
  for (size_t off = 14; off < size; off += 65536) {
    payload.Append(pkg::buffer::NewViewWithData(
        std::span<const uint8_t>(bytes).subspan(off, std::min<size_t>(65536, size - off))));
  }
  stack::PacketBuffer* pkt =
      stack::NewPacketBuffer({.ReserveHeaderBytes = 14, .Payload = std::move(payload)});
  pkt->NetworkProtocolNumber = 0x0800;
  pkt->EgressRoute.LocalLinkAddress = kStackMAC;
  pkt->EgressRoute.RemoteLinkAddress = kGuestMAC;
  ep->AddHeader(pkt);
  std::vector<stack::PacketBuffer*> list{pkt};
  for (auto _ : state) {
    while (ep->WritePackets(list).Err == tcpip::ErrWouldBlock) {
      pollfd pf{p.ours.get(), POLLOUT, 0};
      (void)poll(&pf, 1, 100);
    }
  }
  const uint64_t written = static_cast<uint64_t>(state.iterations());
  while (drained.load() < written) std::this_thread::yield();
  stop.store(true);
  drain.join();
  state.SetItemsProcessed(static_cast<int64_t>(written));
  state.SetBytesProcessed(static_cast<int64_t>(written * size));
  state.counters["would_block_per_frame"] =
      static_cast<double>(ep->GetCounters().tx_wouldblock_drops) / static_cast<double>(written);
  pkt->DecRef();
}
BENCHMARK(BM_Writer)->Arg(64)->Arg(1514)->Arg(65531)->UseRealTime();

void BM_BurstRefused(benchmark::State& state) {
  Pair p = NewPair(false);
  auto ep = NewEndpoint(p.ours.get());
  const std::vector<uint8_t> bytes = Frame(1514);
  stack::PacketBuffer* pkt = stack::NewPacketBuffer(
      {.ReserveHeaderBytes = 14,
       .Payload = pkg::buffer::Buffer::MakeWithData(std::span(bytes).subspan(14))});
  pkt->NetworkProtocolNumber = 0x0800;
  ep->AddHeader(pkt);
  std::vector<stack::PacketBuffer*> list{pkt};
  uint64_t refused = 0, bursts = 0;
  std::vector<uint8_t> buf(2048);
  for (auto _ : state) {
    for (int i = 0; i < 500; i++) {
      if (ep->WritePackets(list).Err == tcpip::ErrWouldBlock) refused++;
    }
    bursts++;
    state.PauseTiming();
    while (recv(p.peer.get(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
    }
    state.ResumeTiming();
  }
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  getsockopt(p.ours.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
  state.counters["refused_per_burst"] = static_cast<double>(refused) / static_cast<double>(bursts);
  state.counters["sndbuf_bytes"] = sndbuf;
  state.counters["counted_by_link"] =
      static_cast<double>(ep->GetCounters().tx_wouldblock_drops) / static_cast<double>(bursts);
  pkt->DecRef();
}
BENCHMARK(BM_BurstRefused)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
