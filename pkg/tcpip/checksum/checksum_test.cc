/*
 * Compares the checksum functions with a plain word-by-word sum and with fixed results. The
 * reference takes one 16-bit word at a time and folds the carry at once, so it is slow but easy to
 * verify by eye. Random data, lengths, alignments and cut points then go through both, and the
 * results must be equal bit for bit, including 0xffff where a sum could also be written as 0. The
 * generators have constant seeds, so a failing case comes back on the next run.
 */
#include "pkg/tcpip/checksum/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace pkg::tcpip::checksum {
namespace {

// The plain RFC 1071 loop over big-endian words, as the reference.
uint16_t ReferenceSum(const std::vector<uint8_t>& data, uint16_t initial) {
  uint32_t sum = initial;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint32_t word = uint32_t{data[i]} << 8;
    if (i + 1 < data.size()) word |= data[i + 1];
    sum += word;
    // Folding after each word keeps sum within 16 bits, so one fold is enough: the largest case,
    // 0xffff + 0xffff = 0x1fffe, folds to 0xffff.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(sum);
}

// In the RFC example the words add up to 0x2ddf0, and 0xddf0 + 2 = 0xddf2. Nine 0xff bytes give
// 0xffff for the four full words; adding 0xff00 makes 0x1feff, which folds to 0xff00.
TEST(ChecksumTest, FixedVectors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint16_t initial;
    uint16_t want;
    bool want_odd;
  } cases[] = {
      {"empty keeps initial", {}, 0x1234, 0x1234, false},
      {"empty keeps ffff", {}, 0xffff, 0xffff, false},
      {"empty from zero", {}, 0, 0, false},
      {"rfc1071 example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0, 0xddf2, false},
      {"one byte is high-order", {0xab}, 0, 0xab00, true},
      {"carry wraps around", {0x00, 0x01}, 0xffff, 0x0001, false},
      {"multiple of ffff stays ffff", {0xff, 0xff, 0xff, 0xff}, 0, 0xffff, false},
      {"sum to ffff", {0x12, 0x34, 0xed, 0xcb}, 0, 0xffff, false},
      {"all zero", std::vector<uint8_t>(64, 0), 0, 0, false},
      {"odd all ff", std::vector<uint8_t>(9, 0xff), 0, 0xff00, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SumAndOdd r = CalculateChecksum(c.data.data(), c.data.size(), false, c.initial);
    EXPECT_EQ(r.sum, c.want);
    EXPECT_EQ(r.odd, c.want_odd);
    EXPECT_EQ(r.sum, ReferenceSum(c.data, c.initial));
  }
}

TEST(ChecksumTest, ChecksumerCarriesOddByte) {
  Checksumer c;
  const uint8_t ab[] = {0xab};
  const uint8_t cd[] = {0xcd};
  c.Add(ab);
  EXPECT_EQ(c.Checksum(), 0xab00);
  EXPECT_TRUE(c.odd());
  c.Add(std::span<const uint8_t>{});  // an empty range changes nothing
  EXPECT_TRUE(c.odd());
  c.Add(cd);
  EXPECT_EQ(c.Checksum(), 0xabcd);
  EXPECT_FALSE(c.odd());

  const uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  Checksumer split;
  // The cut after three bytes falls inside the word 0x0304, so the second Add has to begin with
  // its low-order byte.
  split.Add(eight, 3);
  split.Add(eight + 3, 5);
  EXPECT_EQ(split.Checksum(), Checksum(eight, sizeof(eight), 0));
}

TEST(ChecksumTest, LengthsAroundLoopBoundaries) {
  std::mt19937 rng(1);
  for (size_t len : {1,  2,  3,  4,  5,  6,   7,   8,   9,    15,   16,    17,   31,
                     32, 33, 63, 64, 65, 127, 128, 129, 1499, 1500, 65535, 65536}) {
    for (int trial = 0; trial < 8; trial++) {
      SCOPED_TRACE(len);
      // Eight spare bytes keep the range inside the buffer at the largest offset, 7.
      std::vector<uint8_t> buf(len + 8);
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
      size_t off = trial;  // every alignment
      std::vector<uint8_t> data(buf.begin() + off, buf.begin() + off + len);
      // Odd trials start from 0xffff, where any non-zero data must carry.
      uint16_t initial = trial % 2 ? 0xffff : static_cast<uint16_t>(rng());
      EXPECT_EQ(Checksum(buf.data() + off, len, initial), ReferenceSum(data, initial));
    }
  }
}

TEST(ChecksumTest, SaturatedDataNeverGivesZero) {
  // All-ones data sums to a multiple of 0xffff at every even length: the result must be 0xffff.
  for (size_t len = 2; len <= 300; len += 2) {
    std::vector<uint8_t> data(len, 0xff);
    SCOPED_TRACE(len);
    EXPECT_EQ(Checksum(data.data(), len, 0), 0xffff);
    EXPECT_EQ(Checksum(data.data(), len, 0xffff), 0xffff);
  }
}

TEST(ChecksumTest, RandomPiecesEqualWhole) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 500; trial++) {
    size_t len = rng() % 5000;
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    Checksumer c;
    size_t pos = 0;
    while (pos < len) {
      // A piece may be empty here, so Adds of size 0 are mixed in at random points, also while a
      // word is half filled.
      size_t piece = std::min<size_t>(len - pos, rng() % 40);
      c.Add(data.data() + pos, piece);
      pos += piece;
    }
    SCOPED_TRACE(len);
    EXPECT_EQ(c.Checksum(), ReferenceSum(data, 0));
    EXPECT_EQ(c.odd(), len % 2 == 1);
  }
}

TEST(ChecksumTest, CombineAndPut) {
  // 0xffff + 1 = 0x10000; the carry added back gives 0x10001, cut to 0x0001.
  EXPECT_EQ(Combine(0xffff, 0x0001), 0x0001);
  EXPECT_EQ(Combine(0x8000, 0x8000), 0x0001);
  EXPECT_EQ(Combine(0, 0), 0);
  EXPECT_EQ(Combine(0x1234, 0), 0x1234);
  // Combining the sums of two even-length halves equals the sum of the whole.
  std::vector<uint8_t> data = {0x45, 0x00, 0x00, 0x54, 0xa1, 0xb2, 0x40, 0x00, 0x40, 0x01};
  uint16_t whole = Checksum(data.data(), data.size(), 0);
  // The cut is at 4 because the first part must have an even length; after an odd one the second
  // part's bytes would sit in the wrong halves of their words.
  EXPECT_EQ(Combine(Checksum(data.data(), 4, 0), Checksum(data.data() + 4, 6, 0)), whole);

  // The third byte shows that Put writes two bytes and no more.
  uint8_t field[3] = {0, 0, 0x77};
  Put(field, 0xbeef);
  EXPECT_EQ(field[0], 0xbe);
  EXPECT_EQ(field[1], 0xef);
  EXPECT_EQ(field[2], 0x77);
}

}  // namespace
}  // namespace pkg::tcpip::checksum
