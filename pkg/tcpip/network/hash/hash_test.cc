#include "pkg/tcpip/network/hash/hash.h"

#include <gtest/gtest.h>

#include <set>

namespace pkg::tcpip::network::hash {
namespace {

uint32_t Rol(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

// The mix written out step by step from three equal starting words, as lookup3's final() does.
uint32_t MixFromEqualWords(uint32_t w) {
  uint32_t a = w, b = w, c = w;
  c ^= b;
  c -= Rol(b, 14);
  a ^= c;
  a -= Rol(c, 11);
  b ^= a;
  b -= Rol(a, 25);
  c ^= b;
  c -= Rol(b, 16);
  a ^= c;
  a -= Rol(c, 4);
  b ^= a;
  b -= Rol(a, 14);
  c ^= b;
  c -= Rol(b, 24);
  return c;
}

TEST(Hash3Words, ZeroInputsEnterTheMixAsDeadbeefPlus12) {
  EXPECT_EQ(Hash3Words(0, 0, 0, 0), MixFromEqualWords(0xdeadbeef + 12));
  // A key k shifts all three words by k.
  EXPECT_EQ(Hash3Words(0, 0, 0, 5), MixFromEqualWords(0xdeadbeef + 12 + 5));
  EXPECT_EQ(Hash3Words(5, 5, 5, 0), MixFromEqualWords(0xdeadbeef + 12 + 5));
}

TEST(Hash3Words, PureAndSensitiveToEveryArgument) {
  const uint32_t base = Hash3Words(0xc0000201, 0xc0000202, 17, 0x12345678);
  EXPECT_EQ(base, Hash3Words(0xc0000201, 0xc0000202, 17, 0x12345678));
  EXPECT_NE(base, Hash3Words(0xc0000203, 0xc0000202, 17, 0x12345678));
  EXPECT_NE(base, Hash3Words(0xc0000201, 0xc0000203, 17, 0x12345678));
  EXPECT_NE(base, Hash3Words(0xc0000201, 0xc0000202, 6, 0x12345678));
  EXPECT_NE(base, Hash3Words(0xc0000201, 0xc0000202, 17, 0x12345679));
}

TEST(Hash3Words, SpreadsConsecutiveSourcesOverCounters) {
  std::set<uint32_t> buckets;
  for (uint32_t i = 0; i < 256; i++)
    buckets.insert(Hash3Words(0xc6130000 + i, 0xc61304fe, 1, 7) % 2048);
  // 256 keys into 2048 buckets: a decent mix leaves few collisions.
  EXPECT_GT(buckets.size(), 230u);
}

TEST(RandN32, GivesTheCountAskedForAndVaries) {
  EXPECT_TRUE(RandN32(0).empty());
  auto a = RandN32(2049);
  auto b = RandN32(2049);
  ASSERT_EQ(a.size(), 2049u);
  EXPECT_NE(a, b);
  std::set<uint32_t> distinct(a.begin(), a.end());
  EXPECT_GT(distinct.size(), 2040u);
}

}  // namespace
}  // namespace pkg::tcpip::network::hash
