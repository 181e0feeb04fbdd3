// Writing IPv6 extension-header chains: exact bytes of known chains, option alignment and
// padding, and every written chain read back by the receive-side iterators.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/ipv6_ext.h"

namespace pkg::tcpip::header {
namespace {

// An option with any identifier, alignment and data.
class TestOption final : public IPv6SerializableHopByHopOption {
 public:
  TestOption(uint8_t id, std::pair<int, int> align, std::vector<uint8_t> data)
      : id_(id), align_(align), data_(std::move(data)) {}
  std::pair<int, int> alignment() const override { return align_; }
  uint8_t identifier() const override { return id_; }
  int length() const override { return static_cast<int>(data_.size()); }
  int serializeInto(std::span<uint8_t> dst) const override {
    std::copy(data_.begin(), data_.end(), dst.begin());
    return length();
  }

 private:
  uint8_t id_;
  std::pair<int, int> align_;
  std::vector<uint8_t> data_;
};

TEST(IPv6ExtHdrSerializerTest, KnownChainsWriteTheirExactBytes) {
  const IPv6RouterAlertOption ra(0);
  const IPv6RouterAlertOption ra2(0x1234);
  const TestOption odd(0x3e, {4, 2}, {0xd1, 0xd2, 0xd3});
  const IPv6SerializableHopByHopOption* justRA[] = {&ra};
  const IPv6SerializableHopByHopOption* twoRA[] = {&ra, &ra2};
  const IPv6SerializableHopByHopOption* oddThenRA[] = {&odd, &ra2};
  const IPv6SerializableHopByHopExtHdr hbhRA(justRA);
  const IPv6SerializableHopByHopExtHdr hbhTwo(twoRA);
  const IPv6SerializableHopByHopExtHdr hbhOdd(oddThenRA);
  const IPv6SerializableHopByHopExtHdr hbhEmpty{
      std::span<const IPv6SerializableHopByHopOption* const>()};
  const IPv6SerializableFragmentExtHdr frag(185, true, 0x01020304);

  struct Case {
    const char* name;
    std::vector<const IPv6SerializableExtHdr*> chain;
    uint8_t wantFirst;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"no headers", {}, 17, {}},
      {"fragment", {&frag}, 44, {0x11, 0, 0x05, 0xc9, 1, 2, 3, 4}},
      {"hop-by-hop with a router alert", {&hbhRA}, 0, {0x11, 0, 5, 2, 0, 0, 1, 0}},
      {"hop-by-hop then fragment",
       {&hbhRA, &frag},
       0,
       {44, 0, 5, 2, 0, 0, 1, 0, 0x11, 0, 0x05, 0xc9, 1, 2, 3, 4}},
      // Two alerts: 2 + 4 + 4 = 10 bytes, padded with a PadN of 6 to 16.
      {"two router alerts",
       {&hbhTwo},
       0,
       {0x11, 1, 5, 2, 0, 0, 5, 2, 0x12, 0x34, 1, 4, 0, 0, 0, 0}},
      // 4n+2 puts the first option at 2 (no pad); the alert (2n) needs an even offset: a Pad1
      // at 7, the alert at 8, and a PadN of 4 fills to 16.
      {"alignment pads",
       {&hbhOdd},
       0,
       {0x11, 1, 0x3e, 3, 0xd1, 0xd2, 0xd3, 0, 5, 2, 0x12, 0x34, 1, 2, 0, 0}},
      {"hop-by-hop without options", {&hbhEmpty}, 0, {0x11, 0, 1, 4, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IPv6ExtHdrSerializer ser(c.chain);
    ASSERT_EQ(ser.Length(), static_cast<int>(c.want.size()));
    std::vector<uint8_t> b(c.want.size());
    auto [first, n] = ser.Serialize(17, b);
    EXPECT_EQ(first, c.wantFirst);
    EXPECT_EQ(n, static_cast<int>(c.want.size()));
    EXPECT_EQ(b, c.want);

    // The receive side reads back what was written: the header kinds in order, then UDP.
    IPv6PayloadIterator it(first, b);
    for (const IPv6SerializableExtHdr* h : c.chain) {
      IPv6PayloadHeader got = it.Next();
      ASSERT_FALSE(got.done);
      EXPECT_EQ(got.identifier, h->identifier());
      if (got.kind == IPv6PayloadHeader::kHopByHop) {
        IPv6OptionsExtHdrOptionsIterator opts(got.data);
        for (IPv6ExtHdrOption o = opts.Next(); !o.done; o = opts.Next()) {
          EXPECT_TRUE(o.identifier == 5 || o.identifier == 0x3e) << int(o.identifier);
          if (o.identifier == 0x3e) {
            EXPECT_EQ(std::vector<uint8_t>(o.data.begin(), o.data.end()),
                      std::vector<uint8_t>({0xd1, 0xd2, 0xd3}));
          }
        }
      }
    }
    IPv6PayloadHeader rest = it.Next();
    EXPECT_EQ(rest.kind, IPv6PayloadHeader::kRaw);
    EXPECT_EQ(rest.identifier, 17);
  }
}

// The option's type byte lands where its alignment puts it.
TEST(IPv6ExtHdrSerializerTest, OptionsStartAtTheirAlignment) {
  struct Case {
    std::pair<int, int> align;
    int firstLen;  // data bytes of an option placed before it
    int wantAt;
  };
  const Case cases[] = {
      {{1, 0}, 1, 5},  {{2, 0}, 1, 6}, {{4, 2}, 1, 6},
      {{8, 2}, 1, 10}, {{8, 7}, 0, 7}, {{4, 3}, 4, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.align.first << "n+" << c.align.second << " after " << c.firstLen);
    const TestOption before(0x3e, {1, 0}, std::vector<uint8_t>(static_cast<size_t>(c.firstLen), 7));
    const TestOption placed(0x3f, c.align, {9});
    const IPv6SerializableHopByHopOption* opts[] = {&before, &placed};
    const IPv6SerializableHopByHopExtHdr hbh(opts);
    std::vector<uint8_t> b(static_cast<size_t>(hbh.length()));
    ASSERT_EQ(b.size() % 8, 0u);
    hbh.serializeInto(17, b);
    ASSERT_LT(static_cast<size_t>(c.wantAt + 2), b.size());
    EXPECT_EQ(b[c.wantAt], 0x3f);
    EXPECT_EQ(b[c.wantAt + 1], 1);
    EXPECT_EQ(b[c.wantAt + 2], 9);
    EXPECT_EQ(b[1], b.size() / 8 - 1);
  }
}

TEST(IPv6ExtHdrSerializerTest, EncodeWritesTheChainAfterTheFixedHeader) {
  const IPv6RouterAlertOption ra(0);
  const IPv6SerializableHopByHopOption* opts[] = {&ra};
  const IPv6SerializableHopByHopExtHdr hbh(opts);
  const IPv6SerializableExtHdr* chain[] = {&hbh};
  std::vector<uint8_t> b(48);
  IPv6(b).Encode({.PayloadLength = 8,
                  .TransportProtocol = 58,
                  .HopLimit = 1,
                  .SrcAddr = IPv6Any(),
                  .DstAddr = IPv6AllNodesMulticastAddress(),
                  .ExtensionHeaders = IPv6ExtHdrSerializer(chain)});
  EXPECT_EQ(IPv6(b).NextHeader(), 0);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.end()),
            std::vector<uint8_t>({58, 0, 5, 2, 0, 0, 1, 0}));
  std::vector<uint8_t> plain(40);
  IPv6(plain).Encode({.TransportProtocol = 6, .SrcAddr = IPv6Any(), .DstAddr = IPv6Any()});
  EXPECT_EQ(IPv6(plain).NextHeader(), 6);
}

TEST(IPv6ExtHdrSerializerDeathTest, OptionsBeyondTheLengthFieldAreAFault) {
  // Nine options of 255 data bytes: 2 + 9 x 257 = 2315 bytes, 290 words.
  const TestOption big(0x3e, {1, 0}, std::vector<uint8_t>(255, 1));
  const IPv6SerializableHopByHopOption* opts[] = {&big, &big, &big, &big, &big,
                                                  &big, &big, &big, &big};
  const IPv6SerializableHopByHopExtHdr hbh(opts);
  EXPECT_DEATH((void)hbh.length(), "IPv6 hop by hop options too large: 289\\+1 64-bit words");
}

}  // namespace
}  // namespace pkg::tcpip::header
