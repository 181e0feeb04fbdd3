/*
 * Checks the ChaCha20 source and the keyed hash. Block output is compared with OpenSSL and seeded
 * streams with their own replay, while secure output, which cannot be predicted, is only tested
 * for spread and difference.
 */
#include "pkg/rand/rand.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <set>

namespace pkg::rand {
namespace {

// OpenSSL's ChaCha20 is the oracle for the block function: its keystream (the encryption of
// zeros) must equal ours block by block.
TEST(ChaChaSourceTest, BlockMatchesOpenSsl) {
  std::array<uint32_t, 8> key;
  // Word 1 is 0x07060504, which a little-endian host stores as bytes 04 05 06 07, so the cast
  // below gives OpenSSL the same key.
  for (int i = 0; i < 8; i++) key[i] = 0x03020100u + 0x04040404u * i;  // bytes 00..1f
  std::array<uint32_t, 3> nonce = {0x09000000, 0x4a000000, 0};
  for (uint32_t counter : {0u, 1u, 7u, 0xffffffffu}) {
    SCOPED_TRACE(counter);
    uint32_t ours[16];
    ChaChaSource::BlockForTesting(key, counter, nonce, ours);

    // OpenSSL reads the block counter from the first 4 IV bytes and the nonce from the other 12.
    uint8_t iv[16];
    std::memcpy(iv, &counter, 4);
    std::memcpy(iv + 4, nonce.data(), 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr,
                                 reinterpret_cast<const uint8_t*>(key.data()), iv),
              1);
    uint8_t zeros[64] = {}, theirs[64];
    int len = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs, &len, zeros, 64), 1);
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(len, 64);
    EXPECT_EQ(std::memcmp(ours, theirs, 64), 0);
  }
}

TEST(ChaChaSourceTest, SeedIsDeterministicAndStreamsDiffer) {
  ChaChaSource a(42), b(42), c(43);
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; i++) {
    int64_t va = a.Int63();
    EXPECT_EQ(va, b.Int63());
    EXPECT_GE(va, 0);
    seen.insert(va);
    // b's draws equal a's and stay out of the set: 1000 from a and 1000 from c make 2000.
    seen.insert(c.Int63());
  }
  EXPECT_EQ(seen.size(), 2000u);  // no repeats across 2000 draws of 63 bits
  // a is 1000 draws in, so reseeding must also reset its position.
  a.Seed(42);
  ChaChaSource again(42);
  EXPECT_EQ(a.Uint64(), again.Uint64());
}

TEST(ChaChaSourceTest, SecureSourcesAreIndependent) {
  ChaChaSource a = ChaChaSource::NewSecure();
  ChaChaSource b = ChaChaSource::NewSecure();
  EXPECT_NE(a.Uint64(), b.Uint64());
}

TEST(ReadTest, FillsEveryByte) {
  // 4 KiB of secure bytes: every byte value should appear (probability of a miss ~ 256 * e^-16).
  std::array<uint8_t, 4096> buf{};
  ASSERT_TRUE(Read(buf));
  std::set<uint8_t> values(buf.begin(), buf.end());
  EXPECT_EQ(values.size(), 256u);
  std::array<uint8_t, 16> small{};
  EXPECT_EQ(Reader().Read(small), 16);
}

TEST(SipHash13Test, KeyedAndLengthSensitive) {
  const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The keys differ in one bit of the second word, so that word must affect the hash.
  std::array<uint64_t, 2> k1 = {1, 2}, k2 = {1, 3};
  EXPECT_EQ(SipHash13(k1, data, 16), SipHash13(k1, data, 16));
  EXPECT_NE(SipHash13(k1, data, 16), SipHash13(k2, data, 16));
  std::set<uint64_t> lens;
  // Covers empty input and both sides of the 8-byte word edges.
  for (size_t n = 0; n <= 16; n++) lens.insert(SipHash13(k1, data, n));
  EXPECT_EQ(lens.size(), 17u);
  uint8_t zeros[8] = {};
  EXPECT_NE(SipHash13(k1, zeros, 7), SipHash13(k1, zeros, 8));  // length is hashed
}

}  // namespace
}  // namespace pkg::rand
