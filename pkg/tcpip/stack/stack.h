// The network stack object: registered network and transport protocols, NICs with their
// addresses, the ordered route table, the transport demultiplexer and the per-protocol default
// handlers that take packets no endpoint wants; the endpoint factories, the packet-endpoint
// registries and raw link writes; forwarding, multicast and group controls; stack-wide options
// (endpoint buffer limits, TCP's invalid-segment acknowledgement spacing), the port manager, the
// random sources and the life cycle (Close, Wait, Pause, Resume).
//
//   stack::Options o;
//   o.NetworkProtocols = {MyIPv4Factory};
//   o.TransportProtocols = {MyTCPFactory};
//   auto s = stack::Stack::New(std::move(o));
//   s->CreateNIC(1, link);                          // link: std::shared_ptr<LinkEndpoint>
//   s->SetPromiscuousMode(1, true);
//   s->SetTransportProtocolHandler(6, [](const TransportEndpointID& id, PacketBuffer* p) {...});
//   s->SetRouteTable({{subnet, {}, 1}});
//
// Contract:
// - Thread-safe. NICs are shared objects: a removed NIC stays valid for whoever still holds
//   it (routes, running receive paths), it just no longer takes packets.
// - Registered transport endpoints are held shared: an endpoint chosen for a packet just
//   before it was unregistered may still get that packet afterwards, and stays alive for it.
// - A NIC whose enable failed is left disabled (and its endpoints that were enabled are
//   disabled again), so a later enable retries.
// - `SetRouteTable` copies the caller's list.
// - The stack runs no task of its own; everything runs on the callers' tasks and timers.
// - Errors are the stack's `Error` values.
#ifndef TAMS_PKG_TCPIP_STACK_STACK_H_
#define TAMS_PKG_TCPIP_STACK_STACK_H_

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/ports/ports.h"
#include "pkg/tcpip/stack/icmp_rate_limit.h"
#include "pkg/tcpip/stack/iptables.h"
#include "pkg/tcpip/stack/nic.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/stack/route.h"
#include "pkg/tcpip/stack/tcp_state.h"
#include "pkg/tcpip/stack/transport_demuxer.h"
#include "pkg/tcpip/stats.h"

namespace pkg::tcpip::stack {

class Stack;
class NIC;

using NetworkProtocolFactory = std::function<std::shared_ptr<NetworkProtocol>(Stack*)>;
using TransportProtocolFactory = std::function<std::shared_ptr<TransportProtocol>(Stack*)>;
// A per-protocol default handler; true when it took the packet.
using TransportHandler = std::function<bool(const TransportEndpointID&, PacketBuffer*)>;

// A source of secure random bytes: fills the span and returns its size, or -1 with errno set.
using SecureRandomSource = std::function<long(std::span<uint8_t>)>;
// Maker of a stack's packet filter tables from its clock and random generator.
using TablesFactory = std::function<std::unique_ptr<stack::IPTables>(std::shared_ptr<tcpip::Clock>,
                                                                     const ports::RandomSource&)>;

struct Options {
  std::vector<NetworkProtocolFactory> NetworkProtocols;
  std::vector<TransportProtocolFactory> TransportProtocols;
  // The stack's clock; a real clock when empty.
  std::shared_ptr<tcpip::Clock> Clock;
  // The stack-wide counters: the ones given are shared, the missing ones made.
  tcpip::Stats Stats;
  // Loop packets between local addresses inside the stack.
  bool HandleLocal = false;
  // Source of endpoint numbers; a counter from 1 when empty.
  std::shared_ptr<UniqueIDGenerator> UniqueID;
  // Neighbour unreachability settings of new NICs; invalid or zero fields take their defaults.
  NUDConfigurations NUDConfigs;
  // Receiver of neighbour events; none when empty.
  std::shared_ptr<NUDDispatcher> NUDDisp;
  // Maker of raw and packet endpoints; when empty they are refused (ErrNotPermitted).
  std::shared_ptr<stack::RawFactory> RawFactory;
  bool PacketEndpointWriteSupported = false;
  // 63-bit pseudo-random values, safe for concurrent use; when empty a ChaCha20 generator seeded
  // with 8 bytes of SecureRNG, its draws serialised by a lock.
  ports::RandomSource RandomSource;
  // The packet filter tables; when empty made by TablesFactory, or the default tables when that
  // is empty too.
  std::shared_ptr<stack::IPTables> IPTables;
  stack::TablesFactory TablesFactory;
  // Secure random bytes for the stack and its protocols; the kernel's (getrandom) when empty.
  SecureRandomSource SecureRNG;
};

// The minimum spacing of the acknowledgements TCP sends for out-of-window segments.
struct TCPInvalidRateLimitOption : StackOption {
  Duration value{0};
};

struct NICStateFlags {
  bool Up = false;
  bool Running = false;
  bool Promiscuous = false;
  bool Loopback = false;
};

struct NICInfo {
  std::string Name;
  tcpip::LinkAddress LinkAddress;
  std::vector<ProtocolAddress> ProtocolAddresses;
  NICStateFlags Flags;
  uint32_t MTU = 0;
  // The NIC's own counters (shared with the NIC) and each network endpoint's statistics.
  tcpip::NICStats Stats;
  std::map<NetworkProtocolNumber, NetworkEndpointStats*> NetworkStats;
  std::shared_ptr<void> Context;
  uint16_t ARPHardwareType = 0;
  // Forwarding per protocol; protocols whose endpoint cannot forward are absent.
  std::map<NetworkProtocolNumber, bool> Forwarding;
  std::map<NetworkProtocolNumber, bool> MulticastForwarding;
};

// Port-sharing flags of a registration (the port manager's flags).
using PortFlags = ports::Flags;

class Stack final : public StackHandler {
 public:
  static std::unique_ptr<Stack> New(Options opts);
  ~Stack() override;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Protocols.
  std::shared_ptr<NetworkProtocol> NetworkProtocolInstance(NetworkProtocolNumber n) const;
  std::shared_ptr<TransportProtocol> TransportProtocolInstance(TransportProtocolNumber n) const;
  void SetTransportProtocolHandler(TransportProtocolNumber n, TransportHandler h);
  Clock* GetClock() const { return clock_.get(); }
  bool HandleLocal() const { return handle_local_; }
  uint64_t UniqueID() {
    if (unique_ids_) return unique_ids_->UniqueID();
    return unique_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  uint32_t Seed() const { return seed_; }
  // The shared generator of 63-bit values; safe for concurrent use.
  const ports::RandomSource& Rand() const { return rand_; }
  // The secure byte source of the stack and its protocols.
  const SecureRandomSource& SecureRNG() const { return secure_rng_; }
  // A copy of the stack-wide counters record; the counters themselves are shared.
  tcpip::Stats Stats() const { return stats_; }
  bool CheckNetworkProtocol(NetworkProtocolNumber n) const { return net_protos_.contains(n); }
  // The stack's table of reserved transport ports, shared by every transport protocol.
  ports::PortManager& PortManager() { return port_manager_; }
  // The ephemeral port range of the port table. SetPortRange: ErrInvalidPortRange when
  // end < start.
  std::pair<uint16_t, uint16_t> PortRange() { return port_manager_.PortRange(); }
  Error SetPortRange(uint16_t start, uint16_t end) {
    return port_manager_.SetPortRange(start, end);
  }

  // Protocol options, passed to the protocol unchanged. Error: ErrUnknownProtocol, or the
  // protocol's own.
  Error SetNetworkProtocolOption(NetworkProtocolNumber n, SettableNetworkProtocolOption& opt);
  Error NetworkProtocolOption(NetworkProtocolNumber n, GettableNetworkProtocolOption& opt);
  Error SetTransportProtocolOption(TransportProtocolNumber n, SettableTransportProtocolOption& opt);
  Error TransportProtocolOption(TransportProtocolNumber n,
                                GettableTransportProtocolOption& opt) override;

  // Stack-wide options: SendBufferSizeOption and ReceiveBufferSizeOption (Min >= 4096,
  // Default >= Min, Max >= Default), TCPInvalidRateLimitOption (>= 0). Errors:
  // ErrInvalidOptionValue (nothing changed), ErrUnknownProtocolOption for other kinds.
  Error SetOption(const StackOption& opt);
  // Fills the given record from the stored value.
  Error Option(StackOption& opt) override;
  const stack::IPTables& IPTables() const { return *iptables_; }
  stack::IPTables& IPTables() { return *iptables_; }
  // The limit on generated ICMP messages (1000/s, burst 50 by default).
  bool AllowICMPMessage() { return icmp_limiter_->Allow(); }
  double ICMPLimit() { return icmp_limiter_->Limit(); }
  void SetICMPLimit(double per_second) { icmp_limiter_->SetLimit(per_second); }
  int ICMPBurst() { return icmp_limiter_->Burst(); }
  void SetICMPBurst(int n) { icmp_limiter_->SetBurst(n); }

  // NICs. Errors: ErrDuplicateNICID, ErrUnknownNICID; an enable error of a network endpoint.
  Error CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> link);
  Error CreateNICWithOptions(NICID id, std::shared_ptr<LinkEndpoint> link, NICOptions o);
  Error RemoveNIC(NICID id);
  Error EnableNIC(NICID id);
  Error DisableNIC(NICID id);
  bool CheckNIC(NICID id) const;
  bool IsNICEnabled(NICID id) const;
  std::shared_ptr<NIC> GetNIC(NICID id) const;
  std::map<NICID, stack::NICInfo> NICInfo() const;
  Error SetPromiscuousMode(NICID id, bool on);
  // Forwarding of one protocol on one NIC; returns the previous setting. Errors:
  // ErrUnknownNICID, ErrUnknownProtocol, ErrNotSupported.
  ErrorOr<bool> SetNICForwarding(NICID id, NetworkProtocolNumber proto, bool enable);
  ErrorOr<bool> NICForwarding(NICID id, NetworkProtocolNumber proto) const;
  // Sets forwarding on every NIC and the default for NICs made later. A failure on the first NIC
  // changes nothing; a failure after NICs were changed is a fatal fault.
  Error SetForwardingDefaultAndAllNICs(NetworkProtocolNumber proto, bool enable);
  ErrorOr<bool> SetNICMulticastForwarding(NICID id, NetworkProtocolNumber proto, bool enable);
  ErrorOr<bool> NICMulticastForwarding(NICID id, NetworkProtocolNumber proto) const;
  // Multicast routes of a protocol offering MulticastForwardingNetworkProtocol. Errors:
  // ErrUnknownProtocol, ErrNotSupported, or the protocol's own.
  Error AddMulticastRoute(NetworkProtocolNumber proto,
                          const UnicastSourceAndMulticastDestination& key,
                          const MulticastRoute& route);
  Error RemoveMulticastRoute(NetworkProtocolNumber proto,
                             const UnicastSourceAndMulticastDestination& key);
  ErrorOr<MonotonicTime> MulticastRouteLastUsedTime(
      NetworkProtocolNumber proto, const UnicastSourceAndMulticastDestination& key);
  ErrorOr<bool> EnableMulticastForwardingForProtocol(
      NetworkProtocolNumber proto, std::shared_ptr<MulticastForwardingEventDispatcher> disp);
  Error DisableMulticastForwardingForProtocol(NetworkProtocolNumber proto);
  // Multicast group membership of a NIC. Errors: ErrUnknownNICID, ErrNotSupported.
  Error JoinGroup(NetworkProtocolNumber proto, NICID id, const Address& group);
  Error LeaveGroup(NetworkProtocolNumber proto, NICID id, const Address& group);
  ErrorOr<bool> IsInGroup(NICID id, const Address& group) const;
  // Receive offload interval of a NIC (0: off). Error: ErrUnknownNICID.
  ErrorOr<Duration> GROTimeout(NICID id) const;
  Error SetGROTimeout(NICID id, Duration d);
  Error SetSpoofing(NICID id, bool on);
  // The NIC exists (enabled or not).
  bool HasNIC(NICID id) const;
  // The NIC's name; empty when there is no such NIC.
  std::string FindNICNameFromID(NICID id) const;
  // The link endpoint of the first NIC named `name`, or nullptr.
  std::shared_ptr<LinkEndpoint> GetLinkEndpointByName(const std::string& name) const;
  // The NIC's endpoint of `proto`; an empty endpoint and no error when it has none.
  ErrorOr<std::shared_ptr<NetworkEndpoint>> GetNetworkEndpoint(NICID id,
                                                               NetworkProtocolNumber proto) const;

  // Neighbours. Errors: ErrUnknownNICID; ErrNotSupported when the NIC keeps no neighbour cache
  // for the protocol; ErrBadAddress from RemoveNeighbor for an address without an entry.
  ErrorOr<std::vector<NeighborEntry>> Neighbors(NICID id, NetworkProtocolNumber proto);
  Error AddStaticNeighbor(NICID id, NetworkProtocolNumber proto, const Address& addr,
                          const tcpip::LinkAddress& link);
  Error RemoveNeighbor(NICID id, NetworkProtocolNumber proto, const Address& addr);
  Error ClearNeighbors(NICID id, NetworkProtocolNumber proto);
  // ErrWouldBlock while the resolution runs; `cb` gets the result then.
  Error GetLinkAddress(NICID id, const Address& addr, const Address& local,
                       NetworkProtocolNumber proto, LinkResolutionCallback cb);
  ErrorOr<NUDConfigurations> GetNUDConfigurations(NICID id, NetworkProtocolNumber proto);
  Error SetNUDConfigurations(NICID id, NetworkProtocolNumber proto, NUDConfigurations c);

  // Addresses. Errors: ErrUnknownNICID, ErrUnknownProtocol, ErrNotSupported, ErrDuplicateAddress,
  // ErrBadLocalAddress.
  Error AddProtocolAddress(NICID id, ProtocolAddress addr, AddressProperties props = {});
  Error RemoveAddress(NICID id, const Address& addr);
  Error SetAddressLifetimes(NICID id, const Address& addr, AddressLifetimes l);
  // A duplicate address check of `addr` by the NIC's detector for `proto` (ErrNotSupported when
  // it has none); the handler is called as the disposition says.
  ErrorOr<DADCheckAddressDisposition> CheckDuplicateAddress(NICID id, NetworkProtocolNumber proto,
                                                            const Address& addr,
                                                            DADCompletionHandler h);
  std::map<NICID, std::vector<ProtocolAddress>> AllAddresses() const;
  ErrorOr<AddressWithPrefix> GetMainNICAddress(NICID id, NetworkProtocolNumber proto) const;
  // The NIC that holds `addr` (0 when none); `id` non-zero restricts the search to that NIC.
  NICID CheckLocalAddress(NICID id, NetworkProtocolNumber proto, const Address& addr) const;

  // Routes: an ordered, first-match table.
  void SetRouteTable(std::vector<tcpip::Route> table);
  std::vector<tcpip::Route> GetRouteTable() const;
  void AddRoute(tcpip::Route r);
  void RemoveRoutes(const std::function<bool(const tcpip::Route&)>& pred);
  // Errors: ErrBadLocalAddress, ErrHostUnreachable, ErrNetworkUnreachable.
  ErrorOr<std::shared_ptr<Route>> FindRoute(NICID id, const Address& local, const Address& remote,
                                            NetworkProtocolNumber proto, bool multicast_loop);
  // FindRoute (without multicast loop) through a small cache per NIC, local and remote address:
  // every connection to one destination takes the same route, so a host's connections share
  // one (the route's contract allows any number of holders). Only a `local` address that is
  // given is cached. A hit is checked as every write checks its route (the NIC enabled, the
  // address still there); any change through this class (NICs, addresses, routes, forwarding,
  // promiscuous mode, spoofing) empties the cache.
  ErrorOr<std::shared_ptr<Route>> FindRouteCached(NICID id, const Address& local,
                                                  const Address& remote,
                                                  NetworkProtocolNumber proto);
  // A route from the NIC's primary address to `remote`, or null.
  std::shared_ptr<Route> NewRouteForMulticast(NICID id, const Address& remote,
                                              NetworkProtocolNumber proto);
  // `addr` is assigned on the NIC (any NIC for 0) and is the broadcast address of its own subnet.
  bool IsSubnetBroadcast(NICID id, NetworkProtocolNumber proto, const Address& addr);
  // The NIC forwards `proto` (false when its endpoint cannot forward).
  bool isNICForwarding(NIC* nic, NetworkProtocolNumber proto) const;

  // Transport endpoints. A NIC of 0 binds to every NIC. Errors: ErrUnknownProtocol,
  // ErrPortInUse.
  Error RegisterTransportEndpoint(const std::vector<NetworkProtocolNumber>& net_protos,
                                  TransportProtocolNumber proto, const TransportEndpointID& id,
                                  std::shared_ptr<TransportEndpoint> ep, PortFlags flags,
                                  NICID bind_nic);
  // Whether RegisterTransportEndpoint would succeed; registers nothing.
  Error CheckRegisterTransportEndpoint(const std::vector<NetworkProtocolNumber>& net_protos,
                                       TransportProtocolNumber proto, const TransportEndpointID& id,
                                       PortFlags flags, NICID bind_nic);
  // The same arguments as the registration.
  void UnregisterTransportEndpoint(const std::vector<NetworkProtocolNumber>& net_protos,
                                   TransportProtocolNumber proto, const TransportEndpointID& id,
                                   const std::shared_ptr<TransportEndpoint>& ep, PortFlags flags,
                                   NICID bind_nic);
  std::shared_ptr<TransportEndpoint> FindTransportEndpoint(NetworkProtocolNumber net_proto,
                                                           TransportProtocolNumber proto,
                                                           const TransportEndpointID& id,
                                                           NICID nic);
  // Raw endpoints get a clone of every packet of their pair. Error: ErrNotSupported.
  Error RegisterRawTransportEndpoint(NetworkProtocolNumber net, TransportProtocolNumber trans,
                                     std::shared_ptr<RawTransportEndpoint> ep);
  void UnregisterRawTransportEndpoint(NetworkProtocolNumber net, TransportProtocolNumber trans,
                                      const std::shared_ptr<RawTransportEndpoint>& ep);
  // Every registered transport endpoint of every protocol pair.
  std::vector<std::shared_ptr<TransportEndpoint>> RegisteredEndpoints();

  // Endpoint creation. Errors: ErrUnknownProtocol; ErrNotPermitted without a raw factory.
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewEndpoint(TransportProtocolNumber trans,
                                                        NetworkProtocolNumber net,
                                                        waiter::Queue* wq);
  // `associated`: bound to the transport protocol (its NewRawEndpoint), else the raw factory's
  // unassociated endpoint. A refusal is logged at most once a minute.
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewRawEndpoint(TransportProtocolNumber trans,
                                                           NetworkProtocolNumber net,
                                                           waiter::Queue* wq, bool associated);
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewPacketEndpoint(bool cooked,
                                                              NetworkProtocolNumber net,
                                                              waiter::Queue* wq);

  // Endpoints that are closing: unregistered, but still waited for by Wait.
  void StartTransportEndpointCleanup(const std::vector<NetworkProtocolNumber>& net_protos,
                                     TransportProtocolNumber proto, const TransportEndpointID& id,
                                     const std::shared_ptr<TransportEndpoint>& ep, PortFlags flags,
                                     NICID bind_nic);
  void CompleteTransportEndpointCleanup(const TransportEndpoint* ep);
  std::vector<std::shared_ptr<TransportEndpoint>> CleanupEndpoints() const;
  void RestoreCleanupEndpoints(const std::vector<std::shared_ptr<TransportEndpoint>>& eps);

  // Packet endpoints on one NIC, or on every NIC with id 0. Error: ErrUnknownNICID.
  Error RegisterPacketEndpoint(NICID id, NetworkProtocolNumber proto,
                               std::shared_ptr<PacketEndpoint> ep);
  void UnregisterPacketEndpoint(NICID id, NetworkProtocolNumber proto,
                                const std::shared_ptr<PacketEndpoint>& ep);
  // Sends `payload` with a link header for `remote` added by the link. Error: ErrUnknownDevice.
  Error WritePacketToRemote(NICID id, const tcpip::LinkAddress& remote, NetworkProtocolNumber proto,
                            buffer::Buffer payload);
  // Sends a frame whose link header is at the front of `payload`. Errors: ErrUnknownNICID,
  // ErrMalformedHeader.
  Error WriteRawPacket(NICID id, NetworkProtocolNumber proto, buffer::Buffer payload);
  bool PacketEndpointWriteSupported() const { return packet_endpoint_write_supported_; }

  // The TCP probe (tcp_state.h): stored for endpoints made from now on; Remove stores none.
  // GetTCPProbe gives the stored probe, or null when none (or an empty function) is stored.
  void AddTCPProbe(TCPProbeFunc probe) TAMS_LOCKS_EXCLUDED(tcp_probe_mu_);
  void RemoveTCPProbe() TAMS_LOCKS_EXCLUDED(tcp_probe_mu_);
  std::shared_ptr<const TCPProbeFunc> GetTCPProbe() const TAMS_LOCKS_EXCLUDED(tcp_probe_mu_);

  // Sets the packet's transport protocol number and parses its transport header.
  ParseResult ParsePacketBufferTransport(TransportProtocolNumber proto, PacketBuffer* pkt);

  // Transport protocol numbers that arrived without a registered protocol.
  std::vector<TransportProtocolNumber> UnknownTransportProtocolsSeen() const;

  // Aborts every registered transport endpoint, then closes the transport and network
  // protocols. Nothing is removed.
  void Close();
  // Waits for the registered and closing endpoints and the protocols, then removes every NIC and
  // waits for its link.
  void Wait();
  void Destroy() {
    Close();
    Wait();
  }
  void Pause();
  // Re-attaches the restored endpoints, then resumes the transport protocols.
  void Resume();
  void RegisterRestoredEndpoint(std::shared_ptr<ResumableEndpoint> ep);

 private:
  friend class NIC;
  Stack() = default;
  void NoteUnknownTransport(TransportProtocolNumber proto);

  AddressEndpointRef getAddressEP(NIC* nic, const Address& local, const Address& remote,
                                  NetworkProtocolNumber proto) const;
  std::shared_ptr<Route> findLocalRouteRLocked(NICID id, const Address& local,
                                               const Address& remote, NetworkProtocolNumber proto)
      TAMS_REQUIRES_SHARED(mu_);
  std::shared_ptr<Route> findLocalRouteFromNICRLocked(const std::shared_ptr<NIC>& local_nic,
                                                      const Address& local, const Address& remote,
                                                      NetworkProtocolNumber proto)
      TAMS_REQUIRES_SHARED(mu_);

  std::shared_ptr<Clock> clock_;
  bool handle_local_ = false;
  NUDConfigurations nud_configs_;
  std::shared_ptr<NUDDispatcher> nud_disp_;
  uint32_t seed_ = 0;
  std::atomic<uint64_t> unique_id_{0};
  std::shared_ptr<UniqueIDGenerator> unique_ids_;
  std::shared_ptr<stack::RawFactory> raw_factory_;
  bool packet_endpoint_write_supported_ = false;
  ports::RandomSource rand_;
  SecureRandomSource secure_rng_;
  tcpip::Stats stats_;
  ports::PortManager port_manager_;
  std::shared_ptr<stack::IPTables> iptables_;
  std::unique_ptr<ICMPRateLimiter> icmp_limiter_;
  // Written only in New.
  std::map<NetworkProtocolNumber, std::shared_ptr<NetworkProtocol>> net_protos_;
  // The map is written only in New; each entry's handler is replaced under its own lock.
  struct TransportState {
    std::shared_ptr<TransportProtocol> proto;
    mutable sync::RWMutex handler_mu;
    std::shared_ptr<const TransportHandler> default_handler TAMS_GUARDED_BY(handler_mu);
  };
  std::map<TransportProtocolNumber, TransportState> trans_protos_;

  mutable sync::RWMutex mu_;
  std::map<NICID, std::shared_ptr<NIC>> nics_ TAMS_GUARDED_BY(mu_);
  std::vector<NetworkProtocolNumber> default_forwarding_ TAMS_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<ResumableEndpoint>> resumable_ TAMS_GUARDED_BY(mu_);
  SendBufferSizeOption send_buffer_size_ TAMS_GUARDED_BY(mu_);
  ReceiveBufferSizeOption receive_buffer_size_ TAMS_GUARDED_BY(mu_);
  Duration tcp_invalid_rate_limit_ TAMS_GUARDED_BY(mu_){0};
  mutable sync::Mutex cleanup_mu_;
  std::vector<std::shared_ptr<TransportEndpoint>> cleanup_endpoints_ TAMS_GUARDED_BY(cleanup_mu_);
  mutable sync::RWMutex route_mu_;
  std::vector<tcpip::Route> route_table_ TAMS_GUARDED_BY(route_mu_);
  // FindRouteCached's entries, one per slot (the slot from a hash of the key). An entry counts
  // only while its generation is the current one; invalidateRouteCache empties all of them and
  // moves the generation on. Its lock is taken with no other lock of the stack held, and held
  // over nothing but the slots.
  struct CachedRoute {
    uint64_t generation = 0;
    NICID nic = 0;
    NetworkProtocolNumber proto = 0;
    Address local, remote;
    std::shared_ptr<Route> route;
  };
  static constexpr size_t kRouteCacheSlots = 64;
  void invalidateRouteCache() TAMS_LOCKS_EXCLUDED(route_cache_mu_);
  mutable sync::Mutex route_cache_mu_;
  std::array<CachedRoute, kRouteCacheSlots> route_cache_ TAMS_GUARDED_BY(route_cache_mu_);
  std::atomic<uint64_t> route_generation_{1};
  // Made in New, constant after.
  std::unique_ptr<TransportDemuxer> demux_;
  // Replaced and read as a whole under its own lock, which guards nothing else.
  mutable sync::Mutex tcp_probe_mu_;
  std::shared_ptr<const TCPProbeFunc> tcp_probe_ TAMS_GUARDED_BY(tcp_probe_mu_);
  mutable sync::Mutex unknown_mu_;
  std::vector<TransportProtocolNumber> unknown_l4_ TAMS_GUARDED_BY(unknown_mu_);
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_STACK_H_
