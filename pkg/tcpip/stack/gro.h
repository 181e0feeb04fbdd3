// File: pkg/tcpip/stack/gro.h
//
// Generic receive offload in front of a NIC's network endpoints. With a non-zero flush interval
// the dispatcher holds back received TCP segments for up to one interval and coalesces
// consecutive in-order segments of one flow into one larger packet before the IP layer sees it,
// so that the layers above handle fewer, larger packets. With an interval of 0 (how every NIC of
// this system runs) it is a pass-through: `Dispatch` calls the endpoint's HandlePacket at once.
//
//   GRODispatcher gro;
//   gro.Init(std::chrono::milliseconds(1), clock);
//   gro.Dispatch(pkt, 0x0800, ep);   // held, merged into a held segment, or passed up
//   ...
//   gro.Close();                     // held packets are dropped, not delivered
//
// What merges: IPv4 (no options, not a fragment) and IPv6 (hop-by-hop, routing and destination
// options headers allowed) packets carrying TCP, whose headers are well formed and whose
// checksums are valid (or were validated by the link). A segment joins the held packet of its flow
// (same addresses, ports; for IPv6 the same flow label and extension headers) when it follows it
// in sequence with the same acknowledgment number, data offset, option bytes (timestamps
// included), ECE/URG/ACK/RST/SYN flags, TTL/hop limit and TOS/traffic class, and the result stays
// below 65536 bytes. A segment that cannot join flushes the held packet first. A held packet is
// passed up when a segment with URG, PSH, RST, SYN or FIN or without payload arrives, when a
// segment shorter than the first one joins, when a ninth flow evicts the bucket's oldest, or when
// it is one interval old (the flush timer).
//
// The merged packet: its IP length covers every joined payload, its IPv4 header checksum is
// recomputed, its TCP header carries the FIN and PSH of the joined segments and the window of the
// newest one, and it is marked RXChecksumValidated (its TCP checksum field is that of the first
// segment and is not rewritten). It also carries a TCP segmentation request (GSO type TCPv4 or
// TCPv6, MSS the first segment's payload size, L3HdrLen its IP header with extension headers):
// forwarding cuts it back into segments of that size, which each must fit the next link, instead
// of measuring the merged length against the MTU. Trailing link padding behind the IP length is cut
// from a packet that is checked for merging, as the IP layer would cut it.
//
// Contract:
// - Packets: Dispatch does not take over the caller's reference. A held packet is kept with a
//   reference of its own; a packet whose payload was merged into a held one is left with an empty
//   payload. Packets of any other kind, malformed ones included, are passed up unchanged.
// - Order: the packets of one flow reach the endpoint in the order they were decided on. Packets
//   leaving one bucket are delivered by one thread at a time; a dispatch that finds another
//   thread (the flush timer) delivering from its bucket hands its packets to that thread instead
//   of overtaking it, so Dispatch may return before HandlePacket ran for them.
// - HandlePacket is never called with a bucket lock held; it may dispatch again (a loopback).
// - Close waits for a running timer flush to finish; it must not be called from HandlePacket.
//   After Close, Dispatch passes packets straight on. Endpoints must outlive the dispatcher's
//   held packets, that is until Close.
//
// Thread safety: every operation may be called from any thread.
#ifndef TAMS_PKG_TCPIP_STACK_GRO_H_
#define TAMS_PKG_TCPIP_STACK_GRO_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::stack {

class GRODispatcher {
 public:
  // Buckets per dispatcher and held packets per bucket.
  static constexpr int kBuckets = 8;
  static constexpr int kBucketSize = 8;
  // A coalesced packet (IP header included) stays below this size.
  static constexpr int kMaxPacketSize = 65536;

  GRODispatcher() = default;
  ~GRODispatcher();  // closes the dispatcher if Close was not called
  GRODispatcher(const GRODispatcher&) = delete;
  GRODispatcher& operator=(const GRODispatcher&) = delete;

  // Stores the interval (0 is off) and makes the flush timer on `clock`, which must outlive the
  // dispatcher. Call once, before the first Dispatch.
  void Init(Duration interval, Clock* clock);
  Duration Interval() const { return Duration(interval_ns_.load(std::memory_order_relaxed)); }
  // A new interval; an armed flush timer is re-armed with it. 0 switches merging off (the timer
  // then passes up everything still held).
  void SetInterval(Duration interval);

  // Takes in a received packet of network protocol `proto` for `ep` (see the file comment).
  void Dispatch(PacketBuffer* pkt, NetworkProtocolNumber proto, NetworkEndpoint* ep);

  // Passes up every held packet at least one interval old; true when younger ones remain.
  bool Flush();
  // Passes up every held packet.
  void FlushAll();
  // Stops the timer and drops every held packet without delivering it.
  void Close();

  // For debugging: "GRO state: \n" then one line per bucket with its held packets' creation
  // times and sizes.
  std::string String();
  // Packets held now, over all buckets.
  int HeldForTesting();

 private:
  struct Packet {
    PacketRef pkt;               // the bucket's reference
    std::span<uint8_t> ip_hdr;   // network header (IPv6: with extension headers), writable
    std::span<uint8_t> tcp_hdr;  // TCP header with options, writable
    MonotonicTime created;
    NetworkEndpoint* ep = nullptr;
    int initial_length = 0;  // payload size when taken in
    int idx = 0;             // own index in the bucket's records
    bool v6 = false;
  };
  struct Outgoing {
    PacketRef pkt;
    NetworkEndpoint* ep;
  };
  struct Bucket {
    std::mutex mu;
    int count = 0;
    std::array<uint8_t, kBucketSize> order{};  // record indices, oldest first (count used)
    std::array<Packet, kBucketSize> records{};
    std::array<uint8_t, kBucketSize> alloc_idxs{};  // [count, 8) name free records
    // Packets decided on and waiting to be passed up, each with a reference; delivered in order
    // by the one thread that has `draining` set.
    std::vector<Outgoing> out;
    std::vector<Outgoing> delivering;  // the batch being delivered (the drainer's own)
    bool draining = false;
    std::thread::id drainer;
    int waiters = 0;
    std::condition_variable cv;  // the drainer took a batch or finished
  };
  // The fields a take-in reads once from the new packet.
  struct Incoming {
    PacketBuffer* pkt;
    NetworkEndpoint* ep;
    std::span<uint8_t> ip_hdr;
    std::span<uint8_t> tcp_hdr;
    bool v6;
  };
  struct TimerControl {
    std::mutex mu;  // held while the timer's flush runs
    GRODispatcher* d = nullptr;
  };

  void Dispatch4(PacketBuffer* pkt, NetworkEndpoint* ep);
  void Dispatch6(PacketBuffer* pkt, NetworkEndpoint* ep);
  void TakeIn(const Incoming& in);
  // Index into `packets_` of the held packet of the new segment's flow (-1 for none), and whether
  // that packet must be passed up before the segment is looked at.
  std::pair<int, bool> FindHeld(Bucket& b, const Incoming& in);
  bool ShouldFlushTCP(const Packet& held, std::span<const uint8_t> tcp_hdr) const;
  void Insert(Bucket& b, const Incoming& in);
  void RemoveAt(Bucket& b, int pos);  // pos in `order`
  // Queues a packet (taking a reference) for delivery from bucket `b`. REQUIRES: b.mu held.
  void Enqueue(Bucket& b, PacketRef pkt, NetworkEndpoint* ep);
  // Delivers the bucket's queued packets unless another thread is already doing so; releases
  // the lock.
  void DrainAndUnlock(Bucket& b, std::unique_lock<std::mutex>& l);
  bool FlushSinceOrEqualTo(MonotonicTime cutoff);
  void OnTimer();
  void ArmTimer();

  std::atomic<int64_t> interval_ns_{0};
  Clock* clock_ = nullptr;
  std::array<Bucket, kBuckets> buckets_;
  // 0 the timer is not armed, 1 armed, 2 closed.
  std::atomic<int32_t> flush_timer_state_{0};
  std::shared_ptr<Timer> flush_timer_;
  std::shared_ptr<TimerControl> timer_ctl_;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_GRO_H_
