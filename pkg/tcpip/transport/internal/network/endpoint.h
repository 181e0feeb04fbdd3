// File: pkg/tcpip/transport/internal/network/endpoint.h
//
// The network-layer half of every datagram endpoint (UDP, ICMP, raw): where it is bound, the
// remote end and the route it is connected over, the network protocol in use after IPv4-mapped
// addresses are unwrapped, TTL / hop limit / TOS / traffic class, multicast interface and
// memberships, and the accounting of send-buffer bytes held by packets in flight. Writers get a
// `WriteContext` (a route of their own plus TTL and TOS) through which they size, make and send
// one packet.
//
//   network::Endpoint net;
//   net.Init(stack, 0x0800, 17, &ops, &wq);
//   Error err = net.BindAndThen(addr, [&](NetworkProtocolNumber p, const Address& a) {
//     return ReservePortAndRegister(p, a);   // the embedding endpoint's own step
//   });
//
//   auto ctx = net.AcquireContextForWrite(opts);          // 1
//   if (!ctx) return ctx.error();
//   WritePacketInfo info = ctx->PacketInfo();             // 2
//   PacketBuffer* pkt = ctx->TryNewPacketBuffer(info.MaxHeaderLength + 8, std::move(payload));
//   if (pkt == nullptr) return ErrWouldBlock;             // 3: send buffer full
//   ... push the transport header, fill the checksum ...  // 4
//   Error err = ctx->WritePacket(pkt, false);             // 5
//   pkt->DecRef();                                        // 6 (the context releases its route
//                                                         //    when it goes out of scope)
//
// Contract:
// - Ports are not this record's business: every address it is given has its port cleared; the
//   embedding endpoint handles ports in the step it passes to BindAndThen / ConnectAndThen.
//   Those steps run after every check and before any field changes: a failing step leaves the
//   endpoint exactly as it was (a failing connect step also releases the route it had found).
// - Routes are shared objects; "a reference" on a route is a `std::shared_ptr` copy. The
//   connected route is owned by the endpoint while CONNECTED; a write context owns its own.
// - Send-buffer accounting: each packet made through a context charges reserve + payload bytes
//   until its last reference goes; the release may run on any thread and after this record is
//   gone (it then only returns the charge). Crossing back below the send-buffer size notifies
//   the waiter queue with the writable events.
// - A write that the link refuses with ErrNoBufferSpace (its queue is full) is reported only
//   when the receive-error option of the route's protocol is on; otherwise it counts as sent and
//   the packet is lost, and `SendDropsNoBufferSpace` counts it.
// - Broken invariants (a second Init, a protocol other than IPv4/IPv6, the send-buffer charge
//   going below zero) are fatal faults; caller and network input never are.
//
// Thread safety: every operation may be called from any thread. Lock order: the embedding
// endpoint's locks, then `mu_`, then `info_mu_`; the send-buffer lock is taken alone. `State`
// is lock-free.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_NETWORK_ENDPOINT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_NETWORK_ENDPOINT_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "pkg/buffer/buffer.h"
#include "pkg/sync/mutex.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/errors.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/datagram.h"
#include "pkg/waiter/waiter.h"

namespace pkg::tcpip::transport::internal::network {

class Endpoint;

// Adds to `cm` the IP-level control messages of a received datagram that the socket options ask
// for: TOS, TTL and packet info for IPv4; traffic class, hop limit and packet info for IPv6.
// `net_proto` is the datagram's network protocol; any other value is a fatal fault.
void AddIPControlMessages(const SocketOptions& ops, NetworkProtocolNumber net_proto,
                          uint8_t tos_or_tclass, uint8_t ttl_or_hop_limit, const IPPacketInfo& info,
                          ReceivableControlMessages* cm);

// What the packet a context will send looks like from below.
struct WritePacketInfo {
  NetworkProtocolNumber NetProto = 0;
  Address LocalAddress;
  Address RemoteAddress;
  // Header room the route's network endpoint (and link) need below the transport header.
  uint16_t MaxHeaderLength = 0;
  // The route's NIC does not compute transport checksums, so the writer must.
  bool RequiresTXTransportChecksum = false;
};

// One writer's hold on a route, with the TTL and TOS to send with. Move-only; releases its
// route when destroyed.
class WriteContext {
 public:
  WriteContext() = default;
  WriteContext(WriteContext&& o) noexcept { *this = std::move(o); }
  WriteContext& operator=(WriteContext&& o) noexcept;
  WriteContext(const WriteContext&) = delete;
  WriteContext& operator=(const WriteContext&) = delete;
  ~WriteContext() { Release(); }

  // The MTU of the route's network endpoint on its outgoing NIC.
  uint32_t MTU() const;
  WritePacketInfo PacketInfo() const;
  // A new packet holding `payload` behind `reserve_hdr_bytes` of room, charged to the send
  // buffer; nullptr when the bytes in flight already reach the send-buffer size.
  stack::PacketBuffer* TryNewPacketBuffer(int reserve_hdr_bytes, buffer::Buffer payload);
  // Sends the packet; the caller keeps its reference.
  Error WritePacket(stack::PacketBuffer* pkt, bool header_included);
  // Drops the route; a second call does nothing.
  void Release();

  uint8_t TTL() const { return ttl_; }
  uint8_t TOS() const { return tos_; }
  const std::shared_ptr<stack::Route>& route() const { return route_; }

 private:
  friend class Endpoint;
  Endpoint* e_ = nullptr;
  std::shared_ptr<stack::Route> route_;
  uint8_t ttl_ = 0;
  uint8_t tos_ = 0;
};

// Integer option numbers this record answers.
inline constexpr SockOptInt kIPv4TOSOption = 1;
inline constexpr SockOptInt kIPv6TrafficClassOption = 2;
inline constexpr SockOptInt kMTUDiscoverOption = 4;
inline constexpr SockOptInt kMulticastTTLOption = 5;
inline constexpr SockOptInt kReceiveQueueSizeOption = 6;
inline constexpr SockOptInt kTTLOption = 8;
inline constexpr SockOptInt kIPv6HopLimitOption = 9;
inline constexpr SockOptInt kIPv6Checksum = 12;
// The only path-MTU discovery mode: no discovery.
inline constexpr int kPMTUDiscoveryDont = 1;

class Endpoint {
 public:
  using BindStep = std::function<Error(NetworkProtocolNumber proto, const Address& addr)>;
  using ConnectStep =
      std::function<Error(NetworkProtocolNumber proto, const stack::TransportEndpointID& prev,
                          const stack::TransportEndpointID& next)>;

  Endpoint();
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Once, before anything else. `ops` and `wq` must outlive this record (the embedding endpoint
  // owns both or gets them from its creator).
  void Init(stack::Stack* s, NetworkProtocolNumber net_proto, TransportProtocolNumber trans_proto,
            SocketOptions* ops, waiter::Queue* wq);

  NetworkProtocolNumber NetProto() const { return net_proto_; }
  DatagramEndpointState State() const {
    return static_cast<DatagramEndpointState>(state_.load(std::memory_order_acquire));
  }

  // Leaves every multicast group, drops the connected route, becomes CLOSED. Idempotent.
  void Close();
  void SetOwner(const PacketOwner* owner);

  // Errors: ErrInvalidOptionValue (`more`), ErrInvalidEndpointState (closed), ErrClosedForSend,
  // ErrDestinationRequired, ErrHostUnreachable, ErrBadLocalAddress, ErrBroadcastDisabled, and
  // address-family and route errors.
  ErrorOr<WriteContext> AcquireContextForWrite(const WriteOptions& opts);

  bool HasSendSpace();
  // Notifies writable events when there is send space.
  void MaybeSignalWritable();

  // CONNECTED -> BOUND (when bound before) or INITIAL; does nothing in other states.
  void Disconnect();
  Error Connect(const FullAddress& addr);
  Error ConnectAndThen(FullAddress addr, const ConnectStep& step);
  // Shuts the write side for good. Errors: ErrNotConnected (INITIAL or CLOSED).
  Error Shutdown();
  Error Bind(const FullAddress& addr);
  Error BindAndThen(FullAddress addr, const BindStep& step);
  bool WasBound();

  // NIC = the registration NIC; the connected route's local address, else the bound address.
  FullAddress GetLocalAddress();
  // The connected route's remote address and true, or an empty address and false.
  std::pair<FullAddress, bool> GetRemoteAddress();

  Error SetSockOptInt(SockOptInt opt, int v);
  ErrorOr<int> GetSockOptInt(SockOptInt opt);
  Error SetSockOpt(SettableSocketOption& opt);
  Error GetSockOpt(GettableSocketOption& opt);

  // A copy of the endpoint's information record.
  stack::TransportEndpointInfo Info() const;

  // Writes that the link refused for lack of queue space and that were reported as sent.
  uint64_t SendDropsNoBufferSpace() const { return drops_no_buffer_space_.load(); }
  // Bytes charged to packets in flight.
  int64_t SendBufferSizeInUseForTesting();

 private:
  friend class WriteContext;
  struct SendAccount;
  struct Membership {
    NICID nic = 0;
    Address addr;
    friend auto operator<=>(const Membership& a, const Membership& b) {
      if (a.nic != b.nic) return a.nic <=> b.nic;
      // Byte by byte, then by length, as == compares them.
      const int c = std::memcmp(a.addr.Raw().data(), b.addr.Raw().data(), a.addr.Raw().size());
      if (c != 0) return c <=> 0;
      return a.addr.Len() <=> b.addr.Len();
    }
    friend bool operator==(const Membership&, const Membership&) = default;
  };

  void SetInfo(const stack::TransportEndpointInfo& info);
  uint8_t CalculateTTL(const stack::Route& r) const TAMS_REQUIRES_SHARED(mu_);
  // The unwrapped address and its protocol. Errors: as the address-family rules say.
  ErrorOr<FullAddress> CheckV4Mapped(const FullAddress& addr, NetworkProtocolNumber* proto) const;
  ErrorOr<std::shared_ptr<stack::Route>> ConnectRouteRLocked(NICID nic, Address local,
                                                             const FullAddress& dst,
                                                             NetworkProtocolNumber proto,
                                                             NICID* used_nic)
      TAMS_REQUIRES_SHARED(mu_);
  bool IsBroadcastOrMulticast(NICID nic, NetworkProtocolNumber proto, const Address& a) const;
  // The NIC for a membership option. Errors: ErrInvalidOptionValue, ErrUnknownDevice.
  ErrorOr<NICID> MembershipNIC(NICID nic, const Address& iface, const Address& group);
  void SetState(DatagramEndpointState s) {
    state_.store(static_cast<uint32_t>(s), std::memory_order_release);
  }

  // Constant after Init.
  stack::Stack* stack_ = nullptr;
  SocketOptions* ops_ = nullptr;
  NetworkProtocolNumber net_proto_ = 0;
  TransportProtocolNumber trans_proto_ = 0;
  waiter::Queue* waiter_queue_ = nullptr;
  std::shared_ptr<SendAccount> account_;

  mutable sync::RWMutex mu_;
  bool initialized_ TAMS_GUARDED_BY(mu_) = false;
  bool was_bound_ TAMS_GUARDED_BY(mu_) = false;
  const PacketOwner* owner_ TAMS_GUARDED_BY(mu_) = nullptr;
  bool write_shutdown_ TAMS_GUARDED_BY(mu_) = false;
  NetworkProtocolNumber effective_net_proto_ TAMS_GUARDED_BY(mu_) = 0;
  std::shared_ptr<stack::Route> connected_route_ TAMS_GUARDED_BY(mu_);
  std::map<Membership, bool> multicast_memberships_ TAMS_GUARDED_BY(mu_);
  uint8_t ipv4_ttl_ TAMS_GUARDED_BY(mu_) = 0;         // 0: the NIC's default
  int16_t ipv6_hop_limit_ TAMS_GUARDED_BY(mu_) = -1;  // -1: the NIC's default
  uint8_t multicast_ttl_ TAMS_GUARDED_BY(mu_) = 1;
  Address multicast_addr_ TAMS_GUARDED_BY(mu_);
  NICID multicast_nic_id_ TAMS_GUARDED_BY(mu_) = 0;
  uint8_t ipv4_tos_ TAMS_GUARDED_BY(mu_) = 0;
  uint8_t ipv6_tclass_ TAMS_GUARDED_BY(mu_) = 0;

  mutable sync::RWMutex info_mu_;
  stack::TransportEndpointInfo info_ TAMS_GUARDED_BY(info_mu_);

  std::atomic<uint32_t> state_{0};  // written only with mu_ held
  std::atomic<uint64_t> drops_no_buffer_space_{0};
};

}  // namespace pkg::tcpip::transport::internal::network

namespace pkg::tcpip::transport {
// The embedding endpoints' short name for the core.
namespace network = internal::network;
}  // namespace pkg::tcpip::transport

#endif  // TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_NETWORK_ENDPOINT_H_
