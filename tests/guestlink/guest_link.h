// The guest test link: a network namespace made by the test holds the kernel's own TCP/IP
// stack on a TAP device; a relay copies frames between the TAP and one end of an
// AF_UNIX/SOCK_DGRAM socket pair (one Ethernet frame per datagram, the link the VM has); the
// stack's NIC is the product's datagram link endpoint (vodu/vnet/dglink) on the other end, seen
// through a `StackLink`. Where no relay is wanted (benchmarks), `TapStackLink` puts the endpoint
// on the TAP's descriptor itself.
//
//   auto ns = GuestNamespace::Create();        // needs root; check ns.error() and skip
//   GuestLink gl(std::move(*ns));              // relay running
//   s->CreateNIC(1, gl.link());
//   gl.ns().Exec("curl -s -m 2 http://203.0.113.7/");
//
// Topology: the stack is 198.19.248.1/24 and fd07:b51a:cc66:f0::1/64, the guest (the kernel)
// 198.19.248.2/24 and fd07:b51a:cc66:f0::2/64 with default routes through the stack and static
// neighbour entries for it; the namespace's routes lead only to the TAP.
//
// Large frames: with `GuestOptions::vnet_header` the TAP is opened with IFF_VNET_HDR (header size
// 10) and the link runs as the virtual network runs it above MTU 1500: every frame towards the
// guest carries the virtio-net header, which the relay passes through to the TAP, so that the
// kernel completes the checksums the stack leaves to it; the relay strips the header from what
// the TAP reads before the frame goes to the stack.
//
//   auto ns = GuestNamespace::Create({.mtu = 65517, .vnet_header = true,
//                                     .stack_mac = kProductStackMAC,
//                                     .guest_mac = kProductGuestMAC});
//
// The relay: one thread per direction. A direction without impairments passes each frame on
// from its read buffer; while the stack's side of the pair is full, the relay takes no more frames
// from the TAP (they wait in the TAP's queue, as a VM's frames wait in its transmit ring) and
// sends on once the pair has room, so that nothing is lost and nothing piles up in the relay.
//
// Impairments: the relay can drop, duplicate, reorder and delay frames, per direction, from a
// seeded generator (tc netem is not available here), and counts what it did:
//
//   gl.SetImpairments(Direction::kToGuest, {.seed = 7, .drop = 0.2});
//   ... send ...
//   ImpairmentCounts c = gl.Counts(Direction::kToGuest);   // c.dropped frames never arrived
//
// Each frame takes three draws (drop, duplicate, reorder) in that order, so the same seed and the
// same frames give the same decisions. A reordered frame is held back and sent right after the
// next frame of its direction (or after 100 ms when none follows); a duplicate follows its
// original at once; the delay is added to every frame.
//
// Thread safety: the link's reader and the relay (one thread per direction) run on their own
// threads; the destructor stops them and deletes the namespace. SetImpairments and Counts may be
// called from any thread.
#ifndef TAMS_TESTS_GUESTLINK_GUEST_LINK_H_
#define TAMS_TESTS_GUESTLINK_GUEST_LINK_H_

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "pkg/tcpip/stack/registration.h"
#include "vodu/vnet/dglink/dglink.h"

namespace tests::guestlink {

namespace tcpip = pkg::tcpip;

inline constexpr const char* kStackMAC = "02:00:00:00:01:01";
inline constexpr const char* kGuestMAC = "02:00:00:00:01:02";
// The MACs of the virtual network: the stack's interface and the VM's.
inline constexpr const char* kProductStackMAC = "da:9b:d0:54:e1:01";
inline constexpr const char* kProductGuestMAC = "da:9b:d0:54:e0:01";

tcpip::Address StackIPv4();
tcpip::Address GuestIPv4();
tcpip::Address StackIPv6();
tcpip::Address GuestIPv6();

struct GuestOptions {
  uint32_t mtu = 1500;  // of the TAP device and of the stack's link
  // The TAP is opened with IFF_VNET_HDR: frames carry the 10-byte virtio-net header (above).
  bool vnet_header = false;
  // With `vnet_header`: the TAP offers checksum and TCP segmentation offload (TUNSETOFFLOAD
  // CSUM | TSO4 | TSO6), as a VM's virtio-net device with those features does, so the guest's
  // kernel leaves its TCP and UDP checksums partial (needs-checksum in the header) and may hand
  // over segments larger than the MTU. Only for a link that reads the header itself
  // (`TapStackLink`): the relay drops the header, and the stack could no longer tell a partial
  // checksum from a wrong one.
  bool offload = false;
  const char* stack_mac = kStackMAC;  // the stack's link address, known to the guest
  const char* guest_mac = kGuestMAC;  // the TAP's address
  // Permanent neighbour entries for the stack's addresses; without them the kernel resolves the
  // stack's link address over ARP and NDP.
  bool static_neighbours = true;
};

// A network namespace with a TAP device named "tams0" configured as the guest.
class GuestNamespace {
 public:
  // Errors: not root, no /dev/net/tun, no iproute2, or a failing set-up command.
  static base::Result<GuestNamespace> Create(GuestOptions opts = {});
  GuestNamespace(GuestNamespace&& o) noexcept;
  GuestNamespace& operator=(GuestNamespace&&) = delete;
  ~GuestNamespace();

  const std::string& name() const { return name_; }
  const GuestOptions& options() const { return opts_; }
  // The TAP's descriptor (non-blocking), owned by the namespace object.
  int tap_fd() const { return tap_fd_.get(); }
  // Runs a shell command inside the namespace; returns its exit status.
  int Exec(const std::string& cmd) const;
  // Starts a shell command inside the namespace without waiting for it.
  void Spawn(const std::string& cmd) const;
  // Waits until a socket of `proto` ("tcp" or "udp") is bound to `port` inside the namespace
  // (its listening table, so a server that takes one connection is not used up by the probe);
  // false after the deadline (tests/support/wait.h, scaled).
  bool WaitListening(const std::string& proto, uint16_t port,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  GuestNamespace() = default;
  std::string name_;
  GuestOptions opts_;
  base::UniqueFd tap_fd_;
};

// The stack's side of the guest link: the datagram link endpoint (vodu/vnet/dglink) on a
// descriptor it owns, seen through a thin layer that keeps the tests' view of the link:
// - it reports the capabilities a test sets (SetCapabilities, before the NIC is created), by
//   default the endpoint's own without link-address resolution: none on the plain link, the two
//   checksum offloads with the virtio-net header. A test that wants ARP and NDP sets
//   ResolutionRequiredCapability.
// - frames to a group address (broadcast included) are marked as such for the stack.
// - a dispatcher given while another is attached replaces it.
class StackLink : public tcpip::stack::LinkEndpoint, public vodu::vnet::dglink::CompanionHost {
 public:
  // Takes over `fd`; null (with the reason on stderr) when the endpoint cannot be made.
  static std::shared_ptr<StackLink> Create(base::UniqueFd fd, vodu::vnet::dglink::Options opts);
  ~StackLink() override;

  uint32_t MTU() const override { return inner_->MTU(); }
  uint16_t MaxHeaderLength() const override { return inner_->MaxHeaderLength(); }
  tcpip::LinkAddress LinkAddress() const override { return inner_->LinkAddress(); }
  tcpip::stack::LinkEndpointCapabilities Capabilities() const override { return caps_.load(); }
  void SetCapabilities(tcpip::stack::LinkEndpointCapabilities c) { caps_.store(c); }
  void Attach(tcpip::stack::NetworkDispatcher* d) override;
  bool IsAttached() const override { return inner_->IsAttached(); }
  void Wait() override { inner_->Wait(); }
  uint16_t ARPHardwareType() const override { return inner_->ARPHardwareType(); }
  void AddHeader(tcpip::stack::PacketBuffer* pkt) override { inner_->AddHeader(pkt); }
  bool ParseHeader(tcpip::stack::PacketBuffer* pkt) override { return inner_->ParseHeader(pkt); }
  tcpip::stack::WritePacketsResult WritePackets(
      std::vector<tcpip::stack::PacketBuffer*>& pkts) override {
    return inner_->WritePackets(pkts);
  }

  void SetCompanion(vodu::vnet::dglink::Companion* c) override { inner_->SetCompanion(c); }

  vodu::vnet::dglink::Endpoint& endpoint() const { return *inner_; }
  // Frames dropped on the way out because the descriptor could not take them.
  uint64_t TxDropped() const { return inner_->GetCounters().tx_wouldblock_drops; }
  // Detaches for good: later attaches are ignored.
  void Stop();

 private:
  // Marks group-addressed frames before the stack's dispatcher gets them.
  class Marker : public tcpip::stack::NetworkDispatcher {
   public:
    void DeliverNetworkPacket(tcpip::NetworkProtocolNumber proto,
                              tcpip::stack::PacketBuffer* pkt) override;
    void DeliverLinkPacket(tcpip::NetworkProtocolNumber proto,
                           tcpip::stack::PacketBuffer* pkt) override {
      target->DeliverLinkPacket(proto, pkt);
    }
    tcpip::stack::NetworkDispatcher* target = nullptr;  // set while the endpoint is detached
  };
  StackLink(base::UniqueFd fd, std::shared_ptr<vodu::vnet::dglink::Endpoint> inner);

  base::UniqueFd fd_;  // outlives inner_ (declared first, destroyed last)
  std::shared_ptr<vodu::vnet::dglink::Endpoint> inner_;
  std::atomic<tcpip::stack::LinkEndpointCapabilities> caps_{0};
  std::mutex mu_;
  Marker marker_;  // its target is guarded by mu_
  bool stopped_ = false;
};

// The link of the VM's datagram socket pair.
using UnixgramLink = StackLink;

// The stack's NIC straight on the namespace's TAP (no relay), for benchmarks: the endpoint on a
// duplicate of the TAP's descriptor, one frame per read and per write. On a TAP opened with
// IFF_VNET_HDR its reads skip the header and its writes carry one, and it offers both checksum
// offloads (the tests' layer reports what SetCapabilities sets). Null when it cannot be made.
std::shared_ptr<StackLink> TapStackLink(const GuestNamespace& ns);

enum class Direction { kToGuest, kToStack };

struct Impairments {
  uint64_t seed = 1;
  double drop = 0;                     // probability that a frame is dropped
  double duplicate = 0;                // probability that a frame is sent twice
  double reorder = 0;                  // probability that a frame is held back behind the next one
  std::chrono::milliseconds delay{0};  // added to every frame
};

struct ImpairmentCounts {
  uint64_t frames = 0;  // frames that entered the relay in this direction
  uint64_t dropped = 0;
  uint64_t duplicated = 0;  // extra copies sent
  uint64_t reordered = 0;   // frames held back behind a later one
};

// The namespace, the relay between its TAP and a socket pair, and the link on the far end.
class GuestLink {
 public:
  explicit GuestLink(GuestNamespace ns);
  // The relay between the TAP and `vm_end`, the VM's end of a pair whose other end the caller's
  // link reads (the virtual network's own pair); link() is then null.
  GuestLink(GuestNamespace ns, base::UniqueFd vm_end);
  ~GuestLink();
  GuestLink(const GuestLink&) = delete;
  GuestLink& operator=(const GuestLink&) = delete;

  const GuestNamespace& ns() const { return ns_; }
  std::shared_ptr<UnixgramLink> link() const { return link_; }
  // The frames the kernel sent on the TAP so far, in order (the relay's capture): the first
  // kMaxRecordedFrames of them, so that a bulk transfer does not keep every frame in memory.
  std::vector<std::vector<uint8_t>> GuestFrames();
  static constexpr size_t kMaxRecordedFrames = 4096;

  // Replaces the impairments of one direction (its generator restarts from the seed) and
  // clears its counts.
  void SetImpairments(Direction d, Impairments im);
  ImpairmentCounts Counts(Direction d);

 private:
  using Clock = std::chrono::steady_clock;
  struct Timed {
    Clock::time_point due;
    std::vector<uint8_t> frame;
  };
  // One direction's impairments, queue and counts; guarded by its mu (each direction's relay
  // thread holds its own, so that neither waits for the other's system calls).
  struct Shaper {
    std::mutex mu;
    Impairments im;
    std::mt19937_64 rng{1};
    std::deque<Timed> queue;    // in sending order; due times never decrease
    std::optional<Timed> held;  // a frame waiting for the next one
    ImpairmentCounts counts;
    bool blocked = false;  // the receiving side is full: wait until it can take frames again
  };
  void Take(Shaper& sh, const uint8_t* data, size_t n, Clock::time_point now);
  // A direction without impairments and with nothing queued sends the frame at once (queueing
  // it only when the stack's side is full); false when the frame must go through Take.
  bool PassThrough(Shaper& sh, int fd, bool to_tap, const uint8_t* data, size_t n,
                   Clock::time_point now);
  // Sends what is due; returns how long until the next frame is due (-1: nothing queued, or
  // the receiving side is full).
  int Flush(Shaper& sh, int fd, bool to_tap, Clock::time_point now);
  void StartRelay();
  // The relay of one direction, on its own thread.
  void RelayLoop(Direction d);
  GuestNamespace ns_;
  base::UniqueFd relay_fd_;  // our end of the pair on the relay's side
  base::UniqueFd stop_fd_;
  std::shared_ptr<UnixgramLink> link_;
  std::thread to_stack_relay_, to_guest_relay_;
  Shaper to_guest_, to_stack_;
  std::vector<std::vector<uint8_t>> frames_;  // guarded by to_stack_.mu
};

// A link in front of another that gives frames towards the guest the guest's MAC when nothing
// resolved one (the stand-in for the static neighbour entry the virtual network sets for its VM)
// and the inner link's MAC as their source when none was set. Tests that do not look at the
// stack's neighbour resolution put it under their NIC; everything else goes to the inner link.
class GuestMACLink : public tcpip::stack::LinkEndpoint {
 public:
  explicit GuestMACLink(std::shared_ptr<tcpip::stack::LinkEndpoint> inner,
                        const char* guest_mac = kGuestMAC)
      : inner_(std::move(inner)), guest_(*tcpip::ParseMACAddress(guest_mac)) {}
  uint32_t MTU() const override { return inner_->MTU(); }
  uint16_t MaxHeaderLength() const override { return inner_->MaxHeaderLength(); }
  tcpip::LinkAddress LinkAddress() const override { return inner_->LinkAddress(); }
  tcpip::stack::LinkEndpointCapabilities Capabilities() const override {
    return inner_->Capabilities();
  }
  void Attach(tcpip::stack::NetworkDispatcher* d) override { inner_->Attach(d); }
  bool IsAttached() const override { return inner_->IsAttached(); }
  void Wait() override { inner_->Wait(); }
  uint16_t ARPHardwareType() const override { return inner_->ARPHardwareType(); }
  void AddHeader(tcpip::stack::PacketBuffer* pkt) override {
    if (pkt->EgressRoute.RemoteLinkAddress.Len() == 0) pkt->EgressRoute.RemoteLinkAddress = guest_;
    if (pkt->EgressRoute.LocalLinkAddress.Len() == 0) {
      pkt->EgressRoute.LocalLinkAddress = inner_->LinkAddress();
    }
    inner_->AddHeader(pkt);
  }
  bool ParseHeader(tcpip::stack::PacketBuffer* pkt) override { return inner_->ParseHeader(pkt); }
  tcpip::stack::WritePacketsResult WritePackets(
      std::vector<tcpip::stack::PacketBuffer*>& pkts) override {
    return inner_->WritePackets(pkts);
  }

 private:
  std::shared_ptr<tcpip::stack::LinkEndpoint> inner_;
  tcpip::LinkAddress guest_;
};

}  // namespace tests::guestlink

#endif  // TAMS_TESTS_GUESTLINK_GUEST_LINK_H_
