// The transport demultiplexer: the registrations of transport endpoints per (network protocol,
// transport protocol) pair, and the delivery of received packets, ICMP errors and raw copies to
// them. The stack owns one and forwards to it; the NIC delivers through it.
//
//   TransportDemuxer d(seed, {0x0800}, transport_protocols);
//   d.RegisterEndpoint({0x0800}, 17, {53, Address(), 0, Address()}, ep, {}, 0);
//   bool taken = d.DeliverPacket(17, pkt, id);   // false: try the default handler
//
// Lookup: a packet's identifier (local = destination) is tried in four forms, most specific
// first: exact; without the local address; without the remote end; the local port alone. A
// unicast packet goes to the first form that has any registration (even when that form has no
// binding for the packet's NIC); a UDP multicast or broadcast datagram goes to every endpoint of
// every present form. Within one form the binding of the packet's NIC is used, else the binding to
// no NIC (0). Several endpoints share one identifier and binding only when all carry MostRecent
// (the newest gets the packets) or all carry LoadBalanced (a seeded hash of the four-tuple picks
// one, so a flow always reaches the same endpoint). TupleOnly is ignored here.
// A protocol that keeps records of ended connections (ClosedConnectionRecords) is offered a
// unicast packet after the exact form found nothing and before the other three forms.
//
// Contract:
// - Endpoints are held shared: an endpoint picked just before it was unregistered may still get
//   that packet afterwards and stays alive for it.
// - Packets: no call takes over the caller's reference. Fan-out copies are clones, released as
//   soon as the receiver's HandlePacket (or the protocol's QueuePacket) returns.
// - Unicast delivery and lookups allocate nothing.
// - Thread-safe. Three reader/writer lock levels, in this order: the pair table, the identifier,
//   the NIC binding. During fan-out and for queued protocols (TCP) the identifier's read lock is
//   held while receivers run: they must not register or unregister on the same identifier from
//   within HandlePacket or QueuePacket.
// - Errors: ErrUnknownProtocol (no such pair), ErrPortInUse (sharing refused), ErrNotSupported
//   (raw registration for a missing pair).
#ifndef TAMS_PKG_TCPIP_STACK_TRANSPORT_DEMUXER_H_
#define TAMS_PKG_TCPIP_STACK_TRANSPORT_DEMUXER_H_

#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/ports/ports.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::stack {

class TransportDemuxer {
 public:
  // One table for every pair of `nets` x `transports`; protocols offering
  // QueuedTransportProtocol get their packets queued instead of handled on the caller's task.
  TransportDemuxer(
      uint32_t seed, const std::vector<NetworkProtocolNumber>& nets,
      const std::map<TransportProtocolNumber, std::shared_ptr<TransportProtocol>>& transports);
  ~TransportDemuxer();
  TransportDemuxer(const TransportDemuxer&) = delete;
  TransportDemuxer& operator=(const TransportDemuxer&) = delete;

  // Registers `ep` on each pair in list order; on the first failure the earlier pairs are undone.
  Error RegisterEndpoint(const std::vector<NetworkProtocolNumber>& nets,
                         TransportProtocolNumber trans, const TransportEndpointID& id,
                         std::shared_ptr<TransportEndpoint> ep, ports::Flags flags, NICID nic);
  // Whether RegisterEndpoint would succeed; registers nothing.
  Error CheckEndpoint(const std::vector<NetworkProtocolNumber>& nets, TransportProtocolNumber trans,
                      const TransportEndpointID& id, ports::Flags flags, NICID nic);
  // Missing pairs and endpoints that are not registered are ignored.
  void UnregisterEndpoint(const std::vector<NetworkProtocolNumber>& nets,
                          TransportProtocolNumber trans, const TransportEndpointID& id,
                          const TransportEndpoint* ep, ports::Flags flags, NICID nic);

  Error RegisterRawEndpoint(NetworkProtocolNumber net, TransportProtocolNumber trans,
                            std::shared_ptr<RawTransportEndpoint> ep);
  // A missing pair is a fatal fault.
  void UnregisterRawEndpoint(NetworkProtocolNumber net, TransportProtocolNumber trans,
                             const RawTransportEndpoint* ep);

  // True when the packet counts as handled (delivered, or a TCP segment from or to an unspecified
  // address or to a multicast/broadcast address, which is dropped).
  bool DeliverPacket(TransportProtocolNumber trans, PacketBuffer* pkt,
                     const TransportEndpointID& id);
  // Each raw endpoint of the pair gets its own clone; true when there is at least one.
  bool DeliverRawPacket(TransportProtocolNumber trans, PacketBuffer* pkt);
  // `id` names the local endpoint that sent the packet quoted in the error. True once the
  // identifier was found, even when no NIC binding matched.
  bool DeliverError(NICID nic, NetworkProtocolNumber net, TransportProtocolNumber trans,
                    const TransportError& err, PacketBuffer* pkt, const TransportEndpointID& id);

  // The endpoint a packet with `id` arriving on `nic` would be given, or nullptr.
  std::shared_ptr<TransportEndpoint> FindTransportEndpoint(NetworkProtocolNumber net,
                                                           TransportProtocolNumber trans,
                                                           const TransportEndpointID& id,
                                                           NICID nic);
  // Every endpoint registered in one pair's table, in no defined order.
  std::vector<std::shared_ptr<TransportEndpoint>> TransportEndpoints(NetworkProtocolNumber net,
                                                                     TransportProtocolNumber trans);

 private:
  struct MultiPortEndpoint;
  struct EndpointsByNIC;
  struct PairTable;

  PairTable* Table(NetworkProtocolNumber net, TransportProtocolNumber trans) const;
  Error SingleRegister(NetworkProtocolNumber net, TransportProtocolNumber trans,
                       const TransportEndpointID& id, const std::shared_ptr<TransportEndpoint>& ep,
                       ports::Flags flags, NICID nic);
  Error SingleCheck(NetworkProtocolNumber net, TransportProtocolNumber trans,
                    const TransportEndpointID& id, ports::Flags flags, NICID nic);
  void SingleUnregister(NetworkProtocolNumber net, TransportProtocolNumber trans,
                        const TransportEndpointID& id, const TransportEndpoint* ep,
                        ports::Flags flags, NICID nic);

  const uint32_t seed_;
  // Filled in the constructor, read without a lock afterwards.
  std::map<std::pair<NetworkProtocolNumber, TransportProtocolNumber>, std::unique_ptr<PairTable>>
      tables_;
};

// True when the network layer marked the packet's local address as a broadcast address, or
// `local` is an IPv4 or IPv6 multicast address.
bool IsInboundMulticastOrBroadcast(const PacketBuffer* pkt, const Address& local);

// The Jenkins one-at-a-time hash of the four-tuple, started from `seed`: local port low and high
// byte, remote port low and high byte, local address bytes, remote address bytes.
uint32_t HashTransportEndpointID(const TransportEndpointID& id, uint32_t seed);

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_TRANSPORT_DEMUXER_H_
