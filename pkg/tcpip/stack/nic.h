// One network interface of the stack: a link endpoint below, one network endpoint per registered
// network protocol above. The NIC is the link's NetworkDispatcher (frames come in through
// DeliverNetworkPacket and, for packet endpoints, DeliverLinkPacket), each network endpoint's
// NetworkInterface (it sends through WritePacket) and its TransportDispatcher (locally addressed
// transport packets go to the demultiplexer, then to the protocol's default handler, then to the
// protocol's unknown-destination handling).
//
//   // Made by the stack: Stack::CreateNICWithOptions(1, link, {.Name = "guest"}).
//   nic->DeliverNetworkPacket(0x0800, pkt);    // the link's receive task
//
// Contract:
// - Receive and send paths take no NIC lock and allocate nothing of their own (the endpoint
//   maps are written only while the NIC is made; the flags are atomic). Packet-endpoint copies
//   are made only when a packet endpoint exists, once per frame.
// - A NIC whose enable failed is left disabled (the endpoints enabled before the failing one are
//   disabled again), so it never looks enabled and a later enable retries.
// - A disabled NIC ignores every received frame.
// - No call takes over the caller's packet reference.
// - Errors: ErrUnknownProtocol (no endpoint for the protocol), ErrNotSupported (the endpoint
//   lacks the ability), ErrMalformedHeader (a raw frame whose link header cannot be parsed), and
//   the link's and queueing discipline's errors unchanged.
#ifndef TAMS_PKG_TCPIP_STACK_NIC_H_
#define TAMS_PKG_TCPIP_STACK_NIC_H_

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/stack/dad_result.h"
#include "pkg/tcpip/stack/gro.h"
#include "pkg/tcpip/stack/neighbor_cache.h"
#include "pkg/tcpip/stack/pending_packets.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/stats.h"

namespace pkg::tcpip::stack {

class Stack;

struct NICOptions {
  std::string Name;
  // Create the NIC disabled.
  bool Disabled = false;
  // The creator's own value, reported back in the stack's NIC information.
  std::shared_ptr<void> Context;
  // The outgoing queue; empty: packets go straight to the link's WritePackets.
  std::shared_ptr<QueueingDiscipline> QDisc;
  // Receive offload flush interval; 0 turns it off.
  Duration GROTimeout{0};
};

class NIC final : public NetworkInterface,
                  public NetworkDispatcher,
                  public TransportDispatcher,
                  public NeighborCacheNIC,
                  public std::enable_shared_from_this<NIC> {
 public:
  NIC(Stack* s, tcpip::NICID id, NICOptions opts, std::shared_ptr<LinkEndpoint> link);
  ~NIC() override;

  // NetworkInterface.
  tcpip::NICID ID() const override { return id_; }
  std::string Name() const override { return name_; }
  bool Enabled() const override { return enabled_.load(std::memory_order_acquire); }
  bool IsLoopback() const override { return (caps_ & LoopbackCapability) != 0; }
  bool Promiscuous() const override { return promiscuous_.load(std::memory_order_relaxed); }
  bool Spoofing() const override { return spoofing_.load(std::memory_order_relaxed); }
  bool CheckLocalAddress(NetworkProtocolNumber proto, const Address& addr) override;
  uint32_t MTU() const override { return link_->MTU(); }
  uint16_t MaxHeaderLength() const override { return link_->MaxHeaderLength(); }
  tcpip::LinkAddress LinkAddress() const override { return link_->LinkAddress(); }
  LinkEndpointCapabilities Capabilities() const override { return caps_; }
  ErrorOr<AddressWithPrefix> PrimaryAddress(NetworkProtocolNumber proto) override;
  // Sets the egress route from the route, adds the link header, sends through the queue.
  Error WritePacket(Route* r, PacketBuffer* pkt) override;
  // Egress route with only the protocol and the two link addresses; then as WritePacket.
  Error WritePacketToRemote(const tcpip::LinkAddress& remote, PacketBuffer* pkt) override;

  // NetworkDispatcher: the receive path.
  void DeliverNetworkPacket(NetworkProtocolNumber proto, PacketBuffer* pkt) override;
  // Gives a frame to the packet endpoints of `proto` (not for outgoing frames) and to those of
  // every protocol.
  void DeliverLinkPacket(NetworkProtocolNumber proto, PacketBuffer* pkt) override;

  // TransportDispatcher.
  TransportPacketDisposition DeliverTransportPacket(TransportProtocolNumber proto,
                                                    PacketBuffer* pkt) override;
  void DeliverTransportError(const Address& local, const Address& remote, NetworkProtocolNumber net,
                             TransportProtocolNumber trans, const TransportError& err,
                             PacketBuffer* pkt) override;
  void DeliverRawPacket(TransportProtocolNumber trans, PacketBuffer* pkt) override;

  // Sends a packet whose link header the caller wrote at the front of the payload.
  Error WriteRawPacketWithLinkHeaderInPayload(PacketBuffer* pkt);

  std::shared_ptr<NetworkEndpoint> GetNetworkEndpoint(NetworkProtocolNumber proto) const;
  const std::shared_ptr<LinkEndpoint>& Link() const { return link_; }

  // Neighbours (link address resolution). Each gives ErrNotSupported when the NIC keeps no
  // neighbour cache for the protocol (its link needs no link addresses).
  Error HandleNeighborProbe(NetworkProtocolNumber proto, const Address& addr,
                            const tcpip::LinkAddress& link) override;
  Error HandleNeighborConfirmation(NetworkProtocolNumber proto, const Address& addr,
                                   const tcpip::LinkAddress& link,
                                   ReachabilityConfirmationFlags flags) override;
  // Resolves `addr` (statically when the address maps without asking); `cb` gets the result at
  // once or when the resolution ends. ErrWouldBlock while it runs.
  Error getLinkAddress(const Address& addr, const Address& local, NetworkProtocolNumber proto,
                       LinkResolutionCallback cb);
  ErrorOr<std::vector<NeighborEntry>> neighbors(NetworkProtocolNumber proto);
  Error addStaticNeighbor(const Address& addr, NetworkProtocolNumber proto,
                          const tcpip::LinkAddress& link);
  // ErrBadAddress when the cache had no such entry.
  Error removeNeighbor(NetworkProtocolNumber proto, const Address& addr);
  Error clearNeighbors(NetworkProtocolNumber proto);
  ErrorOr<NUDConfigurations> nudConfigs(NetworkProtocolNumber proto);
  Error setNUDConfigs(NetworkProtocolNumber proto, NUDConfigurations c);
  // The resolver of `proto`, or nullptr.
  linkResolver* LinkResolverFor(NetworkProtocolNumber proto);
  // The NIC is enabled and `ep` is assigned (expired entries count while the NIC spoofs).
  bool isValidForOutgoing(AssignableAddressEndpoint* ep) const;
  // `addr` is an address of `proto` assigned on this NIC.
  bool hasAddress(NetworkProtocolNumber proto, const Address& addr) const;
  stack::Stack* GetStack() const { return stack_; }
  // Sends a packet whose egress route is already resolved (link address known): the link's
  // AddHeader, then the queue. `WritePacket` resolves the route first.
  Error writeResolvedPacket(PacketBuffer* pkt) { return WriteOut(pkt); }
  // Packets waiting for link resolution (for tests and diagnostics).
  size_t PendingLinkResolutionPackets() { return link_res_queue_->PendingPackets(); }

  // NeighborCacheNIC.
  NUDDispatcher* NUDDisp() override;
  void DequeueLinkResolution(const CompletionQueue& q, const tcpip::LinkAddress& addr,
                             Error err) override;
  bool InvalidateDefaultRouter(const Address& addr) override;
  const std::shared_ptr<void>& Context() const { return context_; }
  // A copy of the NIC's counters record; the counters are shared with the NIC.
  tcpip::NICStats Stats() const { return stats_; }
  // Network protocol numbers that arrived without an endpoint.
  std::vector<NetworkProtocolNumber> UnknownNetworkProtocolsSeen() const;

  // A duplicate address check by the endpoint that checks `proto`'s addresses; ErrNotSupported
  // when none does.
  ErrorOr<DADCheckAddressDisposition> checkDuplicateAddress(NetworkProtocolNumber proto,
                                                            const Address& addr,
                                                            DADCompletionHandler h);
  // The lifetimes of `addr` in the first address table that holds it; ErrBadLocalAddress when
  // none does.
  Error setAddressLifetimes(const Address& addr, AddressLifetimes l);

  // Forwarding and groups of one protocol's endpoint.
  ErrorOr<bool> SetForwarding(NetworkProtocolNumber proto, bool enable);
  ErrorOr<bool> Forwarding(NetworkProtocolNumber proto) const;
  ErrorOr<bool> SetMulticastForwarding(NetworkProtocolNumber proto, bool enable);
  ErrorOr<bool> MulticastForwarding(NetworkProtocolNumber proto) const;
  Error JoinGroup(NetworkProtocolNumber proto, const Address& group);
  Error LeaveGroup(NetworkProtocolNumber proto, const Address& group);
  // True when any protocol's endpoint is in the group.
  bool IsInGroup(const Address& group) const;

  Duration GROTimeout() const { return gro_.Interval(); }
  void SetGROTimeout(Duration d) { gro_.SetInterval(d); }

  // Packet endpoints; `proto` 3 (ETH_P_ALL) stands for every protocol. Registering one endpoint
  // twice makes it get two copies of each frame.
  void RegisterPacketEndpoint(NetworkProtocolNumber proto, std::shared_ptr<PacketEndpoint> ep);
  void UnregisterPacketEndpoint(NetworkProtocolNumber proto, const PacketEndpoint* ep);
  // The number of registrations for `proto` (for tests and diagnostics).
  size_t PacketEndpointCount(NetworkProtocolNumber proto) const;

 private:
  friend class Stack;
  struct PacketEndpointList {
    mutable sync::RWMutex mu;
    std::vector<std::shared_ptr<PacketEndpoint>> eps TAMS_GUARDED_BY(mu);
  };

  void CreateEndpoints();
  Error Enable();
  void Disable();
  void DisableLocked() TAMS_REQUIRES(enable_mu_);
  void Remove();
  // The link's AddHeader, then WriteRawPacket.
  Error WriteOut(PacketBuffer* pkt);
  // Marks the packet outgoing and hands it to the queueing discipline.
  Error WriteRawPacket(PacketBuffer* pkt);
  // The address table of `proto` on this NIC, or nullptr.
  AddressableEndpoint* Addressable(NetworkProtocolNumber proto) const;

  Stack* const stack_;
  const tcpip::NICID id_;
  const std::string name_;
  const std::shared_ptr<void> context_;
  const std::shared_ptr<LinkEndpoint> link_;
  const tcpip::NICStats stats_ = tcpip::NICStats{}.FillIn();
  std::shared_ptr<QueueingDiscipline> qdisc_;
  LinkEndpointCapabilities caps_ = 0;
  // Written only during creation.
  std::map<NetworkProtocolNumber, std::shared_ptr<NetworkEndpoint>> endpoints_;
  // Keyed by the protocol whose addresses each checks; written only during creation.
  std::map<NetworkProtocolNumber, DuplicateAddressDetector*> dad_detectors_;
  GRODispatcher gro_;
  sync::Mutex enable_mu_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> promiscuous_{false};
  std::atomic<bool> spoofing_{false};
  // Made at creation when the link needs link addresses; keyed by the resolved protocol.
  std::map<NetworkProtocolNumber, linkResolver> link_addr_resolvers_;
  std::unique_ptr<packetsPendingLinkResolution> link_res_queue_;
  friend class packetsPendingLinkResolution;
  mutable sync::RWMutex packet_eps_mu_;
  std::map<NetworkProtocolNumber, std::shared_ptr<PacketEndpointList>> packet_eps_
      TAMS_GUARDED_BY(packet_eps_mu_);
  // Set when any packet endpoint is registered, so that frames skip the lookup otherwise.
  std::atomic<bool> has_packet_eps_{false};
  mutable sync::Mutex unknown_mu_;
  std::vector<NetworkProtocolNumber> unknown_l3_ TAMS_GUARDED_BY(unknown_mu_);
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_NIC_H_
