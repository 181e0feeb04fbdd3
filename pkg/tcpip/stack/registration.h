// The interfaces between the stack core and the code it does not contain: the link endpoint
// under each NIC, the network protocols (one endpoint per NIC) and the transport protocols with
// their endpoints; the records passed across and the enumerations that travel with them.
//
//   class MyLink : public stack::LinkEndpoint { ... };          // frames in and out
//   class MyProto : public stack::NetworkProtocol { ... };      // one NetworkEndpoint per NIC
//   class MyTransport : public stack::TransportProtocol { ... };
//
// Contract:
// - A packet is a `PacketBuffer*`; an operation that receives one does not take over the
//   caller's reference and calls `IncRef` itself when it keeps the packet.
// - Objects that may be used after their owner lets go of them (network endpoints, transport
//   endpoints, address entries) are held through `std::shared_ptr`; the logical reference counts
//   that decide when an address entry leaves its table are separate from that ownership.
// - Every operation may be called concurrently from the link's receive task, timers and users;
//   implementers guard their own state.
#ifndef TAMS_PKG_TCPIP_STACK_REGISTRATION_H_
#define TAMS_PKG_TCPIP_STACK_REGISTRATION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/errors.h"
#include "pkg/tcpip/stack/nud.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::stack {

// A selected path for sending (route.h); network endpoints write through it.
class Route;
class Stack;

// The four-tuple of a transport endpoint seen from this host: local = this host's end. From a
// received packet: local := destination, remote := source.
struct TransportEndpointID {
  uint16_t LocalPort = 0;
  Address LocalAddress;
  uint16_t RemotePort = 0;
  Address RemoteAddress;
  friend bool operator==(const TransportEndpointID&, const TransportEndpointID&) = default;
  std::string String() const;
};

struct TransportEndpointIDHash {
  size_t operator()(const TransportEndpointID& id) const;
};

struct TransportEndpointInfo : public EndpointInfo {
  NetworkProtocolNumber NetProto = 0;
  TransportProtocolNumber TransProto = 0;
  TransportEndpointID ID;
  NICID BindNICID = 0;
  Address BindAddr;
  NICID RegisterNICID = 0;

  struct AddrNetProto {
    FullAddress addr;
    NetworkProtocolNumber proto = 0;
    Error err;
  };
  // Checks an address a user passes to connect, bind or send against this endpoint: a 4-byte
  // address or an IPv4-mapped IPv6 one (converted to 4 bytes; ::ffff:0.0.0.0 becomes empty) is
  // IPv4; an IPv6 endpoint may reach IPv4 peers unless `v6only`. Errors:
  // ErrInvalidEndpointState, ErrNetworkUnreachable, ErrHostUnreachable; on error the address is
  // empty and the protocol 0. The caller holds the endpoint's lock.
  AddrNetProto AddrNetProtoLocked(FullAddress addr, bool v6only) const;
};

struct NetworkHeaderParams {
  TransportProtocolNumber Protocol = 0;
  uint8_t TTL = 0;
  uint8_t TOS = 0;
};

// Source of the unique numbers that endpoints take when they are made; every call returns a
// number not returned before.
class UniqueIDGenerator {
 public:
  virtual ~UniqueIDGenerator() = default;
  virtual uint64_t UniqueID() = 0;
};

// An endpoint rebuilt from saved state, re-attached by Stack::Resume.
class ResumableEndpoint {
 public:
  virtual ~ResumableEndpoint() = default;
  virtual void Resume(Stack* s) = 0;
};

// Key of a multicast route.
struct UnicastSourceAndMulticastDestination {
  Address Source;
  Address Destination;
  friend bool operator==(const UnicastSourceAndMulticastDestination&,
                         const UnicastSourceAndMulticastDestination&) = default;
};

struct MulticastRouteOutgoingInterface {
  NICID ID = 0;
  uint8_t MinTTL = 0;
};

struct MulticastRoute {
  NICID ExpectedInputInterface = 0;
  std::vector<MulticastRouteOutgoingInterface> OutgoingInterfaces;
};

struct MulticastPacketContext {
  UnicastSourceAndMulticastDestination SourceAndDestination;
  NICID InputInterface = 0;
};

// Receives multicast forwarding events (given to EnableMulticastForwardingForProtocol).
class MulticastForwardingEventDispatcher {
 public:
  virtual ~MulticastForwardingEventDispatcher() = default;
  virtual void OnMissingRoute(const MulticastPacketContext& ctx) = 0;
  virtual void OnUnexpectedInputInterface(const MulticastPacketContext& ctx, NICID expected) = 0;
};

// Capability bits of a link.
using LinkEndpointCapabilities = uint32_t;
inline constexpr LinkEndpointCapabilities TXChecksumOffloadCapability = 1u << 1;
// Every received packet's checksums count as checked. A link without it may mark a packet it
// delivers (PacketBuffer::RXChecksumValidated) when the frame itself vouched for them.
inline constexpr LinkEndpointCapabilities RXChecksumOffloadCapability = 1u << 2;
inline constexpr LinkEndpointCapabilities ResolutionRequiredCapability = 1u << 3;
inline constexpr LinkEndpointCapabilities SaveRestoreCapability = 1u << 4;
inline constexpr LinkEndpointCapabilities DisconnectOkCapability = 1u << 5;
inline constexpr LinkEndpointCapabilities LoopbackCapability = 1u << 6;

enum class PrimaryEndpointBehavior : int {
  CanBePrimaryEndpoint = 0,
  FirstPrimaryEndpoint = 1,
  NeverPrimaryEndpoint = 2,
};
enum class AddressAssignmentState : int { Disabled = 1, Tentative = 2, Assigned = 3 };
enum class AddressRemovalReason : int {
  ManualAction = 1,
  InterfaceRemoved = 2,
  DADFailed = 3,
  Invalidated = 4,
};
enum class AddressKind : int {
  PermanentTentative = 0,
  Permanent = 1,
  PermanentExpired = 2,
  Temporary = 3
};
enum class AddressConfigType : int { StaticAddressConfig = 0, SLAACAddressConfig = 1 };
enum class ParseResult : int {
  ParseSucceeded = 0,
  ParseUnknownTransport = 1,
  ParseTransportError = 2
};
enum class TransportPacketDisposition : int {
  TransportPacketDelivered = 0,
  TransportProtocolUnreachable = 1,
  TransportPortUnreachable = 2,
};
enum class UnknownDestinationPacketDisposition : int {
  UnknownDestinationMalformed = 0,
  UnknownDestinationUnreachable = 1,
  UnknownDestinationHandled = 2,
};

// What an ICMP error about a sent packet says, as the transport layer sees it.
enum class TransportErrorKind : int {
  PacketTooBigErrorKind = 0,
  HostUnreachableErrorKind = 1,
  PortUnreachableErrorKind = 2,
  NetworkUnreachableErrorKind = 3,
  ProtocolUnreachableErrorKind = 4,
  SourceRouteFailedErrorKind = 5,
  SourceHostIsolatedErrorKind = 6,
  HostUnknownErrorKind = 7,
};

// An ICMP error, made by the IP layer, about a packet that this host sent.
class TransportError {
 public:
  virtual ~TransportError() = default;
  virtual uint8_t Code() const = 0;
  // Extra value: the MTU for a packet-too-big error.
  virtual uint32_t Info() const = 0;
  virtual TransportErrorKind Kind() const = 0;
  virtual SockErrOrigin Origin() const = 0;
  virtual uint8_t Type() const = 0;
};

// A kind of error without fields of its own: a fixed code and meaning over a common part `Base`
// (held as the member `base`) that gives the origin, the type and the extra value.
template <class Base, uint8_t kCode, TransportErrorKind kKind>
class TransportErrorKindOf final : public TransportError {
 public:
  uint8_t Code() const override { return kCode; }
  uint32_t Info() const override { return base.Info(); }
  TransportErrorKind Kind() const override { return kKind; }
  SockErrOrigin Origin() const override { return base.Origin(); }
  uint8_t Type() const override { return base.Type(); }

  Base base;
};

// Text forms; a value outside the table is a fatal fault.
std::string_view String(PrimaryEndpointBehavior v);
std::string_view String(AddressAssignmentState v);
std::string_view String(AddressRemovalReason v);
// True for PermanentTentative and Permanent.
bool IsPermanent(AddressKind k);

struct AddressLifetimes {
  bool Deprecated = false;
  MonotonicTime PreferredUntil;
  MonotonicTime ValidUntil;
  friend bool operator==(const AddressLifetimes&, const AddressLifetimes&) = default;
};

class AddressDispatcher {
 public:
  virtual ~AddressDispatcher() = default;
  virtual void OnChanged(AddressLifetimes lifetimes, AddressAssignmentState state) = 0;
  virtual void OnRemoved(AddressRemovalReason reason) = 0;
};

struct AddressProperties {
  PrimaryEndpointBehavior PEB = PrimaryEndpointBehavior::CanBePrimaryEndpoint;
  AddressConfigType ConfigType = AddressConfigType::StaticAddressConfig;
  AddressLifetimes Lifetimes;  // ValidUntil/PreferredUntil zero mean "forever"
  bool Temporary = false;
  std::shared_ptr<AddressDispatcher> Disp;
};

// What routes and the NIC hold of a local address.
class AssignableAddressEndpoint {
 public:
  virtual ~AssignableAddressEndpoint() = default;
  virtual AddressWithPrefix GetAddressWithPrefix() const = 0;
  virtual tcpip::Subnet Subnet() const = 0;
  virtual bool IsAssigned(bool allow_expired) const = 0;
  // False when the entry was already released; the caller must not use it then.
  virtual bool IncRef() = 0;
  virtual void DecRef() = 0;
};

// One address entry of an endpoint's address table.
class AddressEndpoint : public AssignableAddressEndpoint {
 public:
  virtual AddressKind GetKind() const = 0;
  virtual void SetKind(AddressKind k) = 0;
  virtual AddressConfigType ConfigType() const = 0;
  virtual bool Deprecated() const = 0;
  virtual void SetDeprecated(bool d) = 0;
  virtual AddressLifetimes Lifetimes() const = 0;
  virtual void SetLifetimes(AddressLifetimes l) = 0;
  virtual bool Temporary() const = 0;
  virtual void RegisterDispatcher(std::shared_ptr<AddressDispatcher> d) = 0;
};

using AddressEndpointRef = std::shared_ptr<AddressEndpoint>;

// The address operations of an IP endpoint. Acquire* results carry one logical reference that
// the caller drops with `DecRef`.
class AddressableEndpoint {
 public:
  virtual ~AddressableEndpoint() = default;
  virtual ErrorOr<AddressEndpointRef> AddAndAcquirePermanentAddress(AddressWithPrefix addr,
                                                                    AddressProperties props) = 0;
  virtual Error RemovePermanentAddress(const Address& addr) = 0;
  virtual Error SetLifetimes(const Address& addr, AddressLifetimes l) = 0;
  virtual AddressWithPrefix MainAddress() = 0;
  virtual AddressEndpointRef AcquireAssignedAddress(const Address& local, bool allow_temp,
                                                    PrimaryEndpointBehavior peb) = 0;
  virtual AddressEndpointRef AcquireOutgoingPrimaryAddress(const Address& remote,
                                                           bool allow_expired) = 0;
  virtual std::vector<AddressWithPrefix> PrimaryAddresses() = 0;
  virtual std::vector<AddressWithPrefix> PermanentAddresses() = 0;
  // Whether AcquireAssignedAddress(local, allow_temp, ...) would give an entry. Tables override
  // it to answer without making (and at once dropping) a temporary entry.
  virtual bool WouldAcquireAssignedAddress(const Address& local, bool allow_temp) {
    auto e =
        AcquireAssignedAddress(local, allow_temp, PrimaryEndpointBehavior::CanBePrimaryEndpoint);
    if (!e) return false;
    e->DecRef();
    return true;
  }
};

class NetworkDispatcher;
class TransportDispatcher;
class NetworkInterface;

// What a link's WritePackets did. Both halves mean something: a link may take some packets and
// then fail on the next one.
struct [[nodiscard]] WritePacketsResult {
  // How many packets, from the front of the list, the link took.
  int Written = 0;
  // Why it took no more: none when it took them all.
  Error Err;
};

// The link under a NIC.
class LinkEndpoint {
 public:
  virtual ~LinkEndpoint() = default;
  virtual uint32_t MTU() const = 0;
  virtual uint16_t MaxHeaderLength() const = 0;
  virtual tcpip::LinkAddress LinkAddress() const = 0;
  virtual LinkEndpointCapabilities Capabilities() const = 0;
  // From now on received frames go to `d`; nullptr detaches. Returns only after a delivery in
  // progress to the previous dispatcher has returned (the NIC may be destroyed right after).
  virtual void Attach(NetworkDispatcher* d) = 0;
  virtual bool IsAttached() const = 0;
  virtual void Wait() = 0;
  virtual uint16_t ARPHardwareType() const = 0;
  virtual void AddHeader(PacketBuffer* pkt) = 0;
  // Moves the link header from the front of the payload into the link header slot.
  virtual bool ParseHeader(PacketBuffer* pkt) = 0;
  // Sends the packets in order; returns how many left and why the next did not. Does not take
  // over the references; the list is the caller's.
  virtual WritePacketsResult WritePackets(std::vector<PacketBuffer*>& pkts) = 0;
};

// Who cuts a TCP packet that carries a segmentation-offload request into segments.
enum class SupportedGSO : int {
  GSONotSupported = 0,
  // The link's peer: the link describes the request to it (a virtio-net header) and hands it
  // packets of up to GSOMaxSize bytes.
  HostGSOSupported = 1,
  // The stack itself, which then writes the segments as one batch.
  PellitonGSOSupported = 2,
};

// Offered by a link that takes segmentation-offload packets; the stack asks a link for it at run
// time and works without it. Both answers are fixed for the link's life.
class GSOEndpoint {
 public:
  virtual ~GSOEndpoint() = default;
  // The largest segmentation-offload packet, in bytes (network header on).
  virtual uint32_t GSOMaxSize() const = 0;
  virtual stack::SupportedGSO SupportedGSO() const = 0;
};

// A NIC's outgoing queue: every packet the NIC sends goes through it.
class QueueingDiscipline {
 public:
  virtual ~QueueingDiscipline() = default;
  // Takes the packet for sending; does not take over the caller's reference.
  virtual Error WritePacket(PacketBuffer* pkt) = 0;
  // Stops the queue (the NIC is being removed).
  virtual void Close() = 0;
};

// Implemented by the NIC, called by the link.
class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  virtual void DeliverNetworkPacket(NetworkProtocolNumber proto, PacketBuffer* pkt) = 0;
  virtual void DeliverLinkPacket(NetworkProtocolNumber proto, PacketBuffer* pkt) = 0;
};

// Marker of a network endpoint's statistics record; each protocol derives its own.
class NetworkEndpointStats {
 public:
  virtual ~NetworkEndpointStats() = default;
  virtual bool IsNetworkEndpointStats() const { return true; }
};

class NetworkEndpoint {
 public:
  virtual ~NetworkEndpoint() = default;
  virtual Error Enable() = 0;
  virtual bool Enabled() const = 0;
  virtual void Disable() = 0;
  virtual void Close() = 0;
  virtual uint8_t DefaultTTL() const = 0;
  virtual uint32_t MTU() const = 0;
  virtual uint16_t MaxHeaderLength() const = 0;
  virtual tcpip::NetworkProtocolNumber NetworkProtocolNumber() const = 0;
  // A received packet for this protocol on this NIC.
  virtual void HandlePacket(PacketBuffer* pkt) = 0;
  // The endpoint's address table, or nullptr for protocols without addresses (ARP).
  virtual AddressableEndpoint* Addressable() { return nullptr; }
  // Writes the network header for the route and parameters in front of the packet's transport
  // header, then sends it through the NIC.
  virtual Error WritePacket(Route* r, const NetworkHeaderParams& params, PacketBuffer* pkt) = 0;
  // Sends a packet whose network header the caller already wrote (raw sockets); the endpoint
  // checks and completes it as its protocol requires.
  virtual Error WriteHeaderIncludedPacket(Route* r, PacketBuffer* pkt) = 0;
  // The endpoint's statistics record; lives as long as the endpoint.
  virtual NetworkEndpointStats* Stats() = 0;
};

// Optional extension of a network protocol (IPv4, IPv6), asked for at run time.
class MulticastForwardingNetworkProtocol {
 public:
  virtual ~MulticastForwardingNetworkProtocol() = default;
  virtual Error AddMulticastRoute(const UnicastSourceAndMulticastDestination& key,
                                  const MulticastRoute& route) = 0;
  virtual Error RemoveMulticastRoute(const UnicastSourceAndMulticastDestination& key) = 0;
  virtual ErrorOr<MonotonicTime> MulticastRouteLastUsedTime(
      const UnicastSourceAndMulticastDestination& key) = 0;
  // Returns whether it was already enabled; ErrInvalidOptionValue for an empty dispatcher.
  virtual ErrorOr<bool> EnableMulticastForwarding(
      std::shared_ptr<MulticastForwardingEventDispatcher> disp) = 0;
  virtual void DisableMulticastForwarding() = 0;
};

// Optional extensions of a network endpoint, asked for at run time (dynamic_cast).
// An endpoint class derives from NetworkEndpoint and from those it offers.
class ForwardingNetworkEndpoint {
 public:
  virtual ~ForwardingNetworkEndpoint() = default;
  virtual bool Forwarding() const = 0;
  // Returns the previous setting.
  virtual bool SetForwarding(bool v) = 0;
};

class MulticastForwardingNetworkEndpoint : public ForwardingNetworkEndpoint {
 public:
  virtual bool MulticastForwarding() const = 0;
  // Returns the previous setting.
  virtual bool SetMulticastForwarding(bool v) = 0;
};

// A network endpoint whose packets may wait for link resolution (IPv4, IPv6): told of each
// packet dropped because the resolution failed.
class LinkResolvableNetworkEndpoint {
 public:
  virtual ~LinkResolvableNetworkEndpoint() = default;
  virtual void HandleLinkResolutionFailure(PacketBuffer* pkt) = 0;
};

// IPv6's neighbour discovery: a neighbour that stopped saying it is a router leaves the default
// router list (RFC 4861 section 7.2.5).
class NDPEndpoint {
 public:
  virtual ~NDPEndpoint() = default;
  virtual void InvalidateDefaultRouter(const Address& rtr) = 0;
};

class GroupAddressableEndpoint {
 public:
  virtual ~GroupAddressableEndpoint() = default;
  virtual bool IsInGroup(const Address& group) = 0;
  virtual Error JoinGroup(const Address& group) = 0;
  virtual Error LeaveGroup(const Address& group) = 0;
};

class NetworkProtocol {
 public:
  virtual ~NetworkProtocol() = default;
  virtual tcpip::NetworkProtocolNumber Number() const = 0;
  virtual int MinimumPacketSize() const = 0;
  // One endpoint per NIC; the NIC passes itself as both arguments.
  virtual std::shared_ptr<NetworkEndpoint> NewEndpoint(NetworkInterface* nic,
                                                       TransportDispatcher* dispatcher) = 0;
  struct ParsedNetwork {
    TransportProtocolNumber proto = 0;
    bool has_transport_header = false;
    bool ok = false;
  };
  virtual ParsedNetwork Parse(PacketBuffer* pkt) = 0;
  // (source, destination) of a network header.
  virtual std::pair<Address, Address> ParseAddresses(std::span<const uint8_t> hdr) const = 0;
  // The protocol's options; an option kind the protocol does not know gives
  // ErrUnknownProtocolOption.
  virtual Error Option(GettableNetworkProtocolOption& opt) = 0;
  virtual Error SetOption(SettableNetworkProtocolOption& opt) = 0;
  virtual void Close() {}
  virtual void Wait() {}
};

// What a transport endpoint registered with the demultiplexer sees.
class TransportEndpoint {
 public:
  virtual ~TransportEndpoint() = default;
  virtual void HandlePacket(const TransportEndpointID& id, PacketBuffer* pkt) = 0;
  // An ICMP error about a packet that this endpoint sent; `pkt` is the ICMP packet.
  virtual void HandleError(const TransportError& err, PacketBuffer* pkt) = 0;
  // Taken from the stack's generator when the endpoint was made; fixed for its life.
  virtual uint64_t UniqueID() const = 0;
  virtual void Abort() {}
  virtual void Wait() {}
};

// Offered by transport protocols that process received packets on their own tasks (TCP): the
// demultiplexer hands them the chosen endpoint and the packet instead of calling the endpoint's
// HandlePacket on the receiving task. The protocol takes its own packet reference if it queues.
class QueuedTransportProtocol {
 public:
  virtual ~QueuedTransportProtocol() = default;
  virtual void QueuePacket(const std::shared_ptr<TransportEndpoint>& ep,
                           const TransportEndpointID& id, PacketBuffer* pkt) = 0;
};

// Offered by transport protocols that keep a compact record of a connection after its endpoint
// is gone (TCP's TIME-WAIT): the demultiplexer offers such a protocol each unicast packet whose
// four-tuple has no exact registration, before it tries the less specific forms (a listener on
// the same port must not see the segments of a connection that ended).
class ClosedConnectionRecords {
 public:
  virtual ~ClosedConnectionRecords() = default;
  // Whether any record exists; may be stale, read without a lock on every such packet.
  virtual bool HasClosedConnectionRecords() const = 0;
  // True when a record took the packet (answered or dropped it); false leaves it to the other
  // forms and the default handler. Runs on the delivering task; takes no endpoint lock.
  virtual bool HandleClosedConnectionPacket(const TransportEndpointID& id, PacketBuffer* pkt) = 0;
};

// A raw endpoint: gets a copy of every packet of its (network, transport) protocol pair.
class RawTransportEndpoint {
 public:
  virtual ~RawTransportEndpoint() = default;
  virtual void HandlePacket(PacketBuffer* pkt) = 0;
};

// A packet (link-level) endpoint: gets every frame of its network protocol seen on a NIC.
class PacketEndpoint {
 public:
  virtual ~PacketEndpoint() = default;
  virtual void HandlePacket(NICID nic, NetworkProtocolNumber proto, PacketBuffer* pkt) = 0;
};

// Makes packet endpoints and raw endpoints not tied to one transport protocol (given to New).
class RawFactory {
 public:
  virtual ~RawFactory() = default;
  virtual ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewPacketEndpoint(Stack* s, bool cooked,
                                                                      NetworkProtocolNumber proto,
                                                                      waiter::Queue* wq) = 0;
  virtual ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewUnassociatedEndpoint(
      Stack* s, NetworkProtocolNumber net, TransportProtocolNumber trans, waiter::Queue* wq) = 0;
};

class TransportProtocol {
 public:
  virtual ~TransportProtocol() = default;
  virtual TransportProtocolNumber Number() const = 0;
  virtual int MinimumPacketSize() const = 0;
  // Parses the transport header into the packet; false when it is invalid.
  virtual bool Parse(PacketBuffer* pkt) = 0;
  struct Ports {
    uint16_t src = 0;
    uint16_t dst = 0;
    Error err;
  };
  virtual Ports ParsePorts(std::span<const uint8_t> hdr) const = 0;
  virtual UnknownDestinationPacketDisposition HandleUnknownDestinationPacket(
      const TransportEndpointID& id, PacketBuffer* pkt) = 0;
  // A new endpoint as sockets see it; `wq` is notified of its events and outlives it.
  virtual ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewEndpoint(NetworkProtocolNumber net,
                                                                waiter::Queue* wq) = 0;
  // A raw endpoint bound to this protocol.
  virtual ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewRawEndpoint(NetworkProtocolNumber net,
                                                                   waiter::Queue* wq) = 0;
  // The protocol's options; unknown kinds give ErrUnknownProtocolOption.
  virtual Error Option(GettableTransportProtocolOption& opt) = 0;
  virtual Error SetOption(SettableTransportProtocolOption& opt) = 0;
  virtual void Close() {}
  virtual void Wait() {}
  virtual void Pause() {}
  virtual void Resume() {}
};

// Implemented by the NIC, called by network endpoints.
class TransportDispatcher {
 public:
  virtual ~TransportDispatcher() = default;
  virtual TransportPacketDisposition DeliverTransportPacket(TransportProtocolNumber proto,
                                                            PacketBuffer* pkt) = 0;
  // An ICMP error quoting a packet this host sent, addressed by that packet's own local and
  // remote addresses.
  virtual void DeliverTransportError(const Address& local, const Address& remote,
                                     NetworkProtocolNumber net, TransportProtocolNumber trans,
                                     const TransportError& err, PacketBuffer* pkt) = 0;
  // A copy for the raw endpoints of (the packet's network protocol, `trans`).
  virtual void DeliverRawPacket(TransportProtocolNumber trans, PacketBuffer* pkt) = 0;
};

// What a network endpoint sees of its NIC.
class NetworkInterface {
 public:
  virtual ~NetworkInterface() = default;
  virtual NICID ID() const = 0;
  virtual std::string Name() const = 0;
  virtual bool Enabled() const = 0;
  virtual bool IsLoopback() const = 0;
  virtual bool Promiscuous() const = 0;
  virtual bool Spoofing() const = 0;
  virtual bool CheckLocalAddress(NetworkProtocolNumber proto, const Address& addr) = 0;
  virtual uint32_t MTU() const = 0;
  virtual uint16_t MaxHeaderLength() const = 0;
  virtual tcpip::LinkAddress LinkAddress() const = 0;
  virtual LinkEndpointCapabilities Capabilities() const = 0;
  // The NIC's main address of `proto`. Errors: ErrUnknownProtocol, ErrNotSupported.
  virtual ErrorOr<AddressWithPrefix> PrimaryAddress(NetworkProtocolNumber proto) = 0;
  // Sends a packet whose network header is written, along the route: the link header is added
  // for the route's next hop and the packet goes through the NIC's queue.
  virtual Error WritePacket(Route* r, PacketBuffer* pkt) = 0;
  // What the IP layer learnt of a neighbour from a probe or solicitation carrying its link
  // address, and from an answer. ErrNotSupported when the NIC keeps no neighbour cache for
  // `proto` (its link needs no link addresses).
  virtual Error HandleNeighborProbe(NetworkProtocolNumber, const Address&,
                                    const tcpip::LinkAddress&) {
    return ErrNotSupported;
  }
  virtual Error HandleNeighborConfirmation(NetworkProtocolNumber, const Address&,
                                           const tcpip::LinkAddress&,
                                           ReachabilityConfirmationFlags) {
    return ErrNotSupported;
  }
  // Adds the link header and sends through the NIC's queue.
  virtual Error WritePacketToRemote(const tcpip::LinkAddress& remote, PacketBuffer* pkt) = 0;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_REGISTRATION_H_
