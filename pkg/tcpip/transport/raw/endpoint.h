// File: pkg/tcpip/transport/raw/endpoint.h
//
// Raw endpoints: a socket-like user gets the IP payloads of one transport protocol and sends IP
// packets whose transport header (or, with the header-included option, whole IP header) it
// built itself. An associated endpoint (made by a transport protocol's NewRawEndpoint) gets a
// copy of every packet of its (network, transport) pair; an unassociated one (made by the
// factory) never receives and sends IPv4 packets with the header included. Binding, connection,
// routes, TTL/TOS and send-buffer accounting are the datagram core's (`net_`).
//
//   waiter::Queue wq;
//   auto ep = raw::newEndpoint(stack, 0x0800, 1, &wq, /*associated=*/true);   // ICMPv4
//   auto r = (*ep)->Read(writer, {.need_remote_addr = true});  // starts with the IPv4 header
//   (*ep)->GetSocketOptions()->SetHeaderIncluded(true);
//   (*ep)->Write(whole_ip_packet, {.to = &dst});
//
// Contract:
// - Reads of an IPv4 endpoint start with the IPv4 header; those of an IPv6 endpoint with the
//   transport header. An ICMPv6 endpoint fills and checks the checksum at offset 2; others do
//   so at the offset set with option 12 (none by default).
// - A connected endpoint only receives from its remote address; a bound one only to its bound
//   address and on its bound NIC. Receive drops are silent; a packet may take the queue past the
//   receive buffer size, only the following ones are dropped.
// - `GetRemoteAddress` always gives ErrNotConnected; `GetLocalAddress` reports the transport
//   protocol number as the port.
//
// Thread safety: any operation from any thread. Locks: `mu_`, then the core's, then `rcv_mu_`.
// `HandlePacket` holds `mu_` shared and `rcv_mu_`; `Read` only `rcv_mu_`.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_RAW_ENDPOINT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_RAW_ENDPOINT_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stats.h"
#include "pkg/tcpip/transport/internal/network/endpoint.h"
#include "pkg/waiter/waiter.h"

namespace pkg::tcpip::transport::raw {

inline constexpr int64_t kMaxPayloadSize = 65535;
inline constexpr int64_t kInitialBufferSize = 32768;

struct rawPacket {
  stack::PacketBuffer* data = nullptr;  // one reference; exactly what Read returns
  WallTime receivedAt{};
  FullAddress senderAddr;
  IPPacketInfo packetInfo;
  uint8_t tosOrTClass = 0;
  uint8_t ttlOrHopLimit = 0;
};

class endpoint final : public tcpip::Endpoint,
                       public stack::RawTransportEndpoint,
                       public DefaultSocketOptionsHandler,
                       public std::enable_shared_from_this<endpoint> {
 public:
  endpoint(stack::Stack* s, NetworkProtocolNumber net, TransportProtocolNumber trans,
           waiter::Queue* wq, bool associated);
  ~endpoint() override;

  // tcpip::Endpoint.
  void Abort() override { Close(); }
  ErrorOr<Accepted> Accept(FullAddress*) override { return std::unexpected(ErrNotSupported); }
  Error Bind(const FullAddress& addr) override;
  void Close() override;
  Error Connect(const FullAddress& addr) override;
  Error Disconnect() override { return ErrNotSupported; }
  ErrorOr<FullAddress> GetLocalAddress() override;
  ErrorOr<FullAddress> GetRemoteAddress() override { return std::unexpected(ErrNotConnected); }
  Error GetSockOpt(GettableSocketOption& opt) override;
  ErrorOr<int> GetSockOptInt(SockOptInt opt) override;
  EndpointInfo* Info() override;
  Error LastError() override { return kNoError; }
  Error Listen(int) override { return ErrNotSupported; }
  void ModerateRecvBuf(int) override {}
  ErrorOr<ReadResult> Read(io::Writer& dst, const ReadOptions& opts) override;
  waiter::EventMask Readiness(waiter::EventMask mask) override;
  void SetOwner(PacketOwner* owner) override { net_.SetOwner(owner); }
  Error SetSockOpt(SettableSocketOption& opt) override;
  Error SetSockOptInt(SockOptInt opt, int v) override;
  Error Shutdown(ShutdownFlags flags) override;
  SocketOptions* GetSocketOptions() override { return &ops_; }
  uint32_t State() override { return static_cast<uint32_t>(net_.State()); }
  EndpointStats* Stats() override { return &stats_holder_; }
  ErrorOr<int64_t> Write(Payloader& p, const WriteOptions& opts) override;

  // stack::RawTransportEndpoint.
  void HandlePacket(stack::PacketBuffer* pkt) override;

  // SocketOptionsHandler.
  bool HasNIC(int32_t id) override { return stack_->CheckNIC(static_cast<NICID>(id)); }
  void WakeupWriters() override { net_.MaybeSignalWritable(); }

  bool associated() const { return associated_; }
  stack::TransportEndpointInfo TransportInfo() const { return net_.Info(); }
  uint64_t SendDropsNoBufferSpace() const { return net_.SendDropsNoBufferSpace(); }

 private:
  friend ErrorOr<std::shared_ptr<endpoint>> newEndpoint(stack::Stack*, NetworkProtocolNumber,
                                                        TransportProtocolNumber, waiter::Queue*,
                                                        bool);
  struct InfoHolder : EndpointInfo {
    stack::TransportEndpointInfo info;
  };
  struct StatsHolder : EndpointStats {};

  // Whether the demultiplexer keeps raw endpoints of (net, transProto).
  bool ServesPair(NetworkProtocolNumber net) const;

  // Constant after construction.
  stack::Stack* const stack_;
  const TransportProtocolNumber transProto_;
  waiter::Queue* const waiterQueue_;  // none for an unassociated endpoint
  const bool associated_;
  network::Endpoint net_;
  TransportEndpointStats stats_;
  StatsHolder stats_holder_;
  SocketOptions ops_;

  sync::Mutex rcv_mu_;
  std::deque<rawPacket> rcvList_ TAMS_GUARDED_BY(rcv_mu_);
  int64_t rcvBufSize_ TAMS_GUARDED_BY(rcv_mu_) = 0;
  bool rcvClosed_ TAMS_GUARDED_BY(rcv_mu_) = false;
  bool rcvDisabled_ TAMS_GUARDED_BY(rcv_mu_) = false;

  mutable sync::RWMutex mu_;
  int ipv6ChecksumOffset_ TAMS_GUARDED_BY(mu_) = -1;
  ICMPv6Filter icmpv6Filter_ TAMS_GUARDED_BY(mu_);
  InfoHolder info_holder_ TAMS_GUARDED_BY(mu_);
};

// An associated endpoint is registered with the demultiplexer for (net, trans); its error
// (ErrNotSupported for a pair the stack does not serve) is returned.
ErrorOr<std::shared_ptr<endpoint>> newEndpoint(stack::Stack* s, NetworkProtocolNumber net,
                                               TransportProtocolNumber trans, waiter::Queue* wq,
                                               bool associated);

}  // namespace pkg::tcpip::transport::raw

#endif  // TAMS_PKG_TCPIP_TRANSPORT_RAW_ENDPOINT_H_
