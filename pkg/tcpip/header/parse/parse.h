// File: pkg/tcpip/header/parse/parse.h
//
// Moves the network or transport header of a received packet out of its data into the packet's
// header slot, records the protocol number and trims link-layer padding. Each protocol calls its
// function once per packet before validating anything; these functions only decide how many
// bytes belong to the header.
//
//   if (!parse::IPv4(pkt)) return drop();
//   header::IPv4 ip(pkt->NetworkHeader().Slice());
//
// A short packet gives false (or ok = false); malformed bytes are never fatal. Calling a function
// twice for the same header slot of one packet is the packet buffer's fatal fault.
#ifndef TAMS_PKG_TCPIP_HEADER_PARSE_PARSE_H_
#define TAMS_PKG_TCPIP_HEADER_PARSE_PARSE_H_

#include <cstdint>

#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::header::parse {

bool ARP(stack::PacketBuffer* pkt);
bool IPv4(stack::PacketBuffer* pkt);

struct IPv6Result {
  TransportProtocolNumber proto = 0;
  uint32_t fragID = 0;
  uint16_t fragOffset = 0;  // in 8-byte units
  bool fragMore = false;
  bool ok = false;
};
IPv6Result IPv6(stack::PacketBuffer* pkt);

bool UDP(stack::PacketBuffer* pkt);
bool TCP(stack::PacketBuffer* pkt);
bool ICMPv4(stack::PacketBuffer* pkt);
bool ICMPv6(stack::PacketBuffer* pkt);

}  // namespace pkg::tcpip::header::parse

#endif  // TAMS_PKG_TCPIP_HEADER_PARSE_PARSE_H_
