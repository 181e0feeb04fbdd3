/*
 * Supplies random bytes, random numbers and a keyed hash. Read draws from the kernel; the secure
 * integer, the securely keyed generator and the process hash key build on it and treat its failure
 * as fatal. A ChaChaSource holds a key and a block counter, turns them into blocks of 64 bytes and
 * hands these out eight bytes at a time, so equal keys give equal streams.
 */
#include "pkg/rand/rand.h"

#include <errno.h>
#include <sys/random.h>

#include <cstring>

#include "pkg/fatal/fatal.h"

namespace pkg::rand {

// getrandom may return fewer bytes than asked for, so the loop continues at `done`. An empty span
// succeeds without a system call.
bool Read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal arrived before any bytes were delivered, so the call is repeated. Other errors
      // leave errno for the caller to print.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

const SecureReader& Reader() {
  static const SecureReader reader;
  return reader;
}

uint64_t SecureUint64() {
  uint8_t b[8];
  if (!Read(b)) Fatal("read secure random bytes: %s", strerror(errno));
  uint64_t v;
  std::memcpy(&v, b, sizeof(v));
  return v;
}

namespace {

// `n` must lie in 1..31, since a shift by 32 is undefined; the callers here pass 7 to 16.
inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d ^= a;
  d = Rotl32(d, 16);
  c += d;
  b ^= c;
  b = Rotl32(b, 12);
  a += b;
  d ^= a;
  d = Rotl32(d, 8);
  c += d;
  b ^= c;
  b = Rotl32(b, 7);
}

// The ChaCha20 block function (RFC 8439 section 2.3).
void ChaChaBlock(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3],
                 uint32_t out[16]) {
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0], key[1],
                     key[2],     key[3],     key[4],     key[5],     key[6], key[7],
                     counter,    nonce[0],   nonce[1],   nonce[2]};
  uint32_t x[16];
  std::memcpy(x, in, sizeof(x));
  // Each pass mixes the four columns and then the four diagonals, so ten passes make the 20
  // rounds.
  for (int i = 0; i < 10; i++) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  // The rounds alone can be run backwards; adding the input words stops the output from revealing
  // the key that way.
  for (int i = 0; i < 16; i++) out[i] = x[i] + in[i];
}

inline uint64_t Rotl64(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = Rotl64(v1, 13);
  v1 ^= v0;
  v0 = Rotl64(v0, 32);
  v2 += v3;
  v3 = Rotl64(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = Rotl64(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = Rotl64(v1, 17);
  v1 ^= v2;
  v2 = Rotl64(v2, 32);
}

}  // namespace

void ChaChaSource::BlockForTesting(const std::array<uint32_t, 8>& key, uint32_t counter,
                                   const std::array<uint32_t, 3>& nonce, uint32_t out[16]) {
  ChaChaBlock(key.data(), counter, nonce.data(), out);
}

ChaChaSource ChaChaSource::NewSecure() {
  std::array<uint8_t, 32> key;
  if (!Read(key)) Fatal("read secure random bytes: %s", strerror(errno));
  return ChaChaSource(key);
}

ChaChaSource::ChaChaSource(const std::array<uint8_t, 32>& key) {
  std::memcpy(key_.data(), key.data(), sizeof(key_));
}

void ChaChaSource::Seed(int64_t seed) {
  // Spread the seed over the key with the block function itself, so nearby seeds give unrelated
  // streams.
  uint32_t k[8] = {static_cast<uint32_t>(seed), static_cast<uint32_t>(uint64_t(seed) >> 32)};
  // Refill leaves the second nonce word at 0, so this block's input never matches that of a
  // keystream block.
  uint32_t n[3] = {0x7365, 0x6564, 0};  // a fixed domain tag for seed derivation
  uint32_t out[16];
  ChaChaBlock(k, 0, n, out);
  // The first eight of the 16 output words become the key. Setting `next_` to 16 then drops what
  // is left of the old block, so the same seed restarts the same stream.
  std::memcpy(key_.data(), out, sizeof(key_));
  counter_ = 0;
  next_ = 16;
}

void ChaChaSource::Refill() {
  // The 64-bit block counter spans the 32-bit counter word and the first nonce word.
  uint32_t nonce[3] = {static_cast<uint32_t>(counter_ >> 32), 0, 0};
  ChaChaBlock(key_.data(), static_cast<uint32_t>(counter_), nonce, block_);
  counter_++;
  next_ = 0;
}

uint64_t ChaChaSource::Uint64() {
  // A block yields eight values. `next_` moves in steps of two from 0 to 16, so the pair read
  // below stays inside the block.
  if (next_ >= 16) Refill();
  uint64_t v = uint64_t{block_[next_]} | (uint64_t{block_[next_ + 1]} << 32);
  // Used keystream is wiped so that a later memory disclosure does not reveal past outputs.
  block_[next_] = block_[next_ + 1] = 0;
  next_ += 2;
  return v;
}

// The static is initialised once even when threads race to the first call. Hashes made with this
// key differ between processes, so they must not be stored or exchanged.
const std::array<uint64_t, 2>& ProcessHashKey() {
  static const std::array<uint64_t, 2> key = {SecureUint64(), SecureUint64()};
  return key;
}

uint64_t SipHash13(const std::array<uint64_t, 2>& key, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t v0 = 0x736f6d6570736575ull ^ key[0];
  uint64_t v1 = 0x646f72616e646f6dull ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ull ^ key[0];
  uint64_t v3 = 0x7465646279746573ull ^ key[1];
  const size_t full = size & ~size_t{7};
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m;
    std::memcpy(&m, p + i, 8);
    v3 ^= m;
    SipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last word carries the size modulo 256 in its top byte and the 0 to 7 leftover bytes below.
  // For 11 bytes, `full` is 8, three bytes fill bits 0 to 23 and the top byte is 11. Empty input
  // still mixes this word, without reading `data`.
  uint64_t b = uint64_t{size} << 56;
  for (size_t i = 0; i < (size & 7); i++) b |= uint64_t{p[full + i]} << (8 * i);
  v3 ^= b;
  SipRound(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  SipRound(v0, v1, v2, v3);
  SipRound(v0, v1, v2, v3);
  SipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace pkg::rand
