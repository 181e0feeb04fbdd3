/*
 * Checks the frame rewriting, the offload header, the slot lookup and the checksum update against
 * frames built by hand. Eth lays down the Ethernet header; Ip4, Ip6 and Solicit add the fields
 * above it that the code reads and leave the rest zero. Icmp6Checksum sums a message from scratch,
 * so an incrementally updated checksum is compared with an independent result. A PacketProcessor
 * remembers the first host MAC it sees, so tests of host-bound address rewriting send a
 * guest-bound frame first.
 */
#include "vodu/vzf/native/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "pkg/tcpip/header/eth.h"

namespace vodu::vzf::native {
namespace {

using Frame = std::vector<uint8_t>;

const Mac kOverride = {0xda, 0x9b, 0xd0, 0x54, 0xe3, 0x01};
const Mac kGuest = {0xda, 0x9b, 0xd0, 0x54, 0xe3, 0x82};
const Mac kReal = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
const uint8_t kHostIp6[16] = {0xfd, 0x00, 0xaa, 0xbb, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Differs from kTargetOut in bytes 2 and 3, which lie within the four-byte reply prefix of
// MakeProcessor, so only this one gets an answer.
const uint8_t kTargetIn[16] = {0xfd, 0x00, 0xaa, 0xbb, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
const uint8_t kTargetOut[16] = {0xfd, 0x00, 0xcc, 0xdd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The one's-complement sum of 16-bit words, folded (odd tail padded with zero).
uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += Be16(p + i);
  if (n % 2) s += static_cast<uint32_t>(p[n - 1]) << 8;
  while (s > 0xffff) s = (s & 0xffff) + (s >> 16);
  return s;
}

// The full ICMPv6 checksum of the frame's message, the field taken as zero.
uint16_t Icmp6Checksum(const Frame& f) {
  // Needs a frame of at least 58 bytes, since the checksum field at 56-57 is cleared in the copy.
  // The pseudo-header's length comes from the frame's size, not from its IPv6 payload field; 58 is
  // also the ICMPv6 next-header value added below.
  Frame msg(f.begin() + 54, f.end());
  msg[2] = msg[3] = 0;
  uint32_t s = Sum(f.data() + 22, 32);
  const uint32_t ulen = static_cast<uint32_t>(msg.size());
  s += (ulen >> 16) + (ulen & 0xffff) + 58;
  s = Sum(msg.data(), msg.size(), s);
  return static_cast<uint16_t>(~s);
}

// `len` must be at least 14 for these writes to stay inside the frame; tests of shorter frames
// build a longer one and cut it.
Frame Eth(const Mac& dst, const Mac& src, uint16_t type, size_t len) {
  Frame f(len, 0);
  std::memcpy(f.data(), dst.data(), 6);
  std::memcpy(f.data() + 6, src.data(), 6);
  f[12] = static_cast<uint8_t>(type >> 8);
  f[13] = static_cast<uint8_t>(type);
  return f;
}

// A neighbour solicitation from the host for `target`, `len` bytes, with a source link-layer
// option holding the host's real MAC when it fits, and a correct checksum.
Frame Solicit(const uint8_t* target, size_t len) {
  const Mac mcast = {0x33, 0x33, 0xff, 0, 0, target[15]};
  Frame f = Eth(mcast, kReal, 0x86DD, len);
  f[14] = 0x60;
  f[18] = static_cast<uint8_t>((len - 54) >> 8);
  f[19] = static_cast<uint8_t>(len - 54);
  f[20] = 58;
  f[21] = 255;
  std::memcpy(&f[22], kHostIp6, 16);
  // The destination is the target's solicited-node group: ff02::1:ff00:9 for a target that ends in
  // 9.
  f[38] = 0xff;
  f[39] = 0x02;
  f[49] = 0x01;
  f[50] = 0xff;
  f[53] = target[15];
  f[54] = 135;
  std::memcpy(&f[62], target, 16);
  // The option takes bytes 78-85: type 1 (source link-layer address), length 1 in units of 8
  // bytes, then the MAC.
  if (len >= 86) {
    f[78] = 1;
    f[79] = 1;
    std::memcpy(&f[80], kReal.data(), 6);
  }
  const uint16_t c = Icmp6Checksum(f);
  f[56] = static_cast<uint8_t>(c >> 8);
  f[57] = static_cast<uint8_t>(c);
  return f;
}

PacketProcessor MakeProcessor(bool allow_multicast = false) {
  // PacketProcessor can be neither copied nor moved, so it has to be returned as a temporary that
  // is built straight in the caller's variable. max_frame also bounds the IPv6 packets that can be
  // answered.
  return PacketProcessor(ProcessorConfig{.host_override_mac = kOverride,
                                         .allow_multicast = allow_multicast,
                                         .ndp_reply_prefix = {0xfd, 0x00, 0xaa, 0xbb},
                                         .guest_mac = kGuest,
                                         .max_frame = 2048});
}

// An IPv4 frame with `proto`, header length 20 bytes, of `len` bytes.
// Frames shorter than their headers are cut from a longer one.
Frame Ip4(uint8_t proto, size_t len, uint16_t frag = 0) {
  Frame f = Eth(kGuest, kReal, pkg::tcpip::header::IPv4ProtocolNumber, std::max<size_t>(len, 64));
  // Version 4 and a header of 5 words, so the transport header starts at 34 and its data-offset
  // byte is 46.
  f[14] = 0x45;
  f[20] = static_cast<uint8_t>(frag >> 8);
  f[21] = static_cast<uint8_t>(frag);
  f[23] = proto;
  if (proto == 6) f[46] = 0x50;  // data offset 5 words
  f.resize(len);
  return f;
}

Frame Ip6(uint8_t next, size_t len) {
  Frame f = Eth(kGuest, kReal, 0x86DD, std::max<size_t>(len, 80));
  f[14] = 0x60;
  f[20] = next;
  if (next == 6) f[66] = 0x80;  // data offset 8 words (with options)
  f.resize(len);
  return f;
}

// Each case runs on its own processor, so its frame is the first one seen and learning can be
// checked each time.
TEST(PacketProcessor, GuestBoundFilterAndRewrite) {
  struct Case {
    const char* name;
    bool allow_multicast;
    Mac dst;
    uint16_t type;
    size_t len;
    BrnetError want;
  };
  const Case cases[] = {
      {"ipv4 multicast dropped even when allowed",
       true,
       {0x01, 0x00, 0x5e, 0, 0, 1},
       pkg::tcpip::header::IPv4ProtocolNumber,
       60,
       BrnetError::kDropPacket},
      {"ipv6 all-nodes dropped",
       false,
       {0x33, 0x33, 0, 0, 0, 1},
       0x86DD,
       60,
       BrnetError::kDropPacket},
      {"ipv6 all-nodes passes when allowed",
       true,
       {0x33, 0x33, 0, 0, 0, 1},
       0x86DD,
       60,
       BrnetError::kNone},
      {"solicited-node passes",
       false,
       {0x33, 0x33, 0xff, 0x12, 0x34, 0x56},
       0x86DD,
       60,
       BrnetError::kNone},
      {"too short", false, kGuest, 0, 11, BrnetError::kInvalidPacket},
      {"12 bytes pass", false, kGuest, 0, 12, BrnetError::kNone},
      {"short arp", false, kGuest, 0x0806, 27, BrnetError::kInvalidPacket},
      {"short ipv6", false, kGuest, 0x86DD, 20, BrnetError::kInvalidPacket},
      {"other ethertype", false, kGuest, 0x88cc, 60, BrnetError::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketProcessor p = MakeProcessor(c.allow_multicast);
    // Built with 14 bytes or more, then cut to the case's length: 11 and 12 lie on either side of
    // the two MAC addresses' end.
    Frame f = Eth(c.dst, kReal, c.type, std::max<size_t>(c.len, 14));
    f.resize(c.len);
    EXPECT_EQ(p.processToGuest(f.data(), f.size()), c.want);
    // The first frame fixes the host's MAC, also when it is then dropped.
    if (c.len >= 12) {
      ASSERT_TRUE(p.hostRealMac().has_value());
      EXPECT_EQ(*p.hostRealMac(), kReal);
    } else {
      EXPECT_FALSE(p.hostRealMac().has_value());
    }
    if (c.want == BrnetError::kNone) {
      EXPECT_EQ(0, std::memcmp(f.data() + 6, kOverride.data(), 6));
    }
  }
}

TEST(PacketProcessor, ArpSenderHiddenAndTargetRestored) {
  PacketProcessor p = MakeProcessor();
  Frame f = Eth({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kReal, 0x0806, 42);
  std::memcpy(&f[22], kReal.data(), 6);
  // Also teaches the processor kReal, without which the host-bound half below would leave the
  // override address alone.
  ASSERT_EQ(p.processToGuest(f.data(), f.size()), BrnetError::kNone);
  EXPECT_EQ(0, std::memcmp(&f[22], kOverride.data(), 6));
  // The guest's reply to the override address reaches the host's real one.
  Frame r = Eth(kOverride, kGuest, 0x0806, 42);
  std::memcpy(&r[32], kOverride.data(), 6);
  WriteOptions o;
  ASSERT_EQ(p.processToHost(r.data(), r.size(), &o), BrnetError::kNone);
  EXPECT_EQ(0, std::memcmp(r.data(), kReal.data(), 6));
  EXPECT_EQ(0, std::memcmp(&r[32], kReal.data(), 6));
  // The ARP target's hardware address fills bytes 32-37, so a frame of 37 bytes lacks its last
  // one.
  Frame short_arp = Eth(kOverride, kGuest, 0x0806, 37);
  EXPECT_EQ(p.processToHost(short_arp.data(), short_arp.size(), &o), BrnetError::kInvalidPacket);
}

// No guest-bound frame has come, so there is no real MAC to put in place of the override address.
TEST(PacketProcessor, HostBoundBeforeLearningKeepsOverride) {
  PacketProcessor p = MakeProcessor();
  Frame r = Eth(kOverride, kGuest, pkg::tcpip::header::IPv4ProtocolNumber, 60);
  WriteOptions o;
  ASSERT_EQ(p.processToHost(r.data(), r.size(), &o), BrnetError::kNone);
  EXPECT_EQ(0, std::memcmp(r.data(), kOverride.data(), 6));
}

TEST(PacketProcessor, SolicitationInPrefixBecomesAdvertisement) {
  // 86 bytes hold the link-layer option in full; 78 end right after the target address, the
  // shortest solicitation that is answered.
  for (size_t len : {86, 78}) {
    SCOPED_TRACE(len);
    PacketProcessor p = MakeProcessor();
    Frame f = Solicit(kTargetIn, len);
    ASSERT_EQ(p.processToGuest(f.data(), f.size()), BrnetError::kRedirectToHost);
    // The destination is the override, not the real MAC, because processToGuest replaces the
    // source before the reply copies it.
    EXPECT_EQ(0, std::memcmp(f.data(), kOverride.data(), 6));
    EXPECT_EQ(0, std::memcmp(f.data() + 6, kGuest.data(), 6));
    EXPECT_EQ(0, std::memcmp(&f[22], kTargetIn, 16));
    EXPECT_EQ(0, std::memcmp(&f[38], kHostIp6, 16));
    EXPECT_EQ(f[54], 136);
    EXPECT_EQ(f[58], 0x60);
    if (len >= 86) {
      EXPECT_EQ(f[78], 2);
      EXPECT_EQ(0, std::memcmp(&f[80], kGuest.data(), 6));
    }
    // The reply changes addresses, type, flags and option, so this catches a changed word that the
    // incremental update missed.
    EXPECT_EQ(Be16(&f[56]), Icmp6Checksum(f));
    // On its way to the host the override destination becomes the host's real MAC.
    WriteOptions o;
    ASSERT_EQ(p.processToHost(f.data(), f.size(), &o), BrnetError::kNone);
    EXPECT_EQ(0, std::memcmp(f.data(), kReal.data(), 6));
    // The option now holds the guest's MAC, not the override address, so only the Ethernet
    // destination changes here and the checksum stays valid.
    EXPECT_EQ(Be16(&f[56]), Icmp6Checksum(f));
  }
}

TEST(PacketProcessor, SolicitationOutsidePrefixPassesRewritten) {
  PacketProcessor p = MakeProcessor();
  Frame f = Solicit(kTargetOut, 86);
  ASSERT_EQ(p.processToGuest(f.data(), f.size()), BrnetError::kNone);
  EXPECT_EQ(0, std::memcmp(f.data() + 6, kOverride.data(), 6));
  EXPECT_EQ(0, std::memcmp(&f[80], kOverride.data(), 6));
  EXPECT_EQ(f[54], 135);
  EXPECT_EQ(Be16(&f[56]), Icmp6Checksum(f));
}

TEST(PacketProcessor, MalformedSolicitations) {
  PacketProcessor p = MakeProcessor();
  Frame f = Solicit(kTargetIn, 78);
  // The target address ends at byte 77, so this frame lacks its last byte.
  f.resize(77);
  EXPECT_EQ(p.processToGuest(f.data(), f.size()), BrnetError::kInvalidPacket);
  // An odd IPv6 packet cannot take the word-wise checksum update.
  Frame odd = Solicit(kTargetIn, 87);
  EXPECT_EQ(p.processToGuest(odd.data(), odd.size()), BrnetError::kInvalidPacket);
}

TEST(NeedsDuplicateSend, Table) {
  struct Case {
    const char* name;
    Frame f;
    BrnetError err;
    bool dup;
  };
  // TCP starts at 34, with the flags at 47 and the window at 48-49. Hence 49 bytes cut the window
  // in half and 47 lose the flags byte.
  auto tcp4 = [](uint8_t flags, uint16_t win, size_t len = 54) {
    Frame f = Ip4(6, 54);
    f[34 + 13] = flags;
    f[34 + 14] = static_cast<uint8_t>(win >> 8);
    f[34 + 15] = static_cast<uint8_t>(win);
    f.resize(len);
    return f;
  };
  Frame hbh = Ip6(0, 90);
  hbh[54] = 6;
  hbh[55] = 1;  // 16 bytes: TCP at 70
  hbh[70 + 13] = 0x14;
  // Read as if the extension header had 8 bytes, this frame shows RST+ACK at 75 with a zero window
  // and would be sent twice. At the right place the flags are at 83 and the window is 1, so the
  // answer is false.
  Frame hbh_nonzero = hbh;
  hbh_nonzero[62 + 13] = 0x14;  // where an 8-byte assumption would look
  hbh_nonzero[70 + 15] = 1;
  Frame tcp6 = Ip6(6, 74);
  tcp6[54 + 13] = 0x14;
  std::vector<Case> cases = {
      {"rst+ack window 0", tcp4(0x14, 0), BrnetError::kNone, true},
      {"rst alone", tcp4(0x04, 0), BrnetError::kNone, false},
      {"rst+ack window 1", tcp4(0x14, 1), BrnetError::kNone, false},
      {"no window bytes", tcp4(0x14, 0, 49), BrnetError::kInvalidPacket, false},
      {"no flags byte", tcp4(0x14, 0, 47), BrnetError::kInvalidPacket, false},
      {"udp", Ip4(17, 60), BrnetError::kNone, false},
      {"short ipv4", Ip4(6, 23), BrnetError::kInvalidPacket, false},
      {"ipv6 tcp", tcp6, BrnetError::kNone, true},
      {"hop-by-hop by its length", hbh, BrnetError::kNone, true},
      {"hop-by-hop window non-zero", hbh_nonzero, BrnetError::kNone, false},
      {"arp", Eth(kOverride, kGuest, 0x0806, 42), BrnetError::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true, so a case that expects false also proves that the function clears it, even
    // on error.
    bool dup = true;
    EXPECT_EQ(needsDuplicateSend(c.f.data(), c.f.size(), &dup), c.err);
    EXPECT_EQ(dup, c.dup);
  }
  // processToHost swallows the check's error and writes once.
  PacketProcessor p = MakeProcessor();
  Frame short_tcp = tcp4(0x14, 0, 49);
  WriteOptions o{true};
  EXPECT_EQ(p.processToHost(short_tcp.data(), short_tcp.size(), &o), BrnetError::kNone);
  EXPECT_FALSE(o.duplicate);
  Frame rst = tcp4(0x14, 0);
  EXPECT_EQ(p.processToHost(rst.data(), rst.size(), &o), BrnetError::kNone);
  EXPECT_TRUE(o.duplicate);
}

TEST(BuildVnetHdr, Table) {
  struct Case {
    const char* name;
    Frame f;
    BrnetError err;
    VnetHdr want;
  };
  Frame hbh = Ip6(0, 200);
  hbh[54] = 6;
  hbh[55] = 1;          // 16-byte hop-by-hop header: L4 at 70
  hbh[70 + 12] = 0x50;  // 20-byte TCP header
  Frame tcp6_big = Ip6(6, 1515);
  Frame tcp4_short = Ip4(6, 46);  // 14 + 20 + 12: no data-offset byte
  // `want` lists flags, gso_type, hdr_len, gso_size, csum_start and csum_offset. For TCP over IPv6
  // at 1515 bytes, hdr_len is 14 + 40 + 32 = 86 and gso_size 1500 - 40 - 32 = 1428. Of the
  // fragment words, 0x2000 is more-fragments, 0x00b9 an offset of 185 units of 8 bytes, and 0x4000
  // don't-fragment, which must not count as a fragment.
  std::vector<Case> cases = {
      {"tcp 1514", Ip4(6, 1514), BrnetError::kNone, {3, 0, 54, 0, 34, 16}},
      {"tcp 1515 ipv4", Ip4(6, 1515), BrnetError::kNone, {3, 1, 54, 1460, 34, 16}},
      {"tcp 1515 ipv6", tcp6_big, BrnetError::kNone, {3, 4, 86, 1428, 54, 16}},
      {"udp", Ip4(17, 100), BrnetError::kNone, {3, 0, 42, 0, 34, 6}},
      {"icmp", Ip4(1, 98), BrnetError::kNone, {2, 0, 34, 0, 0, 0}},
      {"arp", Eth(kGuest, kReal, 0x0806, 42), BrnetError::kNone, {2, 0, 14, 0, 0, 0}},
      {"short frame", Frame(13, 0), BrnetError::kNone, {2, 0, 14, 0, 0, 0}},
      {"ipv4 first fragment", Ip4(17, 1514, 0x2000), BrnetError::kNone, {2, 0, 34, 0, 0, 0}},
      {"ipv4 later fragment", Ip4(6, 600, 0x00b9), BrnetError::kNone, {2, 0, 34, 0, 0, 0}},
      {"ipv4 don't-fragment", Ip4(17, 100, 0x4000), BrnetError::kNone, {3, 0, 42, 0, 34, 6}},
      {"hop-by-hop by its length", hbh, BrnetError::kNone, {3, 0, 90, 0, 70, 16}},
      {"short ipv4", Ip4(6, 23), BrnetError::kInvalidPacket, {}},
      {"tcp without data offset", tcp4_short, BrnetError::kInvalidPacket, {}},
      {"short ipv6", Ip6(6, 20), BrnetError::kInvalidPacket, {}},
      {"short hop-by-hop", Ip6(0, 55), BrnetError::kInvalidPacket, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VnetHdr h;
    ASSERT_EQ(buildVnetHdr(c.f.data(), c.f.size(), &h), c.err);
    if (c.err == BrnetError::kNone) {
      EXPECT_EQ(h.flags, c.want.flags);
      EXPECT_EQ(h.gso_type, c.want.gso_type);
      EXPECT_EQ(h.hdr_len, c.want.hdr_len);
      EXPECT_EQ(h.gso_size, c.want.gso_size);
      EXPECT_EQ(h.csum_start, c.want.csum_start);
      EXPECT_EQ(h.csum_offset, c.want.csum_offset);
    }
  }
  uint8_t out[10];
  // Each two-byte field has different halves, so swapped bytes would show: 0x0136 must come out as
  // 36 01.
  VnetHdr{3, 1, 0x0136, 0x05b4, 0x0022, 0x0010}.Encode(out);
  const uint8_t want[10] = {3, 1, 0x36, 0x01, 0xb4, 0x05, 0x22, 0x00, 0x10, 0x00};
  EXPECT_EQ(0, std::memcmp(out, want, 10));
}

TEST(SlotLookup, Table) {
  // Five bytes leave the sixth for the index. The case ending in 0x83 shows that its top bit is
  // ignored: 0x83 & 0x7f = 3.
  const uint8_t prefix[5] = {0xda, 0x9b, 0xd0, 0x54, 0xe2};
  struct Case {
    Mac dst;
    size_t len;
    BrnetError err;
    int slot;
  };
  const Case cases[] = {
      {{0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x83}, 60, BrnetError::kNone, 3},
      {{0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x05}, 60, BrnetError::kNone, 5},
      {{0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x09}, 60, BrnetError::kNone, 9},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 60, BrnetError::kNone, kAllSlots},
      {{0x33, 0x33, 0xff, 0x00, 0x00, 0x01}, 60, BrnetError::kNone, kAllSlots},
      {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 60, BrnetError::kInterfaceNotFound, 0},
      {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 60, BrnetError::kInterfaceNotFound, 0},
      {{0xda, 0x9b, 0xd0, 0x54, 0xe2, 0x83}, 5, BrnetError::kInvalidPacket, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    Frame f(c.dst.begin(), c.dst.end());
    f.resize(std::max<size_t>(c.len, 6));
    // Cut to 5 bytes, a frame that matches the whole prefix is still rejected, for its index byte
    // is gone.
    f.resize(c.len);
    int slot = 0;
    ASSERT_EQ(extractInterfaceIndexToHost(f.data(), f.size(), prefix, 5, &slot), c.err);
    if (c.err == BrnetError::kNone) {
      EXPECT_EQ(slot, c.slot);
    }
  }
}

TEST(ChecksumUpdate, AgreesWithFullRecomputation) {
  // A fixed seed gives the same frames on every run.
  std::mt19937 rng(1624);
  for (int iter = 0; iter < 2000; iter++) {
    // 2 to 400 bytes, always an even number, as ChecksumUpdate takes whole words.
    Frame data(2 + 2 * (rng() % 200));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    data[0] = data[1] = 0;  // the checksum field, summed as zero
    const uint16_t old_sum = static_cast<uint16_t>(~Sum(data.data(), data.size()));
    data[0] = static_cast<uint8_t>(old_sum >> 8);
    data[1] = static_cast<uint8_t>(old_sum);
    Frame edited = data;
    // A random run of words (never the field itself) gets new bytes.
    const size_t words = data.size() / 2 - 1;
    if (words == 0) continue;
    // Word 0 is the checksum, so a run starts at word 1 or later and stops at the last word at the
    // latest. With 10 bytes, words is 4; a start of 3 allows a count of 1 or 2, which reaches byte
    // 9 at the furthest.
    const size_t start = 1 + rng() % words;
    const size_t count = 1 + rng() % (words - start + 1);
    for (size_t i = 2 * start; i < 2 * (start + count); i++)
      edited[i] = static_cast<uint8_t>(rng());
    const uint16_t got =
        ChecksumUpdate(old_sum, data.data() + 2 * start, edited.data() + 2 * start, 2 * count);
    edited[0] = edited[1] = 0;
    const uint16_t full = static_cast<uint16_t>(~Sum(edited.data(), edited.size()));
    // One's complement has two zeros; both verify.
    if (got != full) {
      EXPECT_TRUE((got == 0 && full == 0xffff) || (got == 0xffff && full == 0))
          << "iter " << iter << " got " << got << " full " << full;
      return;
    }
  }
  const uint8_t b[2] = {1, 2};
  EXPECT_EQ(ChecksumUpdate(0x1234, b, b, 0), 0x1234);
}

}  // namespace
}  // namespace vodu::vzf::native
