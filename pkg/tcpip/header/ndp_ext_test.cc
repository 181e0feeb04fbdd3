/*
 * Checks the NDP option, IPv6 extension header and IGMP/MLD code against packets written out byte
 * by byte. Parsing tests hand a packet to an iterator or view and compare the result, down to the
 * error cause and message for malformed input. Serializer tests write into a buffer, then compare
 * its bytes or parse them back. Parsed options are views, so a packet vector must outlive the
 * results taken from it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/igmp_mld.h"
#include "pkg/tcpip/header/ipv6_ext.h"
#include "pkg/tcpip/header/ndp.h"

namespace pkg::tcpip::header {
namespace {

using Bytes_ = std::vector<uint8_t>;

// Takes an lvalue reference so that a temporary cannot be passed: the returned option's body
// points into b.
NDPOptionNext First(Bytes_& b) { return NDPOptionIterator(b).Next(); }

TEST(NDPTest, IteratorEdges) {
  Bytes_ empty;
  EXPECT_TRUE(First(empty).done);

  // The length counts 8-byte units and includes the type and length bytes, so 1 leaves exactly the
  // 6 bytes of a MAC address.
  Bytes_ sll = {1, 1, 2, 0, 0, 0, 0, 9};
  EXPECT_EQ(First(sll).option.EthernetAddress().String(), "02:00:00:00:00:09");
  // Built by hand, because a parsed body is a multiple of 8 less 2 and so has at least 6 bytes.
  NDPOption short_ll{1, std::span<uint8_t>(sll).subspan(2, 4)};
  EXPECT_EQ(short_ll.EthernetAddress().Len(), 0u);

  // The MTU option (5) is skipped and the option after it returned.
  Bytes_ mtu_then_sll = {5, 1, 0, 0, 0, 0, 5, 0xdc, 1, 1, 2, 0, 0, 0, 0, 9};
  EXPECT_EQ(First(mtu_then_sll).option.kind, 1);

  // Rows 1 to 5 are patched or filled by index after the table, so a new row belongs at the end.
  struct Case {
    const char* name;
    Bytes_ bytes;
    NDPErrorCause cause;
    const char* text;
  } cases[] = {
      {"route info length 0",
       {24, 0, 0, 0, 0, 0, 0, 0},
       NDPErrorCause::kMalformedHeader,
       "zero valued Length field for ndpOptionIdentifier(24): NDP option has a malformed header"},
      {"prefix info length 3", Bytes_(24, 0), NDPErrorCause::kMalformedBody,
       "got 22 bytes for NDP Prefix Information option's body, expected 30 bytes"},
      {"rdnss multicast",
       {},
       NDPErrorCause::kMalformedBody,
       "0-th address (ff02::1) in NDP Recursive DNS Server option is not a valid unicast"},
      {"label starts with digit",
       {},
       NDPErrorCause::kMalformedBody,
       "first character of a domain name's label in an NDP Search List option must be a letter"},
      {"label ends with hyphen",
       {},
       NDPErrorCause::kMalformedBody,
       "last character of a domain name's label in an NDP Search List option must not be a "
       "hyphen"},
      {"label of 64 bytes",
       {},
       NDPErrorCause::kMalformedBody,
       "label length of 64 bytes is greater than the max label length of 63 bytes"},
      {"truncated body",
       {3, 4, 0, 0},
       NDPErrorCause::kUnexpectedEnd,
       "unexpectedly exhausted buffer when reading the option's Body for ndpPrefixInformationType"},
  };
  // Length 3 gives 3 * 8 - 2 = 22 body bytes, where prefix information needs 30 (length 4).
  cases[1].bytes[0] = 3;
  cases[1].bytes[1] = 3;
  // The address takes bytes 8 to 23, after type, length, reserved bytes and lifetime: ff 02 at its
  // start and 1 at its end make ff02::1.
  cases[2].bytes = {25, 3, 0, 0, 0, 0, 1, 0, 0xff, 2};
  cases[2].bytes.resize(24);
  cases[2].bytes[23] = 1;
  // The length can be filled in only after padding. For the label "1ab", 8 + 5 = 13 bytes are
  // padded to 16, so the length is 2.
  auto dnssl = [](std::string labels) {
    Bytes_ b = {31, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), labels.begin(), labels.end());
    while ((b.size() % 8) != 0) b.push_back(0);
    b[1] = static_cast<uint8_t>(b.size() / 8);
    return b;
  };
  // The length byte is a literal of its own because \x swallows the hex digits that follow it,
  // here "1ab". The closing zero is a std::string because appending a literal stops at its first
  // NUL.
  cases[3].bytes = dnssl(std::string("\x03") + "1ab" + std::string(1, '\0'));
  cases[4].bytes = dnssl(std::string("\x03") + "ab-" + std::string(1, '\0'));
  // 0x40 is 64, one above the longest label allowed.
  cases[5].bytes = dnssl(std::string("\x40") + std::string(64, 'a') + std::string(1, '\0'));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    NDPOptionNext n = First(c.bytes);
    EXPECT_EQ(n.error.cause, c.cause);
    EXPECT_NE(n.error.message.find(c.text), std::string::npos) << n.error.message;
  }
}

TEST(NDPTest, DomainNamesAndAddresses) {
  // The name takes 1 + 7 + 1 + 3 + 1 = 13 bytes, which with the 8-byte header is 21, padded to 24.
  // The three padding zeros must not yield empty names, and the capital E must come back in lower
  // case.
  std::string body = std::string("\x07") + "Example" + "\x03" + "com" + std::string(1, '\0');
  Bytes_ b = {31, 3, 0, 0, 0, 0, 1, 0x2c};
  b.insert(b.end(), body.begin(), body.end());
  b.resize(24, 0);
  NDPOptionNext n = First(b);
  ASSERT_FALSE(n.error) << n.error.message;
  EXPECT_EQ(n.option.DomainNames(nullptr), std::vector<std::string>{"example.com"});
  EXPECT_EQ(n.option.LifetimeSeconds(), 300u);

  // Length 3 is 24 bytes: 8 before the addresses and 16 for a single server.
  Bytes_ r = {25, 3, 0, 0, 0, 0, 0, 60, 0x20, 1, 0xd, 0xb8};
  r.resize(24);
  r[23] = 0x53;
  NDPOptionNext rn = First(r);
  ASSERT_FALSE(rn.error) << rn.error.message;
  NDPError err;
  auto addrs = rn.option.Addresses(&err);
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].String(), "2001:db8::53");
}

TEST(NDPTest, PaddedLengthAndSerialize) {
  // A 7-byte body needs 9 bytes, hence 16. 2038 needs 2040, which is 255 units, the most a
  // one-byte length can hold; 2039 would need 256 and gives 0.
  struct Case {
    size_t body;
    int padded;
  } cases[] = {{6, 8}, {7, 16}, {0, 0}, {2038, 2040}, {2039, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(NDPPaddedLength(c.body), c.padded);
  }
  NDPSerializableOption six{ndpNonceOptionType, {1, 2, 3, 4, 5, 6}};
  NDPSerializableOption seven{ndpNonceOptionType, {1, 2, 3, 4, 5, 6, 7}};
  // The 0xee fill makes padding that the serializer leaves unwritten show up as non-zero.
  Bytes_ out(24, 0xee);
  const NDPSerializableOption both[] = {six, seven};
  ASSERT_EQ(SerializeNDPOptions(both, out), 24);
  EXPECT_EQ(Bytes_(out.begin(), out.begin() + 8), (Bytes_{14, 1, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Bytes_(out.begin() + 8, out.end()),
            (Bytes_{14, 2, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0}));
  // Prefix information goes out with its reserved bits and bytes cleared.
  NDPSerializableOption pi{ndpPrefixInformationType, Bytes_(30, 0xff)};
  Bytes_ p(32);
  const NDPSerializableOption one[] = {pi};
  ASSERT_EQ(SerializeNDPOptions(one, p), 32);
  // Byte 3 holds the flags: the on-link and autonomous bits survive from 0xff, the six reserved
  // bits do not.
  EXPECT_EQ(p[3], 0xc0);
  EXPECT_EQ(Bytes_(p.begin() + 12, p.begin() + 16), Bytes_(4, 0));
  EXPECT_EQ(NDPOptionIdentifierString(24), "ndpOptionIdentifier(24)");
  EXPECT_EQ(NDPRoutePreferenceString(3), "LowRoutePreference");
}

TEST(IPv6ExtTest, PayloadIterator) {
  Bytes_ none;
  // 59 means no next header, so the walk ends without needing any bytes.
  EXPECT_TRUE(IPv6PayloadIterator(59, none).Next().done);

  // Hop-by-hop (router alert), then a later fragment: the rest is raw payload.
  Bytes_ b(8);
  SerializeHopByHopRouterAlert(44, 0, b);
  EXPECT_EQ(b, (Bytes_{44, 0, 5, 2, 0, 0, 1, 0}));
  Bytes_ frag = {6, 0, 0, 0x28, 0, 0, 0, 7};  // offset 5, next header TCP (ignored)
  b.insert(b.end(), frag.begin(), frag.end());
  b.resize(b.size() + 4, 0);
  IPv6PayloadIterator it(0, b);
  IPv6PayloadHeader h = it.Next();
  ASSERT_EQ(h.kind, IPv6PayloadHeader::kHopByHop);
  IPv6OptionsExtHdrOptionsIterator oit(h.data);
  IPv6ExtHdrOption o = oit.Next();
  EXPECT_EQ(o.identifier, 5);
  EXPECT_EQ(oit.OptionOffset(), 0u);
  EXPECT_TRUE(oit.Next().done);
  h = it.Next();
  ASSERT_EQ(h.kind, IPv6PayloadHeader::kFragment);
  // Offsets count from the start of the fixed IPv6 header, though the iterator gets only what
  // follows it: 40 + 8 bytes of hop-by-hop = 48.
  EXPECT_EQ(it.HeaderOffset(), 48u);
  EXPECT_EQ(h.fragment_offset, 5);
  EXPECT_EQ(h.id, 7u);
  EXPECT_FALSE(h.IsAtomic());
  h = it.Next();
  EXPECT_EQ(h.kind, IPv6PayloadHeader::kRaw);
  EXPECT_EQ(h.identifier, 6);
  EXPECT_EQ(h.data.size(), 4u);
  EXPECT_TRUE(it.Next().done);

  // A header whose length runs past the bytes ends the walk with an error.
  Bytes_ cut = {17, 1, 0, 0, 0, 0, 0, 0};
  // Length byte 1 means (1 + 1) * 8 = 16 bytes, but only 8 are there.
  IPv6PayloadHeader bad = IPv6PayloadIterator(60, cut).Next();
  EXPECT_TRUE(bad.done);
  EXPECT_EQ(bad.error, IPv6ExtHdrError::kTruncated);
}

// The top two bits of an unknown identifier select the action: 0x3e has 00, which is 0, and 0x9e
// has 10, which is 2.
TEST(IPv6ExtTest, OptionsIterator) {
  struct Case {
    const char* name;
    Bytes_ opts;
    IPv6ExtHdrError error;
    int unknown_action;  // -1: no option returned
  } cases[] = {
      {"pads only", {0, 1, 2, 0, 0}, IPv6ExtHdrError::kNone, -1},
      {"router alert length 3", {5, 3, 0, 0, 0}, IPv6ExtHdrError::kMalformedOption, -1},
      {"length past end", {0x3e, 4, 0}, IPv6ExtHdrError::kTruncated, -1},
      {"unknown skip", {0x3e, 0}, IPv6ExtHdrError::kNone, 0},
      {"unknown discard+icmp", {0x9e, 1, 7}, IPv6ExtHdrError::kNone, 2},
      {"lone identifier", {0x3e}, IPv6ExtHdrError::kTruncated, -1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    IPv6OptionsExtHdrOptionsIterator it(c.opts);
    IPv6ExtHdrOption o = it.Next();
    EXPECT_EQ(o.error, c.error);
    if (c.unknown_action >= 0) {
      ASSERT_FALSE(o.done);
      EXPECT_EQ(static_cast<int>(o.UnknownAction()), c.unknown_action);
    } else {
      // Errors set done as well, so a caller must look at error to tell a clean end from a
      // malformed one.
      EXPECT_TRUE(o.done);
    }
  }
}

TEST(IGMPTest, CodesAndTruncatedSources) {
  EXPECT_EQ(DecodeIGMPv3Code(100), 100u);
  // 200 is 0xc8, exponent 4 and mantissa 8: (8 + 16) << (4 + 3) = 3072. Codes below 128 stand for
  // themselves.
  EXPECT_EQ(DecodeIGMPv3Code(200), 3072u);
  // 40000 is 0x9c40, exponent 1 and mantissa 0xc40: (0xc40 + 0x1000) << (1 + 3) = 115712.
  EXPECT_EQ(DecodeMLDv2MaxRespCode(40000), 115712u);
  EXPECT_EQ(DecodeMLDv2MaxRespCode(1000), 1000u);
  // A query that claims 3 sources but holds 1 yields that one.
  Bytes_ q = {0x11, 0, 0, 0, 239, 1, 1, 1, 0x0a, 125, 0, 3, 192, 0, 2, 5};
  IGMPv3Query query(q);
  EXPECT_EQ(query.Sources().size(), 1u);
  EXPECT_FALSE(query.Complete());
  EXPECT_TRUE(query.SuppressRouterProcessing());
  EXPECT_EQ(query.QuerierRobustnessVariable(), 2);
  // A report whose record claims more sources than fit stops before it.
  Bytes_ r = {0x22, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 9, 239, 1, 2, 3};
  bool complete = true;
  // Nine sources need 36 bytes after the record's 8, and none follow.
  EXPECT_TRUE(IGMPv3Report(r).GroupRecords(&complete).empty());
  EXPECT_FALSE(complete);
}

TEST(IGMPTest, ReportSerializersRoundTrip) {
  IGMPv3ReportSerializer s{{{4, AddrFrom4({239, 1, 2, 3}), {}},
                            {1, AddrFrom4({239, 1, 2, 4}), {AddrFrom4({192, 0, 2, 7})}}}};
  Bytes_ out(s.Length());
  // An 8-byte report header, 8 for the record without sources and 12 for the one with a source.
  ASSERT_EQ(out.size(), 28u);
  ASSERT_TRUE(s.SerializeInto(out));
  EXPECT_FALSE(s.SerializeInto(std::span(out).first(27)));
  // Summing data that includes its own correct checksum gives all ones.
  EXPECT_EQ(checksum::Checksum(out, 0), 0xffff);
  bool complete = false;
  auto recs = IGMPv3Report(out).GroupRecords(&complete);
  ASSERT_TRUE(complete);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].group.String(), "239.1.2.4");
  EXPECT_EQ(recs[1].sources.at(0).String(), "192.0.2.7");

  std::array<uint8_t, 16> m{0xff, 0x05};
  m[15] = 2;
  MLDv2ReportSerializer ms{{{5, AddrFrom16(m), {AddrFrom16(m)}}}};
  Bytes_ mo(ms.Length());
  ASSERT_TRUE(ms.SerializeInto(mo));
  auto mrecs = MLDv2Report(mo).Records(&complete);
  ASSERT_TRUE(complete);
  ASSERT_EQ(mrecs.size(), 1u);
  EXPECT_EQ(mrecs[0].type, 5);
  EXPECT_EQ(mrecs[0].multicast.String(), "ff05::2");
  EXPECT_EQ(mrecs[0].sources.size(), 1u);
}

}  // namespace
}  // namespace pkg::tcpip::header
