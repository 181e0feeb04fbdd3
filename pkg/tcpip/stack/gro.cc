#include "pkg/tcpip/stack/gro.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/ipv6_ext.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::stack {

namespace {

constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;
constexpr int kIPv4HeaderSize = 20;
constexpr int kIPv6FixedSize = 40;
constexpr int kTCPMinSize = 20;

// Queued packets past which a dispatch waits (briefly) for the thread delivering from its
// bucket, so that a fast link cannot pile packets up behind a slow delivery.
constexpr size_t kQueueLimit = 64;
constexpr auto kQueueWait = std::chrono::milliseconds(10);

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The sum of the address bytes and the two ports; the low 3 bits pick the bucket.
int BucketFor(std::span<const uint8_t> src, std::span<const uint8_t> dst,
              std::span<const uint8_t> tcp) {
  unsigned sum = 0;
  for (uint8_t c : src) sum += c;
  for (uint8_t c : dst) sum += c;
  sum += static_cast<unsigned>(tcp[0] << 8 | tcp[1]);
  sum += static_cast<unsigned>(tcp[2] << 8 | tcp[3]);
  return static_cast<int>(sum & (GRODispatcher::kBuckets - 1));
}

}  // namespace

GRODispatcher::~GRODispatcher() { Close(); }

void GRODispatcher::Init(Duration interval, Clock* clock) {
  interval_ns_.store(interval.count(), std::memory_order_relaxed);
  clock_ = clock;
  for (Bucket& b : buckets_) {
    std::lock_guard l(b.mu);
    for (int j = 0; j < kBucketSize; j++) {
      b.alloc_idxs[j] = static_cast<uint8_t>(j);
      b.records[j].idx = j;
    }
    b.out.reserve(kQueueLimit);
    b.delivering.reserve(kQueueLimit);
  }
  if (clock_ == nullptr) return;
  timer_ctl_ = std::make_shared<TimerControl>();
  timer_ctl_->d = this;
  flush_timer_ = clock_->AfterFunc(std::chrono::hours(1), [ctl = timer_ctl_] {
    std::lock_guard l(ctl->mu);
    if (ctl->d != nullptr) ctl->d->OnTimer();
  });
  flush_timer_->Stop();
}

void GRODispatcher::SetInterval(Duration interval) {
  interval_ns_.store(interval.count(), std::memory_order_relaxed);
  if (flush_timer_ != nullptr && flush_timer_state_.load(std::memory_order_acquire) == 1) {
    flush_timer_->Reset(interval);
  }
}

void GRODispatcher::Dispatch(PacketBuffer* pkt, NetworkProtocolNumber proto, NetworkEndpoint* ep) {
  if (interval_ns_.load(std::memory_order_relaxed) == 0 || flush_timer_ == nullptr ||
      flush_timer_state_.load(std::memory_order_acquire) == 2) {
    ep->HandlePacket(pkt);
    return;
  }
  switch (proto) {
    case kIPv4:
      Dispatch4(pkt, ep);
      return;
    case kIPv6:
      Dispatch6(pkt, ep);
      return;
    default:
      ep->HandlePacket(pkt);
  }
}

void GRODispatcher::Dispatch4(PacketBuffer* pkt, NetworkEndpoint* ep) {
  PacketData data = pkt->Data();
  const int size = data.Size();
  auto [h, ok] = data.PullUp(kIPv4HeaderSize + kTCPMinSize);
  if (!ok) return ep->HandlePacket(pkt);
  header::IPv4 ip(h);
  // No options, not a fragment, TCP, and lengths that hold together; anything else is the IP
  // layer's to handle or to drop.
  if (header::IPVersion(h) != header::IPv4Version || ip.HeaderLength() != kIPv4HeaderSize ||
      ip.More() || ip.FragmentOffset() != 0 || ip.Protocol() != header::TCPProtocolNumber) {
    return ep->HandlePacket(pkt);
  }
  const int total = ip.TotalLength();
  const int tcp_off = header::TCP(h.subspan(kIPv4HeaderSize)).DataOffset();
  if (total > size || tcp_off < kTCPMinSize || kIPv4HeaderSize + tcp_off > total) {
    return ep->HandlePacket(pkt);
  }
  if (!pkt->RXChecksumValidated && !ip.IsChecksumValid()) return ep->HandlePacket(pkt);
  // Link padding behind the IP length is no part of the segment (the IP layer cuts it too).
  if (total < size) data.CapLength(total);
  auto [hdrs, ok2] = data.PullUp(kIPv4HeaderSize + tcp_off);
  if (!ok2) return ep->HandlePacket(pkt);
  header::IPv4 ip2(hdrs);
  header::TCP tcp(hdrs.subspan(kIPv4HeaderSize, static_cast<size_t>(tcp_off)));
  if (!pkt->RXChecksumValidated) {
    const int payload_len = total - kIPv4HeaderSize - tcp_off;
    if (!tcp.IsChecksumValid(ip2.SourceAddress(), ip2.DestinationAddress(),
                             data.ChecksumAtOffset(kIPv4HeaderSize + tcp_off),
                             static_cast<uint16_t>(payload_len))) {
      return ep->HandlePacket(pkt);
    }
    pkt->RXChecksumValidated = true;
  }
  TakeIn({pkt, ep, hdrs.first(kIPv4HeaderSize),
          hdrs.subspan(kIPv4HeaderSize, static_cast<size_t>(tcp_off)), false});
}

void GRODispatcher::Dispatch6(PacketBuffer* pkt, NetworkEndpoint* ep) {
  PacketData data = pkt->Data();
  const int size = data.Size();
  auto [h, ok] = data.PullUp(kIPv6FixedSize);
  if (!ok || header::IPVersion(h) != header::IPv6Version) return ep->HandlePacket(pkt);
  const int total = kIPv6FixedSize + header::IPv6(h).PayloadLength();
  if (total > size) return ep->HandlePacket(pkt);
  // The extension-header chain is walked over contiguous bytes (a received frame is one view).
  auto [all, ok2] = data.PullUp(total);
  if (!ok2) return ep->HandlePacket(pkt);
  header::IPv6 ip(all);
  header::IPv6PayloadIterator it(ip.NextHeader(), all.subspan(kIPv6FixedSize));
  int hdr_size = -1;
  uint8_t proto = 0;
  for (;;) {
    header::IPv6PayloadHeader ph = it.Next();
    if (ph.done) break;  // no upper layer, or a truncated chain
    if (ph.kind == header::IPv6PayloadHeader::kHopByHop ||
        ph.kind == header::IPv6PayloadHeader::kRouting ||
        ph.kind == header::IPv6PayloadHeader::kDestinationOptions) {
      continue;
    }
    proto = ph.identifier;
    hdr_size = static_cast<int>(it.HeaderOffset());
    break;
  }
  if (hdr_size < kIPv6FixedSize || proto != header::TCPProtocolNumber ||
      hdr_size + kTCPMinSize > total) {
    return ep->HandlePacket(pkt);
  }
  const int tcp_off = header::TCP(all.subspan(static_cast<size_t>(hdr_size))).DataOffset();
  if (tcp_off < kTCPMinSize || hdr_size + tcp_off > total) return ep->HandlePacket(pkt);
  // Link padding behind the payload length is no part of the segment (the IP layer cuts it too).
  if (total < size) data.CapLength(total);
  header::TCP tcp(all.subspan(static_cast<size_t>(hdr_size), static_cast<size_t>(tcp_off)));
  if (!pkt->RXChecksumValidated) {
    const int payload_len = total - hdr_size - tcp_off;
    if (!tcp.IsChecksumValid(ip.SourceAddress(), ip.DestinationAddress(),
                             data.ChecksumAtOffset(hdr_size + tcp_off),
                             static_cast<uint16_t>(payload_len))) {
      return ep->HandlePacket(pkt);
    }
    pkt->RXChecksumValidated = true;
  }
  TakeIn({pkt, ep, all.first(static_cast<size_t>(hdr_size)),
          all.subspan(static_cast<size_t>(hdr_size), static_cast<size_t>(tcp_off)), true});
}

bool GRODispatcher::ShouldFlushTCP(const Packet& held, std::span<const uint8_t> tcp_hdr) const {
  header::TCP n(std::span<uint8_t>(const_cast<uint8_t*>(tcp_hdr.data()), tcp_hdr.size()));
  header::TCP o(held.tcp_hdr);
  const uint8_t nf = n.Flags();
  const uint8_t of = o.Flags();
  constexpr uint8_t kCompared = header::TCPFlagEce | header::TCPFlagUrg | header::TCPFlagAck |
                                header::TCPFlagRst | header::TCPFlagSyn;
  if ((nf & header::TCPFlagCwr) != 0) return true;
  if (((nf ^ of) & kCompared) != 0) return true;
  if (n.AckNumber() != o.AckNumber()) return true;
  if (n.DataOffset() != o.DataOffset()) return true;
  const uint32_t held_len = static_cast<uint32_t>(held.pkt->Data().Size()) -
                            static_cast<uint32_t>(held.ip_hdr.size()) -
                            static_cast<uint32_t>(held.tcp_hdr.size());
  if (n.SequenceNumber() != o.SequenceNumber() + held_len) return true;
  return !Equal(tcp_hdr.subspan(kTCPMinSize), held.tcp_hdr.subspan(kTCPMinSize));
}

std::pair<int, bool> GRODispatcher::FindHeld(Bucket& b, const Incoming& in) {
  const int new_payload = in.pkt->Data().Size() - static_cast<int>(in.ip_hdr.size()) -
                          static_cast<int>(in.tcp_hdr.size());
  for (int pos = 0; pos < b.count; pos++) {
    const Packet& p = b.records[b.order[pos]];
    if (p.v6 != in.v6) continue;
    if (!Equal(p.tcp_hdr.first(4), in.tcp_hdr.first(4))) continue;  // ports
    bool flush;
    if (!in.v6) {
      // Source and destination addresses.
      if (!Equal(p.ip_hdr.subspan(12, 8), in.ip_hdr.subspan(12, 8))) continue;
      header::IPv4 o(p.ip_hdr), n(in.ip_hdr);
      flush = o.TTL() != n.TTL() || o.TOS() != n.TOS();
    } else {
      header::IPv6 o(p.ip_hdr), n(in.ip_hdr);
      if (!Equal(p.ip_hdr.subspan(8, 32), in.ip_hdr.subspan(8, 32)) ||
          o.FlowLabel() != n.FlowLabel() || o.NextHeader() != n.NextHeader() ||
          !Equal(p.ip_hdr.subspan(kIPv6FixedSize), in.ip_hdr.subspan(kIPv6FixedSize))) {
        continue;
      }
      flush = o.HopLimit() != n.HopLimit() || o.TrafficClass() != n.TrafficClass();
    }
    flush = flush || ShouldFlushTCP(p, in.tcp_hdr) ||
            new_payload + p.pkt->Data().Size() >= kMaxPacketSize;
    return {pos, flush};
  }
  return {-1, false};
}

void GRODispatcher::TakeIn(const Incoming& in) {
  const std::span<uint8_t> ip = in.ip_hdr;
  const int bucket = in.v6 ? BucketFor(ip.subspan(8, 16), ip.subspan(24, 16), in.tcp_hdr)
                           : BucketFor(ip.subspan(12, 4), ip.subspan(16, 4), in.tcp_hdr);
  Bucket& b = buckets_[bucket];
  // Read before the payload may move into a held packet.
  const int size = in.pkt->Data().Size();
  const int hdr_len = static_cast<int>(in.ip_hdr.size() + in.tcp_hdr.size());
  const int payload_len = size - hdr_len;
  header::TCP ntcp(in.tcp_hdr);
  const uint8_t flags = ntcp.Flags();
  const uint16_t window = ntcp.WindowSize();

  std::unique_lock l(b.mu);
  auto [pos, flush_first] = FindHeld(b, in);
  if (pos >= 0 && flush_first) {
    Packet& held = b.records[b.order[pos]];
    Enqueue(b, std::move(held.pkt), held.ep);  // the bucket's reference moves to the queue
    RemoveAt(b, pos);
    pos = -1;
  }
  bool merged = false;
  int initial_length = 0;
  if (pos >= 0) {
    Packet& held = b.records[b.order[pos]];
    in.pkt->Data().TrimFront(hdr_len);
    held.pkt->Data().Merge(in.pkt->Data());
    header::TCP htcp(held.tcp_hdr);
    htcp.SetFlags(htcp.Flags() | (flags & (header::TCPFlagFin | header::TCPFlagPsh)));
    // The newest segment's window is the one the receiver would have seen last.
    htcp.SetWindowSize(window);
    if (!held.v6) {
      header::IPv4 hip(held.ip_hdr);
      hip.SetTotalLength(static_cast<uint16_t>(hip.TotalLength() + payload_len));
      hip.SetChecksum(0);
      hip.SetChecksum(static_cast<uint16_t>(~hip.CalculateChecksum()));
    } else {
      header::IPv6 hip(held.ip_hdr);
      hip.SetPayloadLength(static_cast<uint16_t>(hip.PayloadLength() + payload_len));
    }
    // The merged packet stands for segments of the first one's size: whoever sends it on (a
    // router) must cut it back into such segments rather than treat it as one large packet.
    held.pkt->GSOOptions = {
        .Type = held.v6 ? GSOType::kGSOTCPv6 : GSOType::kGSOTCPv4,
        .MSS = static_cast<uint16_t>(held.initial_length - static_cast<int>(held.ip_hdr.size()) -
                                     static_cast<int>(held.tcp_hdr.size())),
        .L3HdrLen = static_cast<uint16_t>(held.ip_hdr.size())};
    merged = true;
    initial_length = held.initial_length;
  }
  constexpr uint8_t kFlushFlags = header::TCPFlagUrg | header::TCPFlagPsh | header::TCPFlagRst |
                                  header::TCPFlagSyn | header::TCPFlagFin;
  const bool flush =
      (flags & kFlushFlags) != 0 || payload_len == 0 || (merged && size != initial_length);
  if (merged && flush) {
    Packet& held = b.records[b.order[pos]];
    Enqueue(b, std::move(held.pkt), held.ep);
    RemoveAt(b, pos);
  } else if (!merged && flush) {
    Enqueue(b, PacketRef::Share(in.pkt), in.ep);
  } else if (!merged) {
    if (flush_timer_state_.load(std::memory_order_acquire) == 2) {
      // Closed meanwhile: nothing may be held any more.
      Enqueue(b, PacketRef::Share(in.pkt), in.ep);
    } else {
      if (b.count == kBucketSize) {
        Packet& oldest = b.records[b.order[0]];
        Enqueue(b, std::move(oldest.pkt), oldest.ep);
        RemoveAt(b, 0);
      }
      Insert(b, in);
    }
  }
  DrainAndUnlock(b, l);
  ArmTimer();
}

void GRODispatcher::Insert(Bucket& b, const Incoming& in) {
  const int idx = b.alloc_idxs[b.count];
  Packet& p = b.records[idx];
  // The held headers are changed in place by later merges: make sure no clone shares them.
  const size_t ip_len = in.ip_hdr.size();
  const size_t tcp_len = in.tcp_hdr.size();
  auto [hdrs, ok] = in.pkt->Data().PullUpWritable(static_cast<int>(ip_len + tcp_len));
  (void)ok;  // the same bytes were pulled up before
  p.pkt = PacketRef::Share(in.pkt);
  p.ip_hdr = hdrs.first(ip_len);
  p.tcp_hdr = hdrs.subspan(ip_len, tcp_len);
  p.created = clock_->NowMonotonic();
  p.ep = in.ep;
  p.initial_length = in.pkt->Data().Size();
  p.v6 = in.v6;
  b.order[b.count] = static_cast<uint8_t>(idx);
  b.count++;
}

void GRODispatcher::RemoveAt(Bucket& b, int pos) {
  const int idx = b.order[pos];
  for (int i = pos; i + 1 < b.count; i++) b.order[i] = b.order[i + 1];
  b.count--;
  b.alloc_idxs[b.count] = static_cast<uint8_t>(idx);
  b.records[idx] = Packet{};
  b.records[idx].idx = idx;
}

void GRODispatcher::Enqueue(Bucket& b, PacketRef pkt, NetworkEndpoint* ep) {
  b.out.push_back({std::move(pkt), ep});
}

void GRODispatcher::DrainAndUnlock(Bucket& b, std::unique_lock<std::mutex>& l) {
  if (b.draining) {
    // Another delivery from this bucket is running. On this thread (HandlePacket dispatching
    // again) it picks the queued packets up when the current one returns; on another thread
    // (the flush timer) wait a little when the queue is long, so that the link cannot outrun it.
    if (b.drainer != std::this_thread::get_id() && b.out.size() > kQueueLimit) {
      b.waiters++;
      b.cv.wait_for(l, kQueueWait, [&] { return b.out.size() <= kQueueLimit || !b.draining; });
      b.waiters--;
      if (b.draining || b.out.empty()) {
        l.unlock();
        return;
      }
    } else {
      l.unlock();
      return;
    }
  }
  if (b.out.empty()) {
    l.unlock();
    return;
  }
  b.draining = true;
  b.drainer = std::this_thread::get_id();
  while (!b.out.empty()) {
    std::swap(b.out, b.delivering);
    if (b.waiters > 0) b.cv.notify_all();
    l.unlock();
    for (Outgoing& o : b.delivering) {
      o.ep->HandlePacket(o.pkt.get());
      o.pkt.reset();
    }
    b.delivering.clear();
    l.lock();
  }
  b.draining = false;
  b.drainer = std::thread::id();
  if (b.waiters > 0) b.cv.notify_all();
  l.unlock();
}

void GRODispatcher::ArmTimer() {
  int32_t unarmed = 0;
  if (flush_timer_state_.compare_exchange_strong(unarmed, 1, std::memory_order_acq_rel)) {
    flush_timer_->Reset(Interval());
  }
}

bool GRODispatcher::FlushSinceOrEqualTo(MonotonicTime cutoff) {
  bool remain = false;
  for (Bucket& b : buckets_) {
    std::unique_lock l(b.mu);
    while (b.count > 0) {
      Packet& p = b.records[b.order[0]];
      if (p.created.After(cutoff)) {
        remain = true;
        break;
      }
      Enqueue(b, std::move(p.pkt), p.ep);
      RemoveAt(b, 0);
    }
    DrainAndUnlock(b, l);
  }
  return remain;
}

bool GRODispatcher::Flush() {
  if (clock_ == nullptr) return false;
  return FlushSinceOrEqualTo(clock_->NowMonotonic().Add(-Interval()));
}

// Every held packet, however young: a packet taken in while the flush runs is either seen by it
// or taken in after its bucket was visited, so nothing can be left behind that the flush saw.
void GRODispatcher::FlushAll() { (void)FlushSinceOrEqualTo(MonotonicTime::Max()); }

void GRODispatcher::OnTimer() {
  int32_t armed = 1;
  if (!flush_timer_state_.compare_exchange_strong(armed, 0, std::memory_order_acq_rel)) return;
  if (Interval() == Duration(0)) {
    FlushAll();
    return;
  }
  if (Flush()) ArmTimer();
}

void GRODispatcher::Close() {
  if (flush_timer_state_.exchange(2, std::memory_order_acq_rel) == 2) return;
  if (flush_timer_ != nullptr) flush_timer_->Stop();
  if (timer_ctl_ != nullptr) {
    // Waits for a flush the timer is running.
    std::lock_guard l(timer_ctl_->mu);
    timer_ctl_->d = nullptr;
  }
  for (Bucket& b : buckets_) {
    std::array<PacketRef, kBucketSize> drop{};  // released after the lock
    int n = 0;
    {
      std::lock_guard l(b.mu);
      while (b.count > 0) {
        drop[n++] = std::move(b.records[b.order[0]].pkt);
        RemoveAt(b, 0);
      }
    }
  }
}

std::string GRODispatcher::String() {
  std::string s = "GRO state: \n";
  char line[96];
  for (int i = 0; i < kBuckets; i++) {
    Bucket& b = buckets_[i];
    std::lock_guard l(b.mu);
    std::snprintf(line, sizeof(line), "bucket %d: %d packets: ", i, b.count);
    s += line;
    for (int pos = 0; pos < b.count; pos++) {
      const Packet& p = b.records[b.order[pos]];
      std::snprintf(line, sizeof(line), "%s (%d), ", p.created.String().c_str(),
                    p.pkt->Data().Size());
      s += line;
    }
    s += "\n";
  }
  return s;
}

int GRODispatcher::HeldForTesting() {
  int n = 0;
  for (Bucket& b : buckets_) {
    std::lock_guard l(b.mu);
    n += b.count;
  }
  return n;
}

}  // namespace pkg::tcpip::stack
