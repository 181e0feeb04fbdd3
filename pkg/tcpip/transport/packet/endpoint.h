// File: pkg/tcpip/transport/packet/endpoint.h
//
// Packet endpoints: link-level sockets. An endpoint receives a copy of every frame of one
// network protocol that a NIC (or every NIC) hands it, and sends frames either with the link
// header built by the NIC (cooked) or supplied whole by the user (raw).
//
//   waiter::Queue wq;
//   auto ep = packet::NewEndpoint(stack, /*cooked=*/false, 0x0806, &wq);   // ARP frames
//   auto r = (*ep)->Read(writer, {.need_remote_addr = true});   // whole frame, link header first
//   (*ep)->Write(frame, {.to = &dst});                            // dst.nic, dst.port = protocol
//
// Contract:
// - Reads of a raw endpoint start at the first byte of the frame as received; those of a cooked
//   one at the network header. The sender address carries the receiving NIC and, when the frame
//   had a link header, its Ethernet source address; the link packet info its protocol and type.
// - A frame may take the queue past the receive buffer size; only the following ones are
//   dropped, silently. A failed Bind leaves the endpoint receiving nothing until a later bind
//   succeeds.
// - Writes need the stack's permission (PacketEndpointWriteSupported), else ErrNotSupported.
//
// Thread safety: any operation from any thread. `mu_` before `rcv_mu_`; `last_error_mu_` alone.
// `HandlePacket` takes only `rcv_mu_`.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_PACKET_ENDPOINT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_PACKET_ENDPOINT_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stats.h"
#include "pkg/waiter/waiter.h"

namespace pkg::tcpip::transport::packet {

inline constexpr int64_t kMaxPayloadSize = 65535;
inline constexpr int64_t kInitialBufferSize = 32768;

struct packet {
  stack::PacketBuffer* data = nullptr;  // one reference; exactly what Read returns
  WallTime receivedAt{};
  FullAddress senderAddr;
  LinkPacketInfo packetInfo;
};

class endpoint final : public tcpip::Endpoint,
                       public stack::PacketEndpoint,
                       public DefaultSocketOptionsHandler,
                       public std::enable_shared_from_this<endpoint> {
 public:
  endpoint(stack::Stack* s, bool cooked, NetworkProtocolNumber net, waiter::Queue* wq);
  ~endpoint() override;

  // tcpip::Endpoint.
  void Abort() override { Close(); }
  ErrorOr<Accepted> Accept(FullAddress*) override { return std::unexpected(ErrNotSupported); }
  Error Bind(const FullAddress& addr) override;
  void Close() override;
  Error Connect(const FullAddress&) override { return ErrNotSupported; }
  Error Disconnect() override { return ErrNotSupported; }
  ErrorOr<FullAddress> GetLocalAddress() override;
  ErrorOr<FullAddress> GetRemoteAddress() override { return std::unexpected(ErrNotConnected); }
  Error GetSockOpt(GettableSocketOption&) override { return ErrNotSupported; }
  ErrorOr<int> GetSockOptInt(SockOptInt opt) override;
  EndpointInfo* Info() override;
  Error LastError() override;
  Error Listen(int) override { return ErrNotSupported; }
  void ModerateRecvBuf(int) override {}
  ErrorOr<ReadResult> Read(io::Writer& dst, const ReadOptions& opts) override;
  waiter::EventMask Readiness(waiter::EventMask mask) override;
  void SetOwner(PacketOwner*) override {}
  Error SetSockOpt(SettableSocketOption& opt) override;
  Error SetSockOptInt(SockOptInt, int) override { return ErrUnknownProtocolOption; }
  Error Shutdown(ShutdownFlags) override { return ErrNotSupported; }
  SocketOptions* GetSocketOptions() override { return &ops_; }
  uint32_t State() override { return 0; }
  EndpointStats* Stats() override { return &stats_holder_; }
  ErrorOr<int64_t> Write(Payloader& p, const WriteOptions& opts) override;

  // stack::PacketEndpoint.
  void HandlePacket(NICID nic, NetworkProtocolNumber proto, stack::PacketBuffer* pkt) override;

  // SocketOptionsHandler.
  void UpdateLastError(Error err) override;

 private:
  struct InfoHolder : EndpointInfo {
    stack::TransportEndpointInfo info;
  };
  struct StatsHolder : EndpointStats {};

  // Constant after construction.
  stack::Stack* const stack_;
  waiter::Queue* const waiterQueue_;
  const bool cooked_;
  TransportEndpointStats stats_;
  StatsHolder stats_holder_;
  SocketOptions ops_;

  sync::Mutex rcv_mu_;
  std::deque<packet> rcvList_ TAMS_GUARDED_BY(rcv_mu_);
  int64_t rcvBufSize_ TAMS_GUARDED_BY(rcv_mu_) = 0;
  bool rcvClosed_ TAMS_GUARDED_BY(rcv_mu_) = false;
  bool rcvDisabled_ TAMS_GUARDED_BY(rcv_mu_) = false;

  mutable sync::RWMutex mu_;
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
  NetworkProtocolNumber boundNetProto_ TAMS_GUARDED_BY(mu_) = 0;
  NICID boundNIC_ TAMS_GUARDED_BY(mu_) = 0;  // 0 is every NIC
  InfoHolder info_holder_ TAMS_GUARDED_BY(mu_);

  sync::Mutex last_error_mu_;
  Error lastError_ TAMS_GUARDED_BY(last_error_mu_);
};

// A new endpoint registered for `net` on every NIC; the registration error is returned.
ErrorOr<std::shared_ptr<endpoint>> NewEndpoint(stack::Stack* s, bool cooked,
                                               NetworkProtocolNumber net, waiter::Queue* wq);

}  // namespace pkg::tcpip::transport::packet

#endif  // TAMS_PKG_TCPIP_TRANSPORT_PACKET_ENDPOINT_H_
