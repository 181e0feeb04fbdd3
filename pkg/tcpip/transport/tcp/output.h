// File: pkg/tcpip/transport/tcp/output.h
//
// How TCP segments leave the stack: the field set of one outgoing segment, header encoding with
// its checksum, the stack-side split of an oversized packet into MSS pieces, the option
// encoders of SYN and ordinary segments and their buffer pool, and the route facts the senders
// need.
//
//   outgoingFields f{.id = id, .ttl = ttl, .flags = header::TCPFlagRst, .seq = seq};
//   PacketRef p = PacketRef::Adopt(stack::NewPacketBuffer(
//       {.ReserveHeaderBytes = 20 + routeMaxHeaderLength(r)}));
//   Error err = sendTCP(r, f, p.get(), {}, nullptr);
//
// Contract:
// - `sendTCP` does not take over the caller's packet reference; pieces it makes for stack-side
//   segmentation are its own and released before it returns.
// - Windows above 65535 are sent as 65535 (callers apply window scaling first).
// - Option bytes are always a multiple of 4 and at most 40; anything else is the internal fault
//   "unexpected option encoding".
//
// Thread safety: stateless apart from the option pool, which is safe for concurrent use.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_OUTPUT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_OUTPUT_H_

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/stack/stack.h"

namespace pkg::tcpip::transport::tcp {

inline constexpr int kMaxOptionSize = 40;

// The field set of one outgoing segment.
struct outgoingFields {
  stack::TransportEndpointID id;  // source = local, destination = remote
  uint8_t ttl = 0;
  uint8_t tos = 0;
  uint8_t flags = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint32_t rcvWnd = 0;
  std::span<const uint8_t> opts;
  uint32_t txHash = 0;
};

// Route facts, read from the route's outgoing network endpoint and NIC.
uint32_t routeMTU(stack::Route* r);
uint16_t routeMaxHeaderLength(stack::Route* r);
uint8_t routeDefaultTTL(stack::Route* r);
bool routeRequiresTXTransportChecksum(stack::Route* r);
bool routeLoopsBack(stack::Route* r);
// Hands a packet whose transport header is written to the route's network endpoint.
Error routeWritePacket(stack::Route* r, const stack::NetworkHeaderParams& params,
                       stack::PacketBuffer* pkt);

// Writes the TCP header in front of the packet's payload.
void buildTCPHdr(stack::Route* r, const outgoingFields& f, stack::PacketBuffer* pkt,
                 const stack::GSO& gso);
// Sends one prepared packet as one or more segments; returns the write error.
Error sendTCP(stack::Route* r, outgoingFields f, stack::PacketBuffer* pkt, const stack::GSO& gso,
              const PacketOwner* owner);

// A pooled 40-byte option buffer; returned to the pool on destruction.
class optionBuffer {
 public:
  optionBuffer();
  ~optionBuffer();
  optionBuffer(const optionBuffer&) = delete;
  optionBuffer& operator=(const optionBuffer&) = delete;
  std::span<uint8_t> room() { return {buf_, kMaxOptionSize}; }
  std::span<const uint8_t> bytes() const { return {buf_, len_}; }
  void setLen(size_t n) { len_ = n; }

 private:
  uint8_t* buf_;
  size_t len_ = 0;
};

// SYN options in the order MSS; SACK-permitted and timestamps (NOP, NOP before timestamps or
// SACK-permitted alone); NOP and window scale when WS >= 0.
void makeSynOptions(const header::TCPSynOptions& opts, optionBuffer* out);

// Options of an ordinary segment: NOP NOP timestamps when `ts`; NOP NOP SACK blocks when
// `sack` and blocks are given (as many as fit).
void makeOptions(bool ts, uint32_t tsVal, uint32_t tsEcr, bool sack,
                 std::span<const header::SACKBlock> blocks, optionBuffer* out);

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_OUTPUT_H_
