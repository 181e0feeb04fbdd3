// File: pkg/tcpip/transport/icmp/endpoint.h
//
// The ICMPv4 (1) and ICMPv6 (58) transport protocols and their ping endpoint: a datagram socket
// that sends echo requests and receives echo replies, the echo identifier playing the local
// port. The identifier is held only by the demultiplexer registration of the ICMP protocol (no
// port reservation), so ping identifiers are independent of UDP and TCP ports.
//
//   stack::Options o;
//   o.TransportProtocols = {icmp::NewProtocol4, icmp::NewProtocol6};
//   ...
//   waiter::Queue wq;
//   auto ep = icmp::newEndpoint(stack, 0x0800, 1, &wq);
//   ep->Write(echo_request_bytes, {.to = &dst});   // identifier rewritten, checksum filled
//   ep->Read(writer, {});                          // an echo reply, ICMP header included
//
// Contract:
// - Writes take a whole ICMP message of at least 8 bytes whose type is echo request with code 0
//   (else ErrInvalidEndpointState); the identifier is replaced by the endpoint's, the sequence
//   and data go out unchanged. A first write of an INITIAL endpoint picks a fresh identifier.
// - Only echo replies are queued; anything else, and replies before a bind or connect, are
//   dropped silently. `HandleError` ignores every ICMP error; `LastError` is always none.
// - `HandleUnknownDestinationPacket` always says handled: no ICMP error about ICMP.
//
// Thread safety: any operation from any thread. Locks: `mu_`, then the core's, then `rcv_mu_`.
// `HandlePacket` takes only `rcv_mu_`.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_ICMP_ENDPOINT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_ICMP_ENDPOINT_H_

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

namespace pkg::tcpip::transport::icmp {

inline constexpr TransportProtocolNumber ProtocolNumber4 = 1;
inline constexpr TransportProtocolNumber ProtocolNumber6 = 58;
inline constexpr int kHeaderSize = 8;
inline constexpr int64_t kMaxPayloadSize = 65535;
inline constexpr int64_t kInitialBufferSize = 32768;

struct icmpPacket {
  FullAddress senderAddress;
  IPPacketInfo packetInfo;
  stack::PacketBuffer* data = nullptr;  // one reference; the ICMP message, header included
  WallTime receivedAt{};
  uint8_t tosOrTClass = 0;
  uint8_t ttlOrHopLimit = 0;
};

class endpoint final : public tcpip::Endpoint,
                       public stack::TransportEndpoint,
                       public DefaultSocketOptionsHandler,
                       public std::enable_shared_from_this<endpoint> {
 public:
  endpoint(stack::Stack* s, NetworkProtocolNumber net, TransportProtocolNumber trans,
           waiter::Queue* wq);
  ~endpoint() override;

  // tcpip::Endpoint.
  void Abort() override { Close(); }
  ErrorOr<Accepted> Accept(FullAddress*) override { return std::unexpected(ErrNotSupported); }
  Error Bind(const FullAddress& addr) override;
  void Close() override;
  Error Connect(const FullAddress& addr) override;
  Error Disconnect() override { return ErrNotSupported; }
  ErrorOr<FullAddress> GetLocalAddress() override;
  ErrorOr<FullAddress> GetRemoteAddress() override;
  Error GetSockOpt(GettableSocketOption& opt) override { return net_.GetSockOpt(opt); }
  ErrorOr<int> GetSockOptInt(SockOptInt opt) override;
  EndpointInfo* Info() override;
  Error LastError() override { return kNoError; }
  Error Listen(int) override { return ErrNotSupported; }
  void ModerateRecvBuf(int) override {}
  ErrorOr<ReadResult> Read(io::Writer& dst, const ReadOptions& opts) override;
  waiter::EventMask Readiness(waiter::EventMask mask) override;
  void SetOwner(PacketOwner* owner) override { net_.SetOwner(owner); }
  Error SetSockOpt(SettableSocketOption& opt) override { return net_.SetSockOpt(opt); }
  Error SetSockOptInt(SockOptInt opt, int v) override { return net_.SetSockOptInt(opt, v); }
  Error Shutdown(ShutdownFlags flags) override;
  SocketOptions* GetSocketOptions() override { return &ops_; }
  uint32_t State() override { return static_cast<uint32_t>(net_.State()); }
  DatagramEndpointState DatagramState() const { return net_.State(); }
  EndpointStats* Stats() override { return &stats_holder_; }
  ErrorOr<int64_t> Write(Payloader& p, const WriteOptions& opts) override;
  Error ConnectEndpoint(tcpip::Endpoint*) { return ErrInvalidEndpointState; }

  // stack::TransportEndpoint.
  void HandlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) override;
  void HandleError(const stack::TransportError&, stack::PacketBuffer*) override {}
  uint64_t UniqueID() const override { return unique_id_; }

  // SocketOptionsHandler.
  bool HasNIC(int32_t id) override { return stack_->CheckNIC(static_cast<NICID>(id)); }
  void WakeupWriters() override { net_.MaybeSignalWritable(); }

  uint16_t IdentForTesting();

 private:
  struct InfoHolder : EndpointInfo {
    stack::TransportEndpointInfo info;
  };
  struct StatsHolder : EndpointStats {};

  // Registers under `id`; an identifier of 0 picks a free one. Returns the identifier.
  ErrorOr<uint16_t> registerWithStack(NetworkProtocolNumber proto, stack::TransportEndpointID id);
  Error bindLocked(const FullAddress& addr) TAMS_REQUIRES(mu_);
  bool isEchoReply(uint8_t type) const;

  // Constant after construction.
  stack::Stack* const stack_;
  const TransportProtocolNumber transProto_;
  waiter::Queue* const waiterQueue_;
  const uint64_t unique_id_;
  network::Endpoint net_;
  TransportEndpointStats stats_;
  StatsHolder stats_holder_;
  SocketOptions ops_;

  sync::Mutex rcv_mu_;
  bool rcvReady_ TAMS_GUARDED_BY(rcv_mu_) = false;
  std::deque<icmpPacket> rcvList_ TAMS_GUARDED_BY(rcv_mu_);
  int64_t rcvBufSize_ TAMS_GUARDED_BY(rcv_mu_) = 0;
  bool rcvClosed_ TAMS_GUARDED_BY(rcv_mu_) = false;
  bool frozen_ TAMS_GUARDED_BY(rcv_mu_) = false;

  mutable sync::RWMutex mu_;
  uint16_t ident_ TAMS_GUARDED_BY(mu_) = 0;
  NetworkProtocolNumber regProto_ TAMS_GUARDED_BY(mu_) = 0;  // the protocol registered under
  InfoHolder info_holder_ TAMS_GUARDED_BY(mu_);
};

std::shared_ptr<endpoint> newEndpoint(stack::Stack* s, NetworkProtocolNumber net,
                                      TransportProtocolNumber trans, waiter::Queue* wq);

class protocol final : public stack::TransportProtocol {
 public:
  protocol(stack::Stack* s, TransportProtocolNumber number) : stack_(s), number_(number) {}

  TransportProtocolNumber Number() const override { return number_; }
  int MinimumPacketSize() const override { return kHeaderSize; }
  // The IP layer parses ICMP itself.
  bool Parse(stack::PacketBuffer*) override { return false; }
  // Source port 0, destination port = the echo identifier (bytes 4 and 5).
  Ports ParsePorts(std::span<const uint8_t> hdr) const override;
  stack::UnknownDestinationPacketDisposition HandleUnknownDestinationPacket(
      const stack::TransportEndpointID&, stack::PacketBuffer*) override {
    return stack::UnknownDestinationPacketDisposition::UnknownDestinationHandled;
  }
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewEndpoint(NetworkProtocolNumber net,
                                                        waiter::Queue* wq) override;
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewRawEndpoint(NetworkProtocolNumber net,
                                                           waiter::Queue* wq) override;
  Error Option(GettableTransportProtocolOption&) override { return ErrUnknownProtocolOption; }
  Error SetOption(SettableTransportProtocolOption&) override { return ErrUnknownProtocolOption; }

 private:
  // The network protocol that pairs with this one.
  NetworkProtocolNumber netProto() const { return number_ == ProtocolNumber4 ? 0x0800 : 0x86dd; }
  stack::Stack* const stack_;
  const TransportProtocolNumber number_;
};

std::shared_ptr<stack::TransportProtocol> NewProtocol4(stack::Stack* s);
std::shared_ptr<stack::TransportProtocol> NewProtocol6(stack::Stack* s);

}  // namespace pkg::tcpip::transport::icmp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_ICMP_ENDPOINT_H_
