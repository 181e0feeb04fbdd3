// File: pkg/tcpip/transport/tcp/protocol.h
//
// The TCP transport protocol of a stack: its settings, its per-stack secrets, the segment
// dispatcher that carries received segments to processor tasks, and the answer to segments for
// which no endpoint exists.
//
//   stack::Options o;
//   o.TransportProtocols = {tcp::NewProtocol({.processors = 2})};
//   auto s = stack::Stack::New(std::move(o));
//   auto ep = s->TransportProtocolInstance(6)->NewEndpoint(0x0800, &wq);
//
// Contract:
// - One protocol per stack, made by the stack through the factory; it must be closed (`Close`,
//   then `Wait`) before the stack goes away. `Close` stops the processors after the work in hand.
// - The processor count is a setting (`ProtocolSettings::processors`, 0 = the number of logical
//   CPUs); tests set it.
// - Secrets (initial sequence numbers, port offsets, timestamp offsets), the dispatcher's hash
//   seed, endpoint transmit hashes and SYN-cookie keys come from a ChaCha20 generator keyed from
//   getrandom(2): none is predictable from what peers observe.
// - Received packets reach the protocol on the link's receive task (`QueuePacket`,
//   `HandleUnknownDestinationPacket`); neither takes an endpoint lock.
// - Options: see protocol_options.h.
// - TIME-WAIT: an endpoint its owner closed leaves a compact record in the protocol's table
//   (time_wait.h), which the demultiplexer consults before the less specific forms.
//
// Thread safety: every operation may be called from any thread.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_PROTOCOL_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_PROTOCOL_H_

#include <cstdint>
#include <memory>

#include "pkg/rand/rand.h"
#include "pkg/sync/mutex.h"
#include "pkg/tcpip/ports/ports.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/protocol_options.h"
#include "pkg/tcpip/transport/tcp/segment.h"
#include "pkg/tcpip/transport/tcp/time_wait.h"

namespace pkg::tcpip::transport::tcp {

class dispatcher;
class endpoint;

inline constexpr TransportProtocolNumber ProtocolNumber = 6;
// TIME-WAIT records a protocol keeps at most (the oldest is recycled): below the ephemeral port
// count, so that records alone never leave a destination without a port.
inline constexpr size_t kMaxTimeWaitRecords = 32768;

struct ProtocolSettings {
  // Processor tasks; 0 means one per logical CPU.
  int processors = 0;
};

class protocol final : public stack::TransportProtocol,
                       public stack::QueuedTransportProtocol,
                       public stack::ClosedConnectionRecords {
 public:
  protocol(stack::Stack* s, ProtocolSettings settings);
  ~protocol() override;

  // stack::TransportProtocol.
  TransportProtocolNumber Number() const override { return ProtocolNumber; }
  int MinimumPacketSize() const override { return 20; }
  bool Parse(stack::PacketBuffer* pkt) override;
  Ports ParsePorts(std::span<const uint8_t> hdr) const override;
  stack::UnknownDestinationPacketDisposition HandleUnknownDestinationPacket(
      const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) override;
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewEndpoint(NetworkProtocolNumber net,
                                                        waiter::Queue* wq) override;
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewRawEndpoint(NetworkProtocolNumber net,
                                                           waiter::Queue* wq) override;
  Error Option(GettableTransportProtocolOption& opt) override { return options_.Option(opt); }
  Error SetOption(SettableTransportProtocolOption& opt) override { return options_.SetOption(opt); }
  void Close() override;
  void Wait() override;
  void Pause() override;
  void Resume() override;

  // stack::QueuedTransportProtocol: a packet the demultiplexer matched to a TCP endpoint.
  void QueuePacket(const std::shared_ptr<stack::TransportEndpoint>& ep,
                   const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) override;

  // stack::ClosedConnectionRecords: the TIME-WAIT records.
  bool HasClosedConnectionRecords() const override { return !timeWait_->empty(); }
  bool HandleClosedConnectionPacket(const stack::TransportEndpointID& id,
                                    stack::PacketBuffer* pkt) override;
  timeWaitTable& timeWaitRecords() { return *timeWait_; }

  // The typed endpoint behind NewEndpoint.
  std::shared_ptr<endpoint> newEndpoint(NetworkProtocolNumber net, waiter::Queue* wq);

  // The timestamp offset of connections from `src` to `dst` (milliseconds).
  uint32_t tsOffset(const Address& src, const Address& dst) const;
  uint32_t seqnumSecret() const { return seqnumSecret_; }
  uint32_t portOffsetSecret() const { return portOffsetSecret_; }
  // 32 random bits from the protocol's secure generator.
  uint32_t randomUint32();
  // 63 random bits from the same generator.
  int64_t randomInt63();

  stack::Stack* stack() const { return stack_; }
  const protocolOptions& options() const { return options_; }
  dispatcher& segmentDispatcher() { return *dispatcher_; }
  // The stack's port table, which every transport protocol shares.
  ports::PortManager& portManager() { return stack_->PortManager(); }
  int processorCount() const;

 private:
  stack::Stack* const stack_;
  protocolOptions options_;
  sync::Mutex randMu_;
  rand::ChaChaSource rand_ TAMS_GUARDED_BY(randMu_);
  // Written once before the protocol is published.
  uint32_t seqnumSecret_ = 0;
  uint32_t portOffsetSecret_ = 0;
  uint32_t tsOffsetSecret_ = 0;
  std::unique_ptr<dispatcher> dispatcher_;
  std::shared_ptr<timeWaitTable> timeWait_;
};

// The factory the stack calls.
stack::TransportProtocolFactory NewProtocol(ProtocolSettings settings = {});

// The TTL to send with: for IPv4 `ipv4TTL`, or the route's default when it is 0; for IPv6
// `ipv6HopLimit` (cut to 8 bits), or the default when it is -1. Another protocol is fatal.
uint8_t calculateTTL(stack::Route* r, uint8_t ipv4TTL, int16_t ipv6HopLimit);

// Answers `s` with a reset built only from `s` (RFC 793). Returns the route or write error.
Error replyWithReset(stack::Stack* st, segment* s, uint8_t tos, uint8_t ipv4TTL,
                     int16_t ipv6HopLimit);

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_PROTOCOL_H_
