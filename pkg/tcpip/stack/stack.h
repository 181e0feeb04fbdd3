// The network stack object: registered network and transport protocols, NICs with their
// addresses, the ordered route table, the transport demultiplexer and the per-protocol default
// handlers that take packets no endpoint wants.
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
// - Errors are the stack's `Error` values.
#ifndef TAMS_PKG_TCPIP_STACK_STACK_H_
#define TAMS_PKG_TCPIP_STACK_STACK_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/ports/ports.h"
#include "pkg/tcpip/stack/icmp_rate_limit.h"
#include "pkg/tcpip/stack/iptables.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/stack/transport_demuxer.h"

namespace pkg::tcpip::stack {

class Stack;
class NIC;

using NetworkProtocolFactory = std::function<std::shared_ptr<NetworkProtocol>(Stack*)>;
using TransportProtocolFactory = std::function<std::shared_ptr<TransportProtocol>(Stack*)>;
// A per-protocol default handler; true when it took the packet.
using TransportHandler = std::function<bool(const TransportEndpointID&, PacketBuffer*)>;

struct Options {
  std::vector<NetworkProtocolFactory> NetworkProtocols;
  std::vector<TransportProtocolFactory> TransportProtocols;
  // The stack's clock; a real clock when empty.
  std::shared_ptr<tcpip::Clock> Clock;
  // Loop packets between local addresses inside the stack.
  bool HandleLocal = false;
};

struct NICOptions {
  std::string Name;
  // Create the NIC disabled.
  bool Disabled = false;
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
  uint16_t ARPHardwareType = 0;
};

// Port-sharing flags of a registration (the port manager's flags).
using PortFlags = ports::Flags;

// A selected path for sending: the NIC, the local address entry (one reference held) and the
// remote address. `Release` drops the reference; the destructor releases too.
class Route {
 public:
  Route(std::shared_ptr<NIC> nic, AddressEndpointRef local, Address remote, Address next_hop,
        NetworkProtocolNumber proto);
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  const std::shared_ptr<NIC>& OutgoingNIC() const { return nic_; }
  tcpip::NICID NICID() const;
  Address LocalAddress() const;
  const Address& RemoteAddress() const { return remote_; }
  const Address& NextHop() const { return next_hop_; }
  NetworkProtocolNumber NetProto() const { return proto_; }
  void Release();

 private:
  std::shared_ptr<NIC> nic_;
  AddressEndpointRef local_;
  Address remote_;
  Address next_hop_;
  NetworkProtocolNumber proto_;
  std::atomic<bool> released_{false};
};

// One interface: a link endpoint below, one network endpoint per registered protocol above.
class NIC final : public NetworkInterface,
                  public NetworkDispatcher,
                  public TransportDispatcher,
                  public std::enable_shared_from_this<NIC> {
 public:
  NIC(Stack* s, tcpip::NICID id, std::string name, std::shared_ptr<LinkEndpoint> link);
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
  std::pair<AddressWithPrefix, Error> PrimaryAddress(NetworkProtocolNumber proto) override;
  // Sends through the route: sets the egress route, adds the link header, writes.
  Error WritePacket(Route* r, PacketBuffer* pkt) override;
  Error WritePacketToRemote(const tcpip::LinkAddress& remote, PacketBuffer* pkt) override;

  // NetworkDispatcher: the receive path.
  void DeliverNetworkPacket(NetworkProtocolNumber proto, PacketBuffer* pkt) override;
  void DeliverLinkPacket(NetworkProtocolNumber, PacketBuffer*) override {}

  // TransportDispatcher.
  TransportPacketDisposition DeliverTransportPacket(TransportProtocolNumber proto,
                                                    PacketBuffer* pkt) override;
  void DeliverTransportError(const Address& local, const Address& remote, NetworkProtocolNumber net,
                             TransportProtocolNumber trans, const TransportError& err,
                             PacketBuffer* pkt) override;
  void DeliverRawPacket(TransportProtocolNumber trans, PacketBuffer* pkt) override;

  std::shared_ptr<NetworkEndpoint> GetNetworkEndpoint(NetworkProtocolNumber proto) const;
  const std::shared_ptr<LinkEndpoint>& Link() const { return link_; }
  // Network protocol numbers that arrived without an endpoint.
  std::vector<NetworkProtocolNumber> UnknownNetworkProtocolsSeen() const;

 private:
  friend class Stack;
  void CreateEndpoints();
  Error Enable();
  void Disable();
  void Remove();
  Error WriteOut(PacketBuffer* pkt);
  // The address table of `proto` on this NIC, or nullptr.
  AddressableEndpoint* Addressable(NetworkProtocolNumber proto) const;

  Stack* const stack_;
  const tcpip::NICID id_;
  const std::string name_;
  const std::shared_ptr<LinkEndpoint> link_;
  LinkEndpointCapabilities caps_ = 0;
  // Written only during creation.
  std::map<NetworkProtocolNumber, std::shared_ptr<NetworkEndpoint>> endpoints_;
  sync::Mutex enable_mu_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> promiscuous_{false};
  std::atomic<bool> spoofing_{false};
  mutable sync::Mutex unknown_mu_;
  std::vector<NetworkProtocolNumber> unknown_l3_;
};

class Stack {
 public:
  static std::unique_ptr<Stack> New(Options opts);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Protocols.
  std::shared_ptr<NetworkProtocol> NetworkProtocolInstance(NetworkProtocolNumber n) const;
  std::shared_ptr<TransportProtocol> TransportProtocolInstance(TransportProtocolNumber n) const;
  void SetTransportProtocolHandler(TransportProtocolNumber n, TransportHandler h);
  Clock* GetClock() const { return clock_.get(); }
  bool HandleLocal() const { return handle_local_; }
  uint64_t UniqueID() { return unique_id_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Seed() const { return seed_; }
  // The stack's table of reserved transport ports, shared by every transport protocol.
  ports::PortManager& PortManager() { return port_manager_; }
  const stack::IPTables& IPTables() const { return iptables_; }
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
  Error SetSpoofing(NICID id, bool on);

  // Addresses. Errors: ErrUnknownNICID, ErrUnknownProtocol, ErrNotSupported, ErrDuplicateAddress,
  // ErrBadLocalAddress.
  Error AddProtocolAddress(NICID id, ProtocolAddress addr, AddressProperties props = {});
  Error RemoveAddress(NICID id, const Address& addr);
  std::map<NICID, std::vector<ProtocolAddress>> AllAddresses() const;
  std::pair<AddressWithPrefix, Error> GetMainNICAddress(NICID id,
                                                        NetworkProtocolNumber proto) const;
  // The NIC that holds `addr` (0 when none); `id` non-zero restricts the search to that NIC.
  NICID CheckLocalAddress(NICID id, NetworkProtocolNumber proto, const Address& addr) const;

  // Routes: an ordered, first-match table.
  void SetRouteTable(std::vector<tcpip::Route> table);
  std::vector<tcpip::Route> GetRouteTable() const;
  void AddRoute(tcpip::Route r);
  void RemoveRoutes(const std::function<bool(const tcpip::Route&)>& pred);
  // Errors: ErrBadLocalAddress, ErrHostUnreachable, ErrNetworkUnreachable.
  std::pair<std::shared_ptr<Route>, Error> FindRoute(NICID id, const Address& local,
                                                     const Address& remote,
                                                     NetworkProtocolNumber proto,
                                                     bool multicast_loop);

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

  // Transport protocol numbers that arrived without a registered protocol.
  std::vector<TransportProtocolNumber> UnknownTransportProtocolsSeen() const;

  void Close();
  void Wait();

 private:
  friend class NIC;
  Stack() = default;
  void NoteUnknownTransport(TransportProtocolNumber proto);

  std::shared_ptr<Clock> clock_;
  bool handle_local_ = false;
  uint32_t seed_ = 0;
  std::atomic<uint64_t> unique_id_{0};
  ports::PortManager port_manager_;
  stack::IPTables iptables_;
  std::unique_ptr<ICMPRateLimiter> icmp_limiter_;
  // Written only in New.
  std::map<NetworkProtocolNumber, std::shared_ptr<NetworkProtocol>> net_protos_;
  struct TransportState {
    std::shared_ptr<TransportProtocol> proto;
    std::shared_ptr<const TransportHandler> default_handler;
  };
  std::map<TransportProtocolNumber, TransportState> trans_protos_;
  mutable sync::RWMutex handler_mu_;  // guards default_handler pointers

  mutable sync::RWMutex mu_;  // guards nics_
  std::map<NICID, std::shared_ptr<NIC>> nics_;
  mutable sync::RWMutex route_mu_;
  std::vector<tcpip::Route> route_table_;
  std::unique_ptr<TransportDemuxer> demux_;
  mutable sync::Mutex unknown_mu_;
  std::vector<TransportProtocolNumber> unknown_l4_;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_STACK_H_
