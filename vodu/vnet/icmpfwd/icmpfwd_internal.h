// File: vodu/vnet/icmpfwd/icmpfwd_internal.h
//
// The parts of the ICMP forwarder that need neither a stack nor a host socket, apart so that
// tests can drive them with bytes of their own:
//
//   EchoTable         the bounded record of the guest's echo requests in flight: the host socket
//                     sends every request under its own identifier and a sequence number of the
//                     table's choosing, and a reply or error about it is turned back into the
//                     guest's identifier, sequence number and checksum through it;
//   ParseQueuedError  one entry of a host socket's error queue (the extended error with the
//                     offender's address, and the original destination) from a received msghdr;
//   RewriteRaw*       what a raw host socket received, rewritten in place for the guest;
//   Write*/Prepend*   the IPv4 and IPv6 headers and ICMP error messages built in front of bytes
//                     that already lie in a buffer with room before them.
//
// Byte order: every multi-byte field written into a packet is in network byte order; the
// numbers passed in and returned (identifiers, sequence numbers, ports, checksums as read from
// the wire) are host values of the 16-bit field as it reads big-endian.
//
// Contract: the functions here read only within the spans they are given and never fail on
// malformed input: they return nullopt, or the caller checks the sizes they name.
//
// Thread safety: EchoTable is safe for concurrent use; the rest are pure functions.
#ifndef TAMS_VODU_VNET_ICMPFWD_ICMPFWD_INTERNAL_H_
#define TAMS_VODU_VNET_ICMPFWD_ICMPFWD_INTERNAL_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/udp.h"
#include "vodu/vnet/icmpfwd/flow.h"

namespace vodu::vnet::icmpfwd::internal {

// An ICMP message's fixed part, the same in both families.
inline constexpr size_t kICMPHeaderSize = pkg::tcpip::header::ICMPv4MinimumSize;
static_assert(kICMPHeaderSize == pkg::tcpip::header::ICMPv6MinimumSize);
// Room in front of received bytes for the largest set of headers built there: an outer IPv6
// header, an ICMPv6 header, a quoted IPv6 header and a quoted UDP header.
inline constexpr size_t kHeadroom = pkg::tcpip::header::IPv6MinimumSize + kICMPHeaderSize +
                                    pkg::tcpip::header::IPv6MinimumSize +
                                    pkg::tcpip::header::UDPMinimumSize;
// ICMP errors are kept within these sizes (RFC 1812 4.3.2.3, RFC 4443 2.4): their quote is cut.
inline constexpr size_t kMaxError4 = 576;
inline constexpr size_t kMaxError6 = 1280;
// The echo requests remembered per family. A reply that arrives after this many newer requests
// has lost its record and is dropped.
inline constexpr size_t kEchoSlots = 4096;

// What the guest's echo request held where the host socket's copy differs, and what it was sent
// to.
struct EchoRecord {
  uint16_t ident = 0;     // the guest's identifier
  uint16_t seq = 0;       // the guest's sequence number
  uint16_t checksum = 0;  // the guest's ICMP checksum field
  uint8_t ttl = 0;        // TTL or hop limit the guest gave the request
  uint8_t tos = 0;        // TOS or traffic class
  pkg::tcpip::Address dst;
};

class EchoTable {
 public:
  // REQUIRES: `slots` is a power of two between 1 and 65536.
  explicit EchoTable(size_t slots = kEchoSlots);
  EchoTable(const EchoTable&) = delete;
  EchoTable& operator=(const EchoTable&) = delete;

  // Records a request and returns the sequence number to send it with. The record replaces the
  // one of the request sent `slots` requests before.
  uint16_t Put(const EchoRecord& r) TAMS_LOCKS_EXCLUDED(mu_);
  // The record of the request sent with `wire_seq` to `dst`, while it is kept. A record stays
  // until it is replaced, so duplicated replies find it too.
  std::optional<EchoRecord> Find(uint16_t wire_seq, const pkg::tcpip::Address& dst) const
      TAMS_LOCKS_EXCLUDED(mu_);
  size_t slots() const { return mask_ + 1; }

 private:
  struct Slot {
    bool used = false;
    uint16_t wire_seq = 0;
    EchoRecord rec;
  };
  const size_t mask_;
  mutable base::Mutex mu_;
  std::vector<Slot> slots_ TAMS_GUARDED_BY(mu_);
  uint16_t next_ TAMS_GUARDED_BY(mu_) = 0;
};

// One entry of a socket's error queue (IP_RECVERR / IPV6_RECVERR).
struct QueuedError {
  int err = 0;         // the errno the kernel attached (ee_errno)
  uint8_t origin = 0;  // SO_EE_ORIGIN_ICMP or SO_EE_ORIGIN_ICMP6 for errors from the network
  uint8_t type = 0;    // ICMP type and code as the offender sent them
  uint8_t code = 0;
  uint32_t info = 0;             // the next-hop MTU of a fragmentation-needed error
  pkg::tcpip::Address offender;  // who sent the error (4 or 16 bytes)
  pkg::tcpip::Address dst;       // the destination of the datagram it is about
  uint16_t dst_port = 0;         // its destination port (0 for ICMP)
};

// The error of a msghdr that recvmsg(MSG_ERRQUEUE) filled for a socket of `family` (AF_INET or
// AF_INET6): its extended-error control message, the offender that follows it and msg_name.
// nullopt when an entry is missing, short or of another family.
std::optional<QueuedError> ParseQueuedError(const msghdr& m, int family);

// Sets the checksum field of the IPv4 header `h`, options included (its length field says how
// long it is). REQUIRES: h.size() covers that length.
void SetIPv4HeaderChecksum(std::span<uint8_t> h);
// Writes a 20-byte IPv4 header without options, checksum included. REQUIRES: out.size() >= 20,
// 4-byte addresses.
void WriteIPv4Header(std::span<uint8_t> out, uint8_t tos, uint8_t ttl, uint8_t proto,
                     uint16_t total_len, const pkg::tcpip::Address& src,
                     const pkg::tcpip::Address& dst);
// Writes a 40-byte IPv6 header. REQUIRES: out.size() >= 40, 16-byte addresses, flow < 2^20.
void WriteIPv6Header(std::span<uint8_t> out, uint8_t tclass, uint32_t flow, uint16_t payload_len,
                     uint8_t next_header, uint8_t hop_limit, const pkg::tcpip::Address& src,
                     const pkg::tcpip::Address& dst);
// Sets the checksum field of an ICMPv4 message (at least 8 bytes) over all of `msg`.
void SetICMPv4Checksum(std::span<uint8_t> msg);
// Sets the checksum field of an ICMPv6 message (at least 8 bytes) over the pseudo-header and all
// of `msg`.
void SetICMPv6Checksum(std::span<uint8_t> msg, const pkg::tcpip::Address& src,
                       const pkg::tcpip::Address& dst);
// The full UDP checksum field value of a datagram (header with a zero checksum field, and
// payload) between `src` and `dst`; 0xffff stands for a computed 0.
uint16_t UDPChecksum(std::span<const uint8_t> datagram, const pkg::tcpip::Address& src,
                     const pkg::tcpip::Address& dst);

// The fields of an ICMP error built here about a datagram whose transport bytes are quoted.
struct ErrorFields {
  uint8_t type = 0;
  uint8_t code = 0;
  uint32_t rest = 0;        // bytes 4-7 of the ICMP header (the MTU of fragmentation needed)
  pkg::tcpip::Address src;  // the sender of the error
  pkg::tcpip::Address dst;  // the guest
  uint8_t quoted_proto = 0;
  uint8_t quoted_tos = 0;
  uint8_t quoted_ttl = 0;
  pkg::tcpip::Address quoted_src;
  pkg::tcpip::Address quoted_dst;
};

// The quoted transport bytes lie at buf[at, at + len). Writes the quoted IP header, the ICMP
// header and the outer IP header in front of them, cuts the quote so that the error stays
// within kMaxError4 / kMaxError6, and computes every checksum. Returns the packet, a sub-span of
// `buf`. The quoted header's length field is the length of what is quoted (its header and the
// quoted bytes). REQUIRES: at >= 48 (IPv4) or 88 (IPv6), at + len <= buf.size(), addresses of
// the family's length.
std::span<uint8_t> PrependError4(std::span<uint8_t> buf, size_t at, size_t len,
                                 const ErrorFields& f);
std::span<uint8_t> PrependError6(std::span<uint8_t> buf, size_t at, size_t len,
                                 const ErrorFields& f, uint32_t flow);

// A destination-unreachable message about `packet` (an IPv4 or IPv6 packet starting with its
// network header) from `src` to `dst`: the quote is the packet cut to 68 bytes (IPv4) or to
// what fits a 1280-byte message (IPv6). REQUIRES: addresses of the family's length.
std::vector<uint8_t> BuildDestUnreachable4(std::span<const uint8_t> packet, uint8_t code,
                                           const pkg::tcpip::Address& src,
                                           const pkg::tcpip::Address& dst);
std::vector<uint8_t> BuildDestUnreachable6(std::span<const uint8_t> packet, uint8_t code,
                                           const pkg::tcpip::Address& src,
                                           const pkg::tcpip::Address& dst, uint32_t flow);

// What a raw ICMP socket received, rewritten in place into the packet for the guest, and the
// guest address it goes to: `last` (the last source) or, for an error quoting a UDP datagram of
// a guest flow, that flow's address.
// - Echo replies pass unchanged but for the destination (IPv6: the checksum follows the
//   pseudo-header's destination, from `arrived_at` to the guest).
// - Destination unreachable and time exceeded: the quoted header's length field becomes the
//   length quoted; a quoted ICMP message gets `last` as its source, a quoted UDP datagram of a
//   flow `lookup` knows the guest's address and port (its checksum adjusted, or left 0), a
//   quoted TCP segment nothing more; every checksum is computed anew.
// - nullopt (drop): other types, other quoted protocols, UDP of no guest flow, quotes too short
//   to hold their header and 8 bytes, or no last source of the family.
// IPv4: `p` is the packet with its IP header; shorter than 28 bytes is the error "packet too
// small", a malformed header another kProtocol error. IPv6: `m` is the ICMPv6 message from `src`;
// the caller writes the IPv6 header.
base::Result<std::optional<pkg::tcpip::Address>> RewriteRawReply4(
    std::span<uint8_t> p, const pkg::tcpip::Address& last, const LookupExternalConnFunc& lookup);
std::optional<pkg::tcpip::Address> RewriteRawReply6(std::span<uint8_t> m,
                                                    const pkg::tcpip::Address& src,
                                                    const pkg::tcpip::Address& arrived_at,
                                                    const pkg::tcpip::Address& last,
                                                    const LookupExternalConnFunc& lookup);

}  // namespace vodu::vnet::icmpfwd::internal

#endif  // TAMS_VODU_VNET_ICMPFWD_ICMPFWD_INTERNAL_H_
