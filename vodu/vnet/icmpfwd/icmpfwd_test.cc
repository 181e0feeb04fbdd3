// The ICMP forwarder's packet building and its input parsing, with bytes made here, and the
// unreachable messages it injects into a stack whose link records what it sends.
#include "vodu/vnet/icmpfwd/icmpfwd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/recording_link.h"
#include "pkg/tcpip/transport/icmp/endpoint.h"
#include "vodu/vnet/icmpfwd/icmpfwd_internal.h"
#include "vodu/vnet/netutil/netutil.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"

namespace vodu::vnet::icmpfwd {
namespace {

namespace tcpip = pkg::tcpip;
namespace stack = pkg::tcpip::stack;
namespace checksum = pkg::tcpip::checksum;
namespace pa = vodu::vnet::pellitonaddr;
using namespace internal;  // NOLINT: the package's own internals

tcpip::Address A(const char* text) { return netutil::ParseTcpipAddress(text); }
// Reads a 16-bit field in network byte order. There is no bounds check, so `at + 1` must lie
// inside the vector; the tests assert the size before they call it.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
// A stored Internet checksum makes the sum over the covered bytes, itself included, come out as
// 0xffff. Only the first 20 bytes are summed, so a header with options fails here and has to be
// summed over its full length instead.
bool IPv4HeaderValid(std::span<const uint8_t> h) {
  return checksum::Checksum(h.first(tcpip::header::IPv4MinimumSize), 0) == 0xffff;
}
bool ICMPv4Valid(std::span<const uint8_t> m) { return checksum::Checksum(m, 0) == 0xffff; }
// ICMPv6 also sums a pseudo-header of both addresses, the length and next header 58. The sum does
// not depend on order, so swapped addresses would still pass; that is why the tests compare the
// address fields separately.
bool ICMPv6Valid(std::span<const uint8_t> m, const tcpip::Address& src, const tcpip::Address& dst) {
  const uint16_t ph =
      pkg::tcpip::header::PseudoHeaderChecksum(58, src, dst, static_cast<uint16_t>(m.size()));
  return checksum::Checksum(m, ph) == 0xffff;
}

// A guest IPv4 packet of `size` bytes from `src` (TCP, a pattern after the header).
std::vector<uint8_t> Packet4(size_t size, const tcpip::Address& src, const tcpip::Address& dst) {
  std::vector<uint8_t> p(size);
  // The factor 7 is odd, so the pattern repeats only after 256 bytes and a quote that starts at
  // the wrong offset does not compare equal. The header written next replaces the first 20 bytes,
  // so `size` must be at least that.
  for (size_t i = 0; i < size; i++) p[i] = static_cast<uint8_t>(i * 7);
  WriteIPv4Header(p, 0, 64, 6, static_cast<uint16_t>(size), src, dst);
  return p;
}
std::vector<uint8_t> Packet6(size_t size, const tcpip::Address& src, const tcpip::Address& dst) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; i++) p[i] = static_cast<uint8_t>(i * 7);
  // The IPv6 length field leaves out the 40-byte header, so `size` must be at least 40 or the
  // subtraction wraps. A packet of 60 bytes carries a length of 20.
  WriteIPv6Header(p, 0, 0, static_cast<uint16_t>(size - tcpip::header::IPv6MinimumSize), 6, 64, src,
                  dst);
  return p;
}

TEST(EchoTable, FindsTheRequestOfASequenceNumberUntilItIsReplaced) {
  // Four slots are few enough that the test can fill the table and can name another number of the
  // same slot by adding 4.
  EchoTable t(4);
  const tcpip::Address d1 = A("203.0.113.7"), d2 = A("203.0.113.8");
  // Put returns the sequence number to use on the wire, which is separate from the guest's own
  // `seq`. Find takes the wire number and gives the guest's values back.
  const uint16_t s0 = t.Put({.ident = 0x1234, .seq = 1, .checksum = 0xabcd, .dst = d1});
  const uint16_t s1 = t.Put({.ident = 0x1234, .seq = 2, .dst = d2});
  ASSERT_NE(s0, s1);
  struct Case {
    const char* name;
    uint16_t wire;
    tcpip::Address dst;
    bool found;
    uint16_t seq;
  };
  // A lookup must match the number and the destination. Finding an entry does not use it up, so a
  // duplicate reply is found again. `s0 + 4` falls on the slot of `s0` in a table of four, so the
  // table has to compare the whole number and not just the slot.
  const Case cases[] = {
      {"first", s0, d1, true, 1},
      {"second", s1, d2, true, 2},
      {"duplicate reply", s0, d1, true, 1},
      {"other destination", s0, d2, false, 0},
      {"never sent", static_cast<uint16_t>(s1 + 1), d2, false, 0},
      {"same slot, other number", static_cast<uint16_t>(s0 + 4), d1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t.Find(c.wire, c.dst);
    ASSERT_EQ(r.has_value(), c.found);
    if (r) {
      EXPECT_EQ(r->seq, c.seq);
    }
  }
  // Dereferencing without a check is fine here because the loop above has already asserted that
  // this pair is found.
  EXPECT_EQ(t.Find(s0, d1)->ident, 0x1234);
  EXPECT_EQ(t.Find(s0, d1)->checksum, 0xabcd);
  // Four more requests take every slot: the first two are gone, the table keeps its size.
  for (int i = 0; i < 4; i++) t.Put({.seq = static_cast<uint16_t>(10 + i), .dst = d1});
  EXPECT_FALSE(t.Find(s0, d1));
  EXPECT_FALSE(t.Find(s1, d2));
  EXPECT_EQ(t.slots(), 4u);
}

TEST(EchoTable, SequenceNumbersWrapAround) {
  EchoTable t(kEchoSlots);
  const tcpip::Address d = A("203.0.113.7");
  uint16_t last = 0;
  // 70000 requests are more than the 65536 values of a 16-bit number, so the wire numbers have to
  // start over. The guest's `seq` is cut in the same way: 69999 is stored as 69999 - 65536 = 4463.
  for (int i = 0; i < 70000; i++) last = t.Put({.seq = static_cast<uint16_t>(i), .dst = d});
  auto r = t.Find(last, d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, static_cast<uint16_t>(69999));
  // One table length back lies the same slot, which a later request has taken since. The cast
  // keeps the subtraction within 16 bits if `last` is smaller than the table.
  EXPECT_FALSE(t.Find(static_cast<uint16_t>(last - kEchoSlots), d));
}

// A msghdr as recvmsg(MSG_ERRQUEUE) fills it, with parts to break.
struct ErrMsg {
  // CMSG_FIRSTHDR treats the start of this buffer as a cmsghdr, so it needs that type's alignment.
  // 256 bytes is ample: the largest entry here has 16 + 28 = 44 bytes of data after its header.
  alignas(cmsghdr) uint8_t control[256] = {};
  sockaddr_storage name{};
  // Points into `name` and `control` of this same object. A copied ErrMsg would still refer to the
  // buffers of the original, so build it in place and pass it by reference.
  msghdr m{};

  // `cmsg_data_len` sets both the length the control message claims and how much of the data is
  // copied into it, so a short value gives an entry that is consistent but incomplete.
  ErrMsg(int family, size_t cmsg_data_len, int level, int type) {
    sock_extended_err ee{};
    ee.ee_errno = EHOSTUNREACH;
    ee.ee_origin = family == AF_INET ? SO_EE_ORIGIN_ICMP : SO_EE_ORIGIN_ICMP6;
    ee.ee_type = 3;
    ee.ee_code = 1;
    ee.ee_info = 1400;
    // The offender's address. The kernel puts it straight after the sock_extended_err, and the
    // constructor lays it out in the same way below.
    sockaddr_storage off{};
    if (family == AF_INET) {
      auto* o = reinterpret_cast<sockaddr_in*>(&off);
      o->sin_family = AF_INET;
      inet_pton(AF_INET, "198.51.100.2", &o->sin_addr);
      auto* n = reinterpret_cast<sockaddr_in*>(&name);
      n->sin_family = AF_INET;
      n->sin_port = htons(9);
      inet_pton(AF_INET, "203.0.113.7", &n->sin_addr);
      m.msg_namelen = sizeof(sockaddr_in);
    } else {
      auto* o = reinterpret_cast<sockaddr_in6*>(&off);
      o->sin6_family = AF_INET6;
      inet_pton(AF_INET6, "2001:db8:1::2", &o->sin6_addr);
      auto* n = reinterpret_cast<sockaddr_in6*>(&name);
      n->sin6_family = AF_INET6;
      n->sin6_port = htons(9);
      inet_pton(AF_INET6, "2001:db8:2::7", &n->sin6_addr);
      m.msg_namelen = sizeof(sockaddr_in6);
    }
    m.msg_name = &name;
    m.msg_control = control;
    // Must be set before CMSG_FIRSTHDR, which returns null when the control length is too small
    // for one header.
    m.msg_controllen = CMSG_SPACE(cmsg_data_len);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(cmsg_data_len);
    // Sized for the larger IPv6 case. Copying sizeof(sockaddr_in6) from `off` is fine for IPv4
    // too, since `off` is a sockaddr_storage, and the bytes past the IPv4 address are zero. The
    // last copy is cut to `cmsg_data_len`, so a length of 43 loses the final byte of an IPv6
    // offender.
    uint8_t data[sizeof ee + sizeof(sockaddr_in6)] = {};
    std::memcpy(data, &ee, sizeof ee);
    std::memcpy(data + sizeof ee, &off, sizeof(sockaddr_in6));
    std::memcpy(CMSG_DATA(c), data, std::min(cmsg_data_len, sizeof data));
  }
};

TEST(ParseQueuedError, TakesOnlyWholeEntriesOfTheSocketsFamily) {
  // The shortest data that counts as whole: 16 + 16 = 32 bytes for IPv4 and 16 + 28 = 44 for IPv6.
  const size_t full4 = sizeof(sock_extended_err) + sizeof(sockaddr_in);
  const size_t full6 = sizeof(sock_extended_err) + sizeof(sockaddr_in6);
  struct Case {
    const char* name;
    int family;
    size_t len;
    int level, type;
    // The family the parser is told to expect. It is kept apart from `family`, which builds the
    // message, so that the two can disagree.
    int parse_family;
    // Damages a message that was built correctly, so each such case fails for one reason. Lambdas
    // without captures convert to this pointer type, and null leaves the message as it is.
    void (*breakit)(ErrMsg&);
    bool ok;
  };
  // Entries fail when the control data is missing, shorter than it claims or of another kind, and
  // when the name or the offender does not fit the family. With "control cut", the buffer ends 8
  // bytes into the data while cmsg_len still claims all 32.
  const Case cases[] = {
      {"IPv4", AF_INET, full4, SOL_IP, IP_RECVERR, AF_INET, nullptr, true},
      {"IPv6", AF_INET6, full6, SOL_IPV6, IPV6_RECVERR, AF_INET6, nullptr, true},
      {"no offender", AF_INET, sizeof(sock_extended_err), SOL_IP, IP_RECVERR, AF_INET, nullptr,
       false},
      {"short offender", AF_INET6, full6 - 1, SOL_IPV6, IPV6_RECVERR, AF_INET6, nullptr, false},
      {"other message", AF_INET, full4, SOL_IP, IP_TTL, AF_INET, nullptr, false},
      {"other family's message", AF_INET, full4, SOL_IP, IP_RECVERR, AF_INET6, nullptr, false},
      {"no control", AF_INET, full4, SOL_IP, IP_RECVERR, AF_INET,
       [](ErrMsg& e) { e.m.msg_controllen = 0; }, false},
      {"control cut", AF_INET, full4, SOL_IP, IP_RECVERR, AF_INET,
       [](ErrMsg& e) { e.m.msg_controllen = CMSG_LEN(8); }, false},
      {"cmsg length below its header", AF_INET, full4, SOL_IP, IP_RECVERR, AF_INET,
       [](ErrMsg& e) { CMSG_FIRSTHDR(&e.m)->cmsg_len = 4; }, false},
      {"no name", AF_INET, full4, SOL_IP, IP_RECVERR, AF_INET,
       [](ErrMsg& e) { e.m.msg_name = nullptr; }, false},
      {"short name", AF_INET6, full6, SOL_IPV6, IPV6_RECVERR, AF_INET6,
       [](ErrMsg& e) { e.m.msg_namelen = sizeof(sockaddr_in); }, false},
      {"offender of another family", AF_INET, full4, SOL_IP, IP_RECVERR, AF_INET,
       [](ErrMsg& e) {
         // The offender starts right behind the sock_extended_err. Only its family changes; the
         // address bytes and all lengths stay good, so the family check alone can refuse it.
         auto* d = CMSG_DATA(CMSG_FIRSTHDR(&e.m)) + sizeof(sock_extended_err);
         reinterpret_cast<sockaddr*>(d)->sa_family = AF_UNIX;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrMsg e(c.family, c.len, c.level, c.type);
    if (c.breakit != nullptr) c.breakit(e);
    auto q = ParseQueuedError(e.m, c.parse_family);
    ASSERT_EQ(q.has_value(), c.ok);
    if (!q) continue;
    EXPECT_EQ(q->err, EHOSTUNREACH);
    EXPECT_EQ(q->type, 3);
    EXPECT_EQ(q->code, 1);
    EXPECT_EQ(q->info, 1400u);
    // The name holds the port in network order, so 9 here shows that the parser converts it.
    EXPECT_EQ(q->dst_port, 9);
    EXPECT_EQ(q->offender, A(c.family == AF_INET ? "198.51.100.2" : "2001:db8:1::2"));
    EXPECT_EQ(q->dst, A(c.family == AF_INET ? "203.0.113.7" : "2001:db8:2::7"));
  }
}

TEST(BuildDestUnreachable, QuotesThePacketCutToTheLimit) {
  const tcpip::Address gw4 = pa::GatewayIP4(), guest4 = pa::GuestIP4();
  const tcpip::Address gw6 = pa::GatewayIP6(), guest6 = pa::GuestIP6();
  struct Case {
    bool v6;
    size_t size;
    uint8_t code;
    size_t want_total;
  };
  // The expected size is the headers plus the quote. IPv4 adds 20 + 8 bytes and quotes at most 68,
  // so 40 gives 68, 68 gives 96, and 69 still gives 96. IPv6 adds 40 + 8 and stops at 1280 in
  // total, so a packet of 1232 bytes is the largest quoted whole.
  const Case cases[] = {
      {false, 20, 0, 48}, {false, 40, 1, 68},    {false, 68, 0, 96},
      {false, 69, 1, 96}, {false, 1500, 0, 96},  {true, 40, 0, 88},
      {true, 60, 3, 108}, {true, 1232, 0, 1280}, {true, 2000, 3, 1280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.v6 ? "IPv6 " : "IPv4 ") + std::to_string(c.size));
    if (!c.v6) {
      const auto pkt = Packet4(c.size, guest4, A("192.0.2.1"));
      const auto out = BuildDestUnreachable4(pkt, c.code, gw4, guest4);
      // A fatal check, because the comparison of the quote below reads as many bytes of `pkt` as
      // the message holds; a message that is too long would run past its end.
      ASSERT_EQ(out.size(), c.want_total);
      EXPECT_TRUE(IPv4HeaderValid(out));
      EXPECT_EQ(U16(out, 2), out.size());
      EXPECT_EQ(out[9], 1);
      EXPECT_EQ(tcpip::AddrFrom4Slice(std::span(out).subspan(12, 4)), gw4);
      EXPECT_EQ(tcpip::AddrFrom4Slice(std::span(out).subspan(16, 4)), guest4);
      const std::span<const uint8_t> m = std::span(out).subspan(20);
      EXPECT_EQ(m[0], 3);
      EXPECT_EQ(m[1], c.code);
      EXPECT_TRUE(ICMPv4Valid(m));
      EXPECT_TRUE(std::equal(m.begin() + 8, m.end(), pkt.begin()));
    } else {
      const auto pkt = Packet6(c.size, guest6, A("2001:db8::1"));
      const auto out = BuildDestUnreachable6(pkt, c.code, gw6, guest6, 0x12345);
      ASSERT_EQ(out.size(), c.want_total);
      EXPECT_EQ(out[0] >> 4, 6);
      // The flow label is the low 20 bits of the first 32-bit word. With version 6 and traffic
      // class 0 the two halves are 0x6001 and 0x2345, and the mask leaves 0x12345.
      EXPECT_EQ((U16(out, 0) << 16 | U16(out, 2)) & 0xfffff, 0x12345);
      EXPECT_EQ(U16(out, 4), out.size() - 40);
      EXPECT_EQ(out[6], 58);
      EXPECT_EQ(out[7], 64);
      const std::span<const uint8_t> m = std::span(out).subspan(40);
      EXPECT_EQ(m[0], 1);
      EXPECT_EQ(m[1], c.code);
      EXPECT_TRUE(ICMPv6Valid(m, gw6, guest6));
      EXPECT_TRUE(std::equal(m.begin() + 8, m.end(), pkt.begin()));
    }
  }
}

// Errors rebuilt in front of quoted bytes: the quoted header says what is quoted, the sizes stay
// within the limits, every checksum holds, and a quote of any length (none included) is safe.
TEST(PrependError, BuildsValidErrorsForAnyQuoteLength) {
  const tcpip::Address router4 = A("198.51.100.2"), guest4 = pa::GuestIP4(),
                       far4 = A("203.0.113.7");
  const tcpip::Address router6 = A("2001:db8:1::2"), guest6 = pa::GuestIP6(),
                       far6 = A("2001:db8:2::7");
  // The lengths go from no quote at all to far more than fits. The pairs 527/528 and 1192/1193 lie
  // at the edge for totals of 576 and 1280 bytes: 576 - 48 = 528 and 1280 - 88 = 1192. They are
  // written out, so they do not follow if kMaxError4 or kMaxError6 changes.
  for (size_t len : {size_t{0}, size_t{1}, size_t{8}, size_t{100}, size_t{527}, size_t{528},
                     size_t{1192}, size_t{1193}, size_t{5000}}) {
    SCOPED_TRACE(len);
    // The headers go into the kHeadroom bytes in front, and the quoted bytes start right after.
    // The 0xee filler makes a header byte that was not written unlikely to pass for a zero.
    std::vector<uint8_t> buf(kHeadroom + len, 0xee);
    {
      ErrorFields f{.type = 11,
                    .code = 0,
                    .rest = 0,
                    .src = router4,
                    .dst = guest4,
                    .quoted_proto = 1,
                    .quoted_tos = 0x10,
                    .quoted_ttl = 1,
                    .quoted_src = guest4,
                    .quoted_dst = far4};
      // Each family gets its own copy, so nothing written to the headroom for IPv4 can reach the
      // IPv6 half. The result is read while this copy is still alive.
      std::vector<uint8_t> b = buf;
      auto p = PrependError4(b, kHeadroom, len, f);
      // 48 is the outer IPv4 header (20), the ICMP header (8) and the rebuilt quoted header (20).
      // What is left below the limit goes to quoted data.
      const size_t quoted = std::min(len, kMaxError4 - 48);
      ASSERT_EQ(p.size(), 48 + quoted);
      EXPECT_TRUE(IPv4HeaderValid(p));
      EXPECT_EQ(p[20], 11);
      EXPECT_TRUE(ICMPv4Valid(p.subspan(20)));
      const auto q = p.subspan(28);
      EXPECT_TRUE(IPv4HeaderValid(q));
      // The quoted header must give the length after the cut, not `len`. With 100 quoted bytes it
      // says 120.
      EXPECT_EQ(static_cast<size_t>(q[2] << 8 | q[3]), 20 + quoted);
      EXPECT_EQ(q[1], 0x10);
      EXPECT_EQ(q[8], 1);
      EXPECT_EQ(tcpip::AddrFrom4Slice(q.subspan(12, 4)), guest4);
      EXPECT_EQ(tcpip::AddrFrom4Slice(q.subspan(16, 4)), far4);
    }
    {
      ErrorFields f{.type = 3,
                    .code = 0,
                    .rest = 0,
                    .src = router6,
                    .dst = guest6,
                    .quoted_proto = 58,
                    .quoted_tos = 0x20,
                    .quoted_ttl = 1,
                    .quoted_src = guest6,
                    .quoted_dst = far6};
      std::vector<uint8_t> b = buf;
      auto p = PrependError6(b, kHeadroom, len, f, 7);
      // The IPv6 headers take 40 + 8 + 40 = 88 bytes, and the rest of the limit is left for the
      // quote.
      const size_t quoted = std::min(len, kMaxError6 - 88);
      ASSERT_EQ(p.size(), 88 + quoted);
      EXPECT_EQ(static_cast<size_t>(p[4] << 8 | p[5]), p.size() - 40);
      EXPECT_TRUE(ICMPv6Valid(p.subspan(40), router6, guest6));
      const auto q = p.subspan(48);
      EXPECT_EQ(static_cast<size_t>(q[4] << 8 | q[5]), quoted);
      EXPECT_EQ(q[6], 58);
      // The traffic class lies across two bytes: its high half is the low nibble of the first and
      // its low half the high nibble of the second. For 0x20 these bytes begin 0x62 0x00, which
      // gives 2 << 4 | 0.
      EXPECT_EQ(((q[0] & 0xf) << 4) | q[1] >> 4, 0x20);
      EXPECT_EQ(tcpip::AddrFrom16Slice(q.subspan(8, 16)), guest6);
      EXPECT_EQ(tcpip::AddrFrom16Slice(q.subspan(24, 16)), far6);
    }
  }
}

TEST(UDPChecksum, ValidatesAndNeverWritesZero) {
  const tcpip::Address s = pa::GuestIP4(), d = A("203.0.113.7");
  // Source port 0x1234, destination port 9, length 13 (8 of header and 5 of "hello") and a
  // checksum field of zero, which must be zero while the sum is computed. The odd length also
  // covers the padding of the last byte.
  std::vector<uint8_t> dg = {0x12, 0x34, 0, 9, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  const uint16_t c = UDPChecksum(dg, s, d);
  dg[6] = static_cast<uint8_t>(c >> 8);
  dg[7] = static_cast<uint8_t>(c);
  const uint16_t ph = pkg::tcpip::header::PseudoHeaderChecksum(17, s, d, 13);
  EXPECT_EQ(checksum::Checksum(dg, ph), 0xffff);
  // Over IPv4 a zero in this field means that the sender computed no checksum, so a computed one
  // must not be written as zero.
  EXPECT_NE(c, 0);
}

// What a raw socket receives: errors from a router about datagrams the host sent from its own
// address, rewritten for the guest.
struct RawFixture {
  tcpip::Address host4 = A("198.51.100.1"), router4 = A("198.51.100.2"), far4 = A("203.0.113.7");
  tcpip::Address host6 = A("2001:db8:1::1"), router6 = A("2001:db8:1::2"),
                 far6 = A("2001:db8:2::7");
  tcpip::Address last4 = pa::GuestIP4(), last6 = pa::GuestIP6();
  // A guest flow other than the last source, so that the tests see which one an error goes to.
  tcpip::Address flow4 = A("198.19.248.3"), flow6 = A("fd07:b51a:cc66:f0::3");
  static constexpr uint16_t kHostPort = 40000, kGuestPort = 5353;
  // Knows a single host port, and the host address picks the IPv4 or the IPv6 flow; a datagram
  // from port 40001 therefore belongs to no guest. The lambda holds `this`, so a copy of the
  // fixture would still read the addresses of the original. Keep it as a plain local.
  LookupExternalConnFunc lookup = [this](const tcpip::Address& ip,
                                         uint16_t port) -> std::optional<GuestFlow> {
    if (port != kHostPort) return std::nullopt;
    if (ip == host4) return GuestFlow{flow4, kGuestPort};
    if (ip == host6) return GuestFlow{flow6, kGuestPort};
    return std::nullopt;
  };

  // The datagram the host sent: a UDP header (checksum or 0) and "hello".
  std::vector<uint8_t> Udp(const tcpip::Address& src, const tcpip::Address& dst, bool sum,
                           uint16_t port = kHostPort) const {
    std::vector<uint8_t> d = {static_cast<uint8_t>(port >> 8),
                              static_cast<uint8_t>(port),
                              0,
                              9,
                              0,
                              13,
                              0,
                              0,
                              'h',
                              'e',
                              'l',
                              'l',
                              'o'};
    if (sum) {
      // Computed while bytes 6 and 7 are still zero, then stored there in network order.
      const uint16_t c = UDPChecksum(d, src, dst);
      d[6] = static_cast<uint8_t>(c >> 8);
      d[7] = static_cast<uint8_t>(c);
    }
    return d;
  }
  // An echo message with identifier 0x1234, sequence 7 and the data "ping". The checksum stays
  // zero because ICMPv6 needs addresses that are not known here; the caller or Error4 and Error6
  // fill it in.
  std::vector<uint8_t> Echo(uint8_t type) const {
    std::vector<uint8_t> m = {type, 0, 0, 0, 0x12, 0x34, 0, 7, 'p', 'i', 'n', 'g'};
    return m;
  }
  // An IPv4 packet from `src` to the host: ICMP `type` whose body is `quote_proto`'s header
  // (from the host to far) and `quote_data`; type 0 carries `quote_data` alone.
  std::vector<uint8_t> Error4(uint8_t type, uint8_t quote_proto,
                              const std::vector<uint8_t>& quote_data) const {
    std::vector<uint8_t> m = {type, 3, 0, 0, 0, 0, 0, 0};
    // For an echo reply `quote_data` is already the complete ICMP message, so the 8-byte error
    // header must not stand in front of it.
    if (type == 0) m.clear();
    if (quote_proto != 0) {
      std::vector<uint8_t> q(tcpip::header::IPv4MinimumSize);
      WriteIPv4Header(q, 0, 1, quote_proto,
                      static_cast<uint16_t>(tcpip::header::IPv4MinimumSize + quote_data.size()),
                      host4, far4);
      m.insert(m.end(), q.begin(), q.end());
    }
    m.insert(m.end(), quote_data.begin(), quote_data.end());
    // Only now is the message complete; bytes added after this line would not be covered by the
    // checksum.
    SetICMPv4Checksum(m);
    std::vector<uint8_t> p(tcpip::header::IPv4MinimumSize);
    WriteIPv4Header(p, 0, 63, 1, static_cast<uint16_t>(tcpip::header::IPv4MinimumSize + m.size()),
                    type == 0 ? far4 : router4, host4);
    p.insert(p.end(), m.begin(), m.end());
    return p;
  }
  // Unlike Error4 this returns the ICMPv6 message without an IPv6 header, so the test has to pass
  // the sender's address to RewriteRawReply6 by itself.
  std::vector<uint8_t> Error6(uint8_t type, uint8_t quote_next,
                              const std::vector<uint8_t>& quote_data) const {
    std::vector<uint8_t> m = {type, 0, 0, 0, 0, 0, 0, 0};
    if (type == 129) m.clear();
    if (quote_next != 0) {
      std::vector<uint8_t> q(tcpip::header::IPv6MinimumSize);
      WriteIPv6Header(q, 0, 0, static_cast<uint16_t>(quote_data.size()), quote_next, 1, host6,
                      far6);
      m.insert(m.end(), q.begin(), q.end());
    }
    m.insert(m.end(), quote_data.begin(), quote_data.end());
    // The sender is part of the checksum. The test picks `src` by the same rule, type 129 from far
    // and everything else from the router, and the two must stay in step.
    SetICMPv6Checksum(m, type == 129 ? far6 : router6, host6);
    return m;
  }
};

TEST(RewriteRawReply4, TurnsWhatTheHostReceivedIntoThePacketForTheGuest) {
  RawFixture f;
  std::vector<uint8_t> echo_req = f.Echo(8);
  SetICMPv4Checksum(echo_req);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::optional<tcpip::Address> want_dst;  // nullopt: dropped
    tcpip::Address want_quoted_src;          // empty: the quote is not looked at
    bool udp_sum = false;                    // the quoted UDP checksum must be valid
  };
  std::vector<uint8_t> reply = f.Echo(0);
  SetICMPv4Checksum(reply);
  // Who gets an error depends on the quoted protocol. ICMP goes to the last ICMP source, and the
  // quoted source becomes that guest too. UDP goes to the flow that the lookup finds, or is
  // dropped without one. TCP goes to the last source but keeps the host's address in the quote.
  // Other protocols, short quotes and other ICMP types are dropped.
  const Case cases[] = {
      {"echo reply", f.Error4(0, 0, reply), f.last4, {}},
      {"time exceeded about the guest's ping", f.Error4(11, 1, echo_req), f.last4, f.last4},
      {"port unreachable about a guest flow", f.Error4(3, 17, f.Udp(f.host4, f.far4, true)),
       f.flow4, f.flow4, true},
      {"the same without a UDP checksum", f.Error4(3, 17, f.Udp(f.host4, f.far4, false)), f.flow4,
       f.flow4},
      {"UDP of no guest flow",
       f.Error4(3, 17, f.Udp(f.host4, f.far4, true, 40001)),
       std::nullopt,
       {}},
      {"a TCP segment", f.Error4(3, 6, std::vector<uint8_t>(20, 0x55)), f.last4, f.host4},
      {"another protocol", f.Error4(3, 47, std::vector<uint8_t>(8, 0)), std::nullopt, {}},
      {"a quote shorter than 8 bytes past its header",
       f.Error4(11, 1, {8, 0, 0, 0}),
       std::nullopt,
       {}},
      {"redirect", f.Error4(5, 1, echo_req), std::nullopt, {}},
      {"parameter problem", f.Error4(12, 1, echo_req), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = c.packet;
    // There are three outcomes: an error, success with an empty optional for a packet to drop, and
    // success with the guest's address. The packet is rewritten in place, so `c.packet` stays as
    // the original to compare with.
    base::Result<std::optional<tcpip::Address>> got = RewriteRawReply4(p, f.last4, f.lookup);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.want_dst.has_value());
    if (!c.want_dst) continue;
    EXPECT_EQ(**got, *c.want_dst);
    EXPECT_TRUE(IPv4HeaderValid(p));
    EXPECT_EQ(tcpip::AddrFrom4Slice(std::span(p).subspan(16, 4)), *c.want_dst);
    EXPECT_EQ(tcpip::AddrFrom4Slice(std::span(p).subspan(12, 4)),
              tcpip::AddrFrom4Slice(std::span(c.packet).subspan(12, 4)));  // the sender stays
    const auto m = std::span(p).subspan(tcpip::header::IPv4MinimumSize);
    EXPECT_TRUE(ICMPv4Valid(m));
    // The ICMPv4 checksum does not cover the IP addresses, so with only the outer destination
    // changed the whole ICMP message must stay the same, checksum included.
    if (c.want_quoted_src.Len() == 0) {
      EXPECT_TRUE(
          std::equal(m.begin(), m.end(), c.packet.begin() + tcpip::header::IPv4MinimumSize));
      continue;
    }
    const auto q = m.subspan(kICMPHeaderSize);
    EXPECT_TRUE(IPv4HeaderValid(q));
    // The quoted length must agree with the bytes that really follow, 20 + 13 = 33 for the UDP
    // cases.
    EXPECT_EQ(static_cast<size_t>(q[2] << 8 | q[3]), q.size());
    EXPECT_EQ(tcpip::AddrFrom4Slice(q.subspan(12, 4)), c.want_quoted_src);
    EXPECT_EQ(tcpip::AddrFrom4Slice(q.subspan(16, 4)), f.far4);
    if (q[9] == 17) {
      const auto udp = q.subspan(tcpip::header::IPv4MinimumSize);
      // The host sent from port 40000, which the guest never used. The quote must show the guest's
      // own port, or the guest could not match the error to its socket.
      EXPECT_EQ(udp[0] << 8 | udp[1], RawFixture::kGuestPort);
      if (c.udp_sum) {
        // The quoted source address and port both changed, so the UDP checksum must hold for the
        // guest's address, with the datagram length of 13.
        const uint16_t ph = pkg::tcpip::header::PseudoHeaderChecksum(17, f.flow4, f.far4, 13);
        EXPECT_EQ(checksum::Checksum(udp, ph), 0xffff);
      } else {
        // A datagram sent without a checksum must stay without one; any other value here would be
        // read as a real sum.
        EXPECT_EQ(udp[6] << 8 | udp[7], 0);
      }
    }
  }
  {
    // An outer header with options (a router alert): its checksum covers them too.
    SCOPED_TRACE("outer header with options");
    std::vector<uint8_t> p = f.Error4(11, 1, echo_req);
    const uint8_t alert[] = {0x94, 0x04, 0, 0};
    p.insert(p.begin() + tcpip::header::IPv4MinimumSize, std::begin(alert), std::end(alert));
    // Version 4 with a header of 6 words, 24 bytes. The test leaves the total length and the
    // header checksum as they were before the option went in, so the checks below pass only if the
    // rewrite sets both.
    p[0] = 0x46;
    const size_t ihl = tcpip::header::IPv4MinimumSize + 4;
    base::Result<std::optional<tcpip::Address>> got = RewriteRawReply4(p, f.last4, f.lookup);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(static_cast<size_t>(p[2] << 8 | p[3]), p.size());
    EXPECT_EQ(checksum::Checksum(std::span(p).first(ihl), 0), 0xffff);
    EXPECT_TRUE(ICMPv4Valid(std::span(p).subspan(ihl)));
  }
  // Just an IPv4 header with nothing behind it. This is reported as an error, unlike the packets
  // above that are well formed but not meant for a guest.
  std::vector<uint8_t> small(20, 0x45);
  base::Result<std::optional<tcpip::Address>> got = RewriteRawReply4(small, f.last4, f.lookup);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "packet too small");
}

TEST(RewriteRawReply6, TurnsWhatTheHostReceivedIntoTheMessageForTheGuest) {
  RawFixture f;
  std::vector<uint8_t> echo_req = f.Echo(128);
  SetICMPv6Checksum(echo_req, f.host6, f.far6);
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::optional<tcpip::Address> want_dst;
    tcpip::Address want_quoted_src;
  };
  // The same routing as for IPv4, with ICMPv6 types. A message shorter than the 8-byte ICMP header
  // gives an empty result here, since this function has no separate error to return.
  const Case cases[] = {
      {"echo reply", f.Error6(129, 0, f.Echo(129)), f.last6, {}},
      {"time exceeded about the guest's ping", f.Error6(3, 58, echo_req), f.last6, f.last6},
      {"port unreachable about a guest flow", f.Error6(1, 17, f.Udp(f.host6, f.far6, true)),
       f.flow6, f.flow6},
      {"UDP of no guest flow",
       f.Error6(1, 17, f.Udp(f.host6, f.far6, true, 40001)),
       std::nullopt,
       {}},
      {"a TCP segment", f.Error6(1, 6, std::vector<uint8_t>(20, 0x55)), f.last6, f.host6},
      {"another next header", f.Error6(1, 47, std::vector<uint8_t>(8, 0)), std::nullopt, {}},
      {"packet too big", f.Error6(2, 58, echo_req), std::nullopt, {}},
      {"parameter problem", f.Error6(4, 58, echo_req), std::nullopt, {}},
      {"6 bytes", {129, 0, 0, 0, 0, 0}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> m = c.msg;
    const tcpip::Address src = m[0] == 129 ? f.far6 : f.router6;
    std::optional<tcpip::Address> got = RewriteRawReply6(m, src, f.host6, f.last6, f.lookup);
    ASSERT_EQ(got.has_value(), c.want_dst.has_value());
    if (!c.want_dst) continue;
    EXPECT_EQ(*got, *c.want_dst);
    // The destination is part of the ICMPv6 checksum, so moving a message from the host to a guest
    // needs a new sum even when its body stays the same.
    EXPECT_TRUE(ICMPv6Valid(m, src, *c.want_dst));
    if (c.want_quoted_src.Len() == 0) {
      // Comparison starts at byte 4 because the checksum in bytes 2 and 3 has to differ from the
      // original; identifier, sequence and data must not.
      EXPECT_EQ(std::vector<uint8_t>(m.begin() + 4, m.end()),
                std::vector<uint8_t>(c.msg.begin() + 4, c.msg.end()));
      continue;
    }
    const auto q = std::span(m).subspan(kICMPHeaderSize);
    EXPECT_EQ(static_cast<size_t>(q[4] << 8 | q[5]), q.size() - tcpip::header::IPv6MinimumSize);
    EXPECT_EQ(tcpip::AddrFrom16Slice(q.subspan(8, 16)), c.want_quoted_src);
    if (q[6] == 17) {
      const auto udp = q.subspan(tcpip::header::IPv6MinimumSize);
      EXPECT_EQ(udp[0] << 8 | udp[1], RawFixture::kGuestPort);
      const uint16_t ph = pkg::tcpip::header::PseudoHeaderChecksum(17, f.flow6, f.far6, 13);
      EXPECT_EQ(checksum::Checksum(udp, ph), 0xffff);
    }
  }
}

// InjectDestUnreachable through a stack on a recording link.
class InjectTest : public ::testing::Test {
 protected:
  InjectTest() {
    stack::Options o;
    o.NetworkProtocols = {tcpip::network::ipv4::NewProtocol, tcpip::network::ipv6::NewProtocol};
    o.TransportProtocols = {tcpip::transport::icmp::NewProtocol4,
                            tcpip::transport::icmp::NewProtocol6};
    s_ = stack::Stack::New(std::move(o));
    link_ = std::make_shared<stack::testutil::RecordingLink>();
    // These stack calls return an error that is false on success, the opposite of the result of
    // NewIcmpFwd below.
    EXPECT_FALSE(s_->CreateNIC(1, link_));
    EXPECT_FALSE(
        s_->AddProtocolAddress(1, {tcpip::header::IPv4ProtocolNumber, {pa::GatewayIP4(), 32}}));
    EXPECT_FALSE(
        s_->AddProtocolAddress(1, {tcpip::header::IPv6ProtocolNumber, {pa::GatewayIP6(), 128}}));
    EXPECT_FALSE(s_->SetSpoofing(1, true));
    EXPECT_FALSE(s_->SetPromiscuousMode(1, true));
    s_->SetRouteTable({{pa::LinkSubnet4(), {}, 1}, {pa::LinkSubnet6(), {}, 1}});
    // Whether the host allows ICMP sockets here or not, the forwarder is made.
    auto f =
        NewIcmpFwd(s_.get(), 1, pa::GuestIP4(), pa::GuestIP6(), pa::GatewayIP4(), pa::GatewayIP6());
    EXPECT_TRUE(f) << f.error().message();
    // An EXPECT does not stop the constructor, so `fwd_` may stay null. Each test therefore starts
    // by asserting it.
    if (f) fwd_ = std::move(*f);
  }
  ~InjectTest() override {
    if (fwd_) (void)fwd_->Close();
  }

  std::unique_ptr<stack::Stack> s_;
  std::shared_ptr<stack::testutil::RecordingLink> link_;
  // Declared last so that it is destroyed first: the forwarder was given a raw pointer to the
  // stack in `s_`, which must still exist then.
  std::unique_ptr<IcmpFwd> fwd_;
};

TEST_F(InjectTest, GoesFromTheGatewayToTheQuotedSource) {
  ASSERT_TRUE(fwd_);
  // A second address on the link that is not the last ICMP source: the message goes to it.
  const tcpip::Address other4 = A("198.19.248.77"), other6 = A("fd07:b51a:cc66:f0::77");
  struct Case {
    bool v6;
    tcpip::Address src;
    size_t size;
    uint8_t code;
    size_t want;
  };
  // The sizes follow the same sums as in the builder test: 60 + 28 = 88 and 68 + 28 = 96 for IPv4,
  // 80 + 48 = 128 and the 1280 limit for IPv6.
  const Case cases[] = {
      {false, pa::GuestIP4(), 60, 0, 88},
      {false, other4, 1500, 1, 96},
      {true, pa::GuestIP6(), 80, 0, 128},
      {true, other6, 2000, 3, 1280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src.String() + " " + std::to_string(c.size));
    const auto pkt =
        c.v6 ? Packet6(c.size, c.src, A("2001:db8::1")) : Packet4(c.size, c.src, A("192.0.2.1"));
    base::Status st = c.v6 ? fwd_->InjectDestUnreachable6(pkt, c.code)
                           : fwd_->InjectDestUnreachable4(pkt, c.code);
    ASSERT_TRUE(st) << st.error().message();
    auto recs = link_->TakeRecords();
    // Exactly one message per call. This also relies on TakeRecords emptying the list, or the
    // second case would see two.
    ASSERT_EQ(recs.size(), 1u);
    const std::vector<uint8_t>& b = recs[0].bytes;
    ASSERT_EQ(b.size(), c.want);
    const size_t hl = c.v6 ? 40 : 20;
    if (c.v6) {
      EXPECT_EQ(tcpip::AddrFrom16Slice(std::span(b).subspan(8, 16)), pa::GatewayIP6());
      EXPECT_EQ(tcpip::AddrFrom16Slice(std::span(b).subspan(24, 16)), c.src);
      EXPECT_TRUE(ICMPv6Valid(std::span(b).subspan(40), pa::GatewayIP6(), c.src));
      EXPECT_EQ(b[40], 1);
    } else {
      EXPECT_TRUE(IPv4HeaderValid(b));
      EXPECT_EQ(tcpip::AddrFrom4Slice(std::span(b).subspan(12, 4)), pa::GatewayIP4());
      EXPECT_EQ(tcpip::AddrFrom4Slice(std::span(b).subspan(16, 4)), c.src);
      EXPECT_TRUE(ICMPv4Valid(std::span(b).subspan(20)));
      EXPECT_EQ(b[20], 3);
    }
    EXPECT_EQ(b[hl + 1], c.code);
    EXPECT_TRUE(std::equal(b.begin() + static_cast<ptrdiff_t>(hl + 8), b.end(), pkt.begin()));
  }
}

// An echo request to the gateway's own address, from the guest, through the stack.
std::vector<uint8_t> EchoTo(bool v6, const tcpip::Address& src, const tcpip::Address& dst) {
  const size_t hl = v6 ? tcpip::header::IPv6MinimumSize : tcpip::header::IPv4MinimumSize;
  std::vector<uint8_t> p(hl + 8 + 24);
  // A view into `p`, so the writes below fill the packet itself; `p` must not be resized while it
  // is in use.
  std::span<uint8_t> m = std::span<uint8_t>(p).subspan(hl);
  m[0] = v6 ? 128 : 8;
  m[4] = 0x12, m[5] = 0x34, m[7] = 9;  // identifier 0x1234, sequence 9
  for (size_t i = 8; i < m.size(); i++) m[i] = static_cast<uint8_t>(i);
  if (v6) {
    SetICMPv6Checksum(m, src, dst);
    // IPv6 gets the payload length, 8 + 24 = 32, while the IPv4 branch gives the total of 52 with
    // its header.
    WriteIPv6Header(p, 0, 0, static_cast<uint16_t>(m.size()), 58, 64, src, dst);
  } else {
    SetICMPv4Checksum(m);
    WriteIPv4Header(p, 0, 64, 1, static_cast<uint16_t>(p.size()), src, dst);
  }
  return p;
}

TEST_F(InjectTest, TheGatewayAnswersEchoRequestsToItsOwnAddresses) {
  ASSERT_TRUE(fwd_);
  // Once the forwarder takes requests, an echo to the gateway's own address could be answered
  // twice, by the stack and by the forwarder, or not at all. The check for one record below covers
  // both.
  fwd_->ProxyRequests();
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const tcpip::Address guest = v6 ? pa::GuestIP6() : pa::GuestIP4();
    const tcpip::Address gw = v6 ? pa::GatewayIP6() : pa::GatewayIP4();
    const std::vector<uint8_t> req = EchoTo(v6, guest, gw);
    stack::PacketBuffer* p =
        stack::NewPacketBuffer({.Payload = pkg::buffer::Buffer::MakeWithData(req)});
    // Hands the packet in as if it had arrived on the link. The records are read straight
    // afterwards without waiting, so the test counts on the reply being sent within this call.
    link_->dispatcher->DeliverNetworkPacket(
        v6 ? tcpip::header::IPv6ProtocolNumber : tcpip::header::IPv4ProtocolNumber, p);
    // Drops the reference that NewPacketBuffer gave to this test.
    p->DecRef();
    auto recs = link_->TakeRecords();
    ASSERT_EQ(recs.size(), 1u) << "one reply, from here";
    const std::vector<uint8_t>& b = recs[0].bytes;
    const size_t hl = v6 ? 40 : 20;
    ASSERT_EQ(b.size(), req.size());
    if (v6) {
      EXPECT_EQ(tcpip::AddrFrom16Slice(std::span(b).subspan(8, 16)), gw);
      EXPECT_EQ(tcpip::AddrFrom16Slice(std::span(b).subspan(24, 16)), guest);
      EXPECT_TRUE(ICMPv6Valid(std::span(b).subspan(40), gw, guest));
      EXPECT_EQ(b[40], 129);
    } else {
      EXPECT_TRUE(IPv4HeaderValid(b));
      EXPECT_EQ(tcpip::AddrFrom4Slice(std::span(b).subspan(12, 4)), gw);
      EXPECT_EQ(tcpip::AddrFrom4Slice(std::span(b).subspan(16, 4)), guest);
      EXPECT_TRUE(ICMPv4Valid(std::span(b).subspan(20)));
      EXPECT_EQ(b[20], 0);
    }
    // Identifier, sequence number and data come back as they were sent.
    EXPECT_TRUE(std::equal(b.begin() + static_cast<ptrdiff_t>(hl + 4), b.end(),
                           req.begin() + static_cast<ptrdiff_t>(hl + 4)));
  }
}

TEST_F(InjectTest, RefusesPacketsItCannotQuoteOrAnswer) {
  ASSERT_TRUE(fwd_);
  struct Case {
    const char* name;
    bool v6;
    std::vector<uint8_t> pkt;
  };
  // Built at full size because the header needs 20 bytes to be written, then cut one byte short of
  // it. The first byte still says IPv4, so the length is the reason to refuse.
  std::vector<uint8_t> cut = Packet4(40, pa::GuestIP4(), A("192.0.2.1"));
  cut.resize(19);
  const Case cases[] = {
      {"empty", false, {}},
      {"19 bytes", false, cut},
      {"IPv6 given to IPv4", false, Packet6(60, pa::GuestIP6(), A("2001:db8::1"))},
      {"IPv4 given to IPv6", true, Packet4(60, pa::GuestIP4(), A("192.0.2.1"))},
      {"39 bytes IPv6", true, std::vector<uint8_t>(39, 0x60)},
      {"spoofed IPv4 source", false, Packet4(60, A("192.0.2.9"), A("192.0.2.1"))},
      {"spoofed IPv6 source", true, Packet6(60, A("2001:db8::9"), A("2001:db8::1"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st =
        c.v6 ? fwd_->InjectDestUnreachable6(c.pkt, 0) : fwd_->InjectDestUnreachable4(c.pkt, 0);
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().kind(), base::ErrorKind::kInvalidArgument);
    }
    // A refusal must come before anything reaches the link, so an error with a message already
    // sent would fail here.
    EXPECT_TRUE(link_->TakeRecords().empty());
  }
}

}  // namespace
}  // namespace vodu::vnet::icmpfwd
