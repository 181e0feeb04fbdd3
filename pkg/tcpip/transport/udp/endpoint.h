// File: pkg/tcpip/transport/udp/endpoint.h
//
// The stack's UDP socket: bind and connect state with its port reservation and demultiplexer
// registration, the queue of received datagrams, the send path that builds the UDP header and
// checksum, and the one-slot error that ICMP port-unreachable messages set. Addresses, routes,
// TTL/TOS, broadcast and multicast state belong to the embedded datagram core (`net_`).
//
//   waiter::Queue wq;
//   auto ep = udp::newEndpoint(stack, 0x0800, &wq);
//   ep->Bind({0, Address(), 53});                      // reserve 53 on every address
//   auto r = ep->Read(writer, {.need_remote_addr = true});
//   ep->Write(payload, {.to = &r->remote_addr});
//   ep->Close();
//
// Contract:
// - The endpoint owns its queued datagrams, its port reservation and its registration; `Close`
//   releases all three. A waiter queue given by the creator must outlive the endpoint; with
//   none given (null) the endpoint makes its own, which lives exactly as long as the endpoint
//   (`waiterQueue()`), so that a late delivery after `Close` never notifies a freed queue.
// - A failed `Connect` leaves registration, reservation, ports and state as they were; a
//   re-connect registers the new four-tuple before dropping the old one, so the endpoint is
//   never unregistered in between, and the port it holds stays reserved.
// - Received datagrams that are malformed, arrive before the endpoint is bound or connected,
//   after the receive side closed, or find the receive buffer full are dropped silently. The
//   queue's limit is checked before a datagram is added, so one datagram may overshoot it.
// - `LastError` holds the last ICMP port-unreachable of a CONNECTED endpoint; the next Read or
//   Write returns it once.
//
// Thread safety: every operation may be called from any thread. Locks: `mu_` (the endpoint
// lock), then the core's locks, then `rcv_mu_`; `last_error_mu_` alone. `HandlePacket` takes
// only `rcv_mu_`. Waiters are notified with no endpoint lock held, except by `Close`.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_UDP_ENDPOINT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_UDP_ENDPOINT_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/ports/ports.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stats.h"
#include "pkg/tcpip/transport/internal/network/endpoint.h"
#include "pkg/waiter/waiter.h"

namespace pkg::tcpip::transport::udp {

inline constexpr TransportProtocolNumber ProtocolNumber = 17;
inline constexpr int kHeaderSize = 8;
inline constexpr int64_t kMaxPayloadSize = 65535;
// Buffer sizes set at creation before the stack's defaults replace them.
inline constexpr int64_t kInitialBufferSize = 32768;

class ForwarderRequest;

// One queued datagram.
struct udpPacket {
  NetworkProtocolNumber netProto = 0;
  FullAddress senderAddress;
  FullAddress destinationAddress;
  IPPacketInfo packetInfo;
  stack::PacketBuffer* pkt = nullptr;  // one reference; data is the UDP payload
  WallTime receivedAt{};
  uint8_t tosOrTClass = 0;
  uint8_t ttlOrHopLimit = 0;
};

class endpoint final : public tcpip::Endpoint,
                       public stack::TransportEndpoint,
                       public DefaultSocketOptionsHandler,
                       public std::enable_shared_from_this<endpoint> {
 public:
  endpoint(stack::Stack* s, NetworkProtocolNumber net_proto, waiter::Queue* wq);
  ~endpoint() override;

  // tcpip::Endpoint.
  void Abort() override { Close(); }
  ErrorOr<Accepted> Accept(FullAddress*) override { return std::unexpected(ErrNotSupported); }
  Error Bind(const FullAddress& addr) override;
  void Close() override;
  Error Connect(const FullAddress& addr) override;
  Error Disconnect() override;
  ErrorOr<FullAddress> GetLocalAddress() override;
  ErrorOr<FullAddress> GetRemoteAddress() override;
  Error GetSockOpt(GettableSocketOption& opt) override { return net_.GetSockOpt(opt); }
  ErrorOr<int> GetSockOptInt(SockOptInt opt) override;
  // A copy of the information record with the endpoint's ports; owned by the endpoint and
  // overwritten by the next call.
  EndpointInfo* Info() override;
  Error LastError() override;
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
  // The queue this endpoint notifies: the creator's, or its own when none was given.
  waiter::Queue* waiterQueue() const { return waiter_queue_; }
  EndpointStats* Stats() override { return &stats_holder_; }
  ErrorOr<int64_t> Write(Payloader& p, const WriteOptions& opts) override;

  // Runs the write preparation (including the implicit bind) without sending.
  Error Preflight(const WriteOptions& opts);
  Error ConnectEndpoint(tcpip::Endpoint*) { return ErrInvalidEndpointState; }

  // stack::TransportEndpoint.
  void HandlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) override;
  void HandleError(const stack::TransportError& err, stack::PacketBuffer* pkt) override;
  uint64_t UniqueID() const override { return unique_id_; }
  void Wait() override {}

  // SocketOptionsHandler.
  bool HasNIC(int32_t id) override { return stack_->CheckNIC(static_cast<NICID>(id)); }
  void OnReuseAddressSet(bool v) override;
  void OnReusePortSet(bool v) override;
  void UpdateLastError(Error err) override;
  void WakeupWriters() override { net_.MaybeSignalWritable(); }

  // Writes that were reported as sent although the link's queue refused them.
  uint64_t SendDropsNoBufferSpace() const { return net_.SendDropsNoBufferSpace(); }
  // Stats counters of this endpoint (they never count in this system).
  TransportEndpointStats& EndpointCounters() { return stats_; }

  // For tests: the ports and registration state.
  struct Registration {
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    std::vector<NetworkProtocolNumber> effectiveNetProtos;
    NICID boundBindToDevice = 0;
    ports::Flags boundPortFlags;
    bool hasReservation = false;
  };
  Registration RegistrationForTesting();
  // A copy of the information record with the endpoint's ports.
  stack::TransportEndpointInfo TransportInfo();
  network::Endpoint& NetForTesting() { return net_; }

 private:
  friend class ForwarderRequest;
  friend std::shared_ptr<endpoint> newEndpoint(stack::Stack* s, NetworkProtocolNumber net_proto,
                                               waiter::Queue* wq);
  struct InfoHolder : EndpointInfo {
    stack::TransportEndpointInfo info;
  };
  struct StatsHolder : EndpointStats {
    explicit StatsHolder(TransportEndpointStats* s) : stats(s) {}
    TransportEndpointStats* stats;
  };

  // Reserves a port when none is held and registers under `id`.
  std::pair<stack::TransportEndpointID, NICID> registerWithStack(
      const std::vector<NetworkProtocolNumber>& protos, stack::TransportEndpointID id, Error* err)
      TAMS_REQUIRES(mu_);
  Error bindLocked(const FullAddress& addr) TAMS_REQUIRES(mu_);
  // Gives back the port reservation this endpoint holds, if any.
  void releaseReservationLocked() TAMS_REQUIRES(mu_);
  // Write preparation under a shared hold of mu_; the hold may be upgraded for the implicit
  // bind and is shared again on return, whatever the result.
  Error prepareForWriteRLocked(const WriteOptions& opts) TAMS_REQUIRES_SHARED(mu_);
  Error takeLastError();
  ports::RandomSource rng() const;

  // Constant after construction.
  stack::Stack* const stack_;
  const std::unique_ptr<waiter::Queue> owned_queue_;  // when the creator gave none
  waiter::Queue* const waiter_queue_;
  const uint64_t unique_id_;
  network::Endpoint net_;
  TransportEndpointStats stats_;
  StatsHolder stats_holder_{&stats_};
  SocketOptions ops_;

  sync::Mutex rcv_mu_;
  bool rcvReady_ TAMS_GUARDED_BY(rcv_mu_) = false;
  std::deque<udpPacket> rcvList_ TAMS_GUARDED_BY(rcv_mu_);
  int64_t rcvBufSize_ TAMS_GUARDED_BY(rcv_mu_) = 0;
  bool rcvClosed_ TAMS_GUARDED_BY(rcv_mu_) = false;

  sync::Mutex last_error_mu_;
  Error lastError_ TAMS_GUARDED_BY(last_error_mu_);

  mutable sync::RWMutex mu_;
  ports::Flags portFlags_ TAMS_GUARDED_BY(mu_);
  NICID boundBindToDevice_ TAMS_GUARDED_BY(mu_) = 0;
  ports::Flags boundPortFlags_ TAMS_GUARDED_BY(mu_);
  bool readShutdown_ TAMS_GUARDED_BY(mu_) = false;
  std::vector<NetworkProtocolNumber> effectiveNetProtos_ TAMS_GUARDED_BY(mu_);
  bool frozen_ TAMS_GUARDED_BY(rcv_mu_) = false;
  uint16_t localPort_ TAMS_GUARDED_BY(mu_) = 0;
  uint16_t remotePort_ TAMS_GUARDED_BY(mu_) = 0;
  // The reservation this endpoint made, released exactly as made. A flow endpoint made by the
  // forwarder holds none: its port belongs to the remote destination.
  std::optional<ports::Reservation> reservation_ TAMS_GUARDED_BY(mu_);
  InfoHolder info_holder_ TAMS_GUARDED_BY(mu_);
};

// The receive check that every datagram passes, whether an endpoint or the unknown-destination
// path takes it: the header's length field against the payload, then the checksum. A payload
// longer than the length field says (padding to the link's minimum frame, or bytes a sender put
// after the datagram inside the IP packet) is first cut to it, so that neither the checksum nor
// the reader sees bytes that are not the datagram's. False for a datagram to drop unreported.
bool TrimAndValidate(stack::PacketBuffer* pkt);

// A new INITIAL endpoint; nothing is queued until it is bound or connected.
std::shared_ptr<endpoint> newEndpoint(stack::Stack* s, NetworkProtocolNumber net_proto,
                                      waiter::Queue* wq);

}  // namespace pkg::tcpip::transport::udp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_UDP_ENDPOINT_H_
