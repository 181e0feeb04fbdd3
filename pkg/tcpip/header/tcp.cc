/*
 * Computes and patches TCP checksums, writes header fields, tests sequence numbers against a
 * window, and parses and encodes options, all directly on the caller's bytes. Sums are carried
 * uncomplemented and inverted only when stored as a full checksum. A received header should pass
 * TCPValid first, since the checksum and option code slice by the data offset it checks. The
 * parsers check the remaining length before each read and keep what they had when an option is
 * malformed.
 */
#include "pkg/tcpip/header/tcp.h"

#include <algorithm>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"

namespace pkg::tcpip::header {
namespace {

// Reads big-endian without a bounds check; callers make sure that i + 3 is inside the span.
uint32_t Load32(std::span<const uint8_t> b, size_t i) {
  return (uint32_t{b[i]} << 24) | (uint32_t{b[i + 1]} << 16) | (uint32_t{b[i + 2]} << 8) | b[i + 3];
}

void Store32(std::span<uint8_t> b, size_t i, uint32_t v) {
  for (int k = 0; k < 4; k++) b[i + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

}  // namespace

// Bit i goes to position i, so 0x12 (SYN and ACK) gives S at index 1 and A at index 4, with blanks
// elsewhere.
std::string TCPFlagsString(uint8_t flags) {
  static const char kNames[] = "FSRPAUEC";
  std::string s(8, ' ');
  for (int i = 0; i < 8; i++) {
    if (flags & (1 << i)) s[i] = kNames[i];
  }
  return s;
}

uint16_t TCP::CalculateChecksum(uint16_t partial) const {
  return checksum::Checksum(b_.Sub(0, DataOffset()), partial);
}

// The header sum includes the stored checksum, which is the complement of the rest, so an intact
// segment adds up to 0xffff.
bool TCP::IsChecksumValid(const Address& src, const Address& dst, uint16_t payload_sum,
                          uint16_t payload_len) const {
  // The pseudo-header carries the whole TCP length, header plus payload, cut to 16 bits.
  uint16_t x = PseudoHeaderChecksum(TCPProtocolNumber, src, dst,
                                    static_cast<uint16_t>(payload_len + DataOffset()));
  x = checksum::Combine(x, payload_sum);
  return CalculateChecksum(x) == 0xffff;
}

TCPOptions TCP::ParsedOptions() const { return ParseTCPOptions(Options()); }

// The checksum is stored as given, not computed, and options are left alone. DataOffset is in
// bytes and defaults to 0, so callers must set it.
void TCP::Encode(const TCPFields& f) const {
  SetSequenceNumber(f.SeqNum);
  SetAckNumber(f.AckNum);
  SetFlags(f.Flags);
  SetWindowSize(f.WindowSize);
  SetSourcePort(f.SrcPort);
  SetDestinationPort(f.DstPort);
  SetDataOffset(f.DataOffset);
  SetChecksum(f.Checksum);
  SetUrgentPointer(f.UrgentPointer);
}

// The old port has to be read before it is overwritten. The field holds a complemented sum, so it
// is inverted, the old port is swapped for the new one, and the result is inverted back.
void TCP::SetSourcePortWithChecksumUpdate(uint16_t port) const {
  const uint16_t old = SourcePort();
  SetSourcePort(port);
  SetChecksum(static_cast<uint16_t>(
      ~checksumUpdate2ByteAlignedUint16(static_cast<uint16_t>(~Checksum()), old, port)));
}

void TCP::SetDestinationPortWithChecksumUpdate(uint16_t port) const {
  const uint16_t old = DestinationPort();
  SetDestinationPort(port);
  SetChecksum(static_cast<uint16_t>(
      ~checksumUpdate2ByteAlignedUint16(static_cast<uint16_t>(~Checksum()), old, port)));
}

// A full checksum is stored complemented and must be inverted around the update; a partial
// pseudo-header sum is stored plain and is patched as it is.
void TCP::UpdateChecksumPseudoHeaderAddress(const Address& old_a, const Address& new_a,
                                            bool full) const {
  uint16_t x = Checksum();
  if (full) x = static_cast<uint16_t>(~x);
  x = checksumUpdate2ByteAlignedAddress(x, old_a, new_a);
  if (full) x = static_cast<uint16_t>(~x);
  SetChecksum(x);
}

void TCP::EncodePartial(uint16_t partial, uint16_t length, uint32_t seq, uint32_t ack,
                        uint8_t flags, uint16_t window) const {
  // Two 16-bit words: the length, then the flags in the low byte. The high byte is 0 because the
  // data offset beside the flags already belongs to `partial`.
  const uint8_t tmp[4] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0,
                          flags};
  uint16_t x = checksum::Checksum(tmp, partial);
  SetSequenceNumber(seq);
  SetAckNumber(ack);
  SetFlags(flags);
  SetWindowSize(window);
  // These sums read back the bytes just written (sequence and acknowledgement at 4 to 11, window
  // at 14), so the setters must run first.
  x = checksum::Checksum(b_.Sub(4, 8), x);
  x = checksum::Checksum(b_.Sub(14, 2), x);
  SetChecksum(static_cast<uint16_t>(~x));
}

namespace {
// The signed difference survives wrap-around: 0xfffffff0 is less than 0x10 because the difference
// is -32. It holds for numbers less than 2^31 apart.
bool SeqLess(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool SeqLessEq(uint32_t a, uint32_t b) { return a == b || SeqLess(a, b); }
}  // namespace

bool Acceptable(uint32_t seq, uint32_t len, uint32_t rcv_nxt, uint32_t rcv_acc) {
  if (rcv_nxt == rcv_acc) return len == 0 && seq == rcv_nxt;
  if (len == 0) return SeqLessEq(rcv_nxt, seq) && SeqLessEq(seq, rcv_acc);
  // With a window of 100 to 200, seq 90 and len 10 ends at 100 and is refused, while len 11 brings
  // one new byte and is accepted. A start at 200 still passes.
  return SeqLess(rcv_nxt, seq + len) && SeqLessEq(seq, rcv_acc);
}

TCPValidResult TCPValid(const TCP& h, uint16_t payload_sum, uint16_t payload_len,
                        const Address& src, const Address& dst, bool skip_checksum,
                        size_t header_bytes) {
  // This must come before the checksum, which slices the header by this offset.
  if (h.DataOffset() < TCPMinimumSize || h.DataOffset() > header_bytes) return {0, false, false};
  if (skip_checksum) return {0, true, true};
  return {h.Checksum(), h.IsChecksumValid(src, dst, payload_sum, payload_len), true};
}

TCPSynOptions ParseSynOptions(std::span<const uint8_t> opts, bool is_ack) {
  TCPSynOptions r;
  const size_t limit = opts.size();
  // The loop has no step of its own; each case must advance i or return.
  for (size_t i = 0; i < limit;) {
    switch (opts[i]) {
      case TCPOptionEOL:
        return r;
      case TCPOptionNOP:
        i++;
        break;
      case TCPOptionMSS: {
        if (i + 4 > limit || opts[i + 1] != 4) return r;
        uint16_t mss = static_cast<uint16_t>((opts[i + 2] << 8) | opts[i + 3]);
        // A zero MSS ends parsing and leaves the default of 536, while small values such as 10 are
        // raised to 48.
        if (mss == 0) return r;
        r.MSS = std::max<uint16_t>(mss, 48);
        i += 4;
        break;
      }
      case TCPOptionWS:
        if (i + 3 > limit || opts[i + 1] != 3) return r;
        // Shifts above 14 are clamped, not rejected. A result of -1 means the option was absent,
        // which differs from a shift of 0.
        r.WS = std::min<int>(opts[i + 2], 14);
        i += 3;
        break;
      case TCPOptionSACKPermitted:
        if (i + 2 > limit || opts[i + 1] != 2) return r;
        r.SACKPermitted = true;
        i += 2;
        break;
      case TCPOptionTS:
        if (i + 10 > limit || opts[i + 1] != 10) return r;
        r.TSVal = Load32(opts, i + 2);
        // Without an ACK the echo field has no meaning, so it reads as 0 whatever the bytes hold.
        r.TSEcr = is_ack ? Load32(opts, i + 6) : 0;
        r.TS = true;
        i += 10;
        break;
      default: {
        if (i + 2 > limit) return r;
        const size_t l = opts[i + 1];
        // The length counts the kind and length bytes. A value of 0 would otherwise never advance
        // i.
        if (l < 2) return r;
        i += l;
        if (i > limit) return r;
        break;
      }
    }
  }
  return r;
}

// Meant for segments after the handshake: MSS, window scale and SACK-permitted fall into the
// default case and are skipped.
TCPOptions ParseTCPOptions(std::span<const uint8_t> opts) {
  TCPOptions r;
  const size_t limit = opts.size();
  for (size_t i = 0; i < limit;) {
    switch (opts[i]) {
      case TCPOptionEOL:
        return r;
      case TCPOptionNOP:
        i++;
        break;
      case TCPOptionTS:
        if (i + 10 > limit || opts[i + 1] != 10) return r;
        r.TSVal = Load32(opts, i + 2);
        r.TSEcr = Load32(opts, i + 6);
        r.TS = true;
        i += 10;
        break;
      case TCPOptionSACK: {
        if (i + 2 > limit) return r;
        const size_t l = opts[i + 1];
        // A valid length is 2 + 8n, so 18 means two blocks. A length of 2 is accepted as no
        // blocks.
        if (l < 2 || i + l > limit || (l - 2) % 8 != 0) return r;
        // A later SACK option replaces the blocks of an earlier one.
        r.SACKBlocks.clear();
        for (size_t k = i + 2; k < i + l; k += 8) {
          r.SACKBlocks.push_back({Load32(opts, k), Load32(opts, k + 4)});
        }
        i += l;
        break;
      }
      default: {
        if (i + 2 > limit) return r;
        const size_t l = opts[i + 1];
        if (l < 2) return r;
        i += l;
        if (i > limit) return r;
        break;
      }
    }
  }
  return r;
}

// Only the low 16 bits of `mss` are written, so it must not exceed 65535.
int EncodeMSSOption(uint32_t mss, std::span<uint8_t> b) {
  if (b.size() < 4) return 0;
  b[0] = TCPOptionMSS;
  b[1] = 4;
  b[2] = static_cast<uint8_t>(mss >> 8);
  b[3] = static_cast<uint8_t>(mss);
  return 4;
}

// No clamping happens here, and the -1 that stands for absent would be written as 255.
int EncodeWSOption(int ws, std::span<uint8_t> b) {
  if (b.size() < 3) return 0;
  b[0] = TCPOptionWS;
  b[1] = 3;
  b[2] = static_cast<uint8_t>(ws);
  return 3;
}

int EncodeSACKPermittedOption(std::span<uint8_t> b) {
  if (b.size() < 2) return 0;
  b[0] = TCPOptionSACKPermitted;
  b[1] = 2;
  return 2;
}

int EncodeTSOption(uint32_t tsval, uint32_t tsecr, std::span<uint8_t> b) {
  if (b.size() < 10) return 0;
  b[0] = TCPOptionTS;
  b[1] = 10;
  Store32(b, 2, tsval);
  Store32(b, 6, tsecr);
  return 10;
}

int EncodeNOP(std::span<uint8_t> b) {
  if (b.empty()) return 0;
  b[0] = TCPOptionNOP;
  return 1;
}

int EncodeSACKBlocks(std::span<const SACKBlock> blocks, std::span<uint8_t> b) {
  if (b.size() < 10 || blocks.empty()) return 0;
  // A 28-byte buffer holds (28 - 2) / 8 = 3 blocks, 26 bytes in all. The size check above keeps
  // the subtraction from wrapping and guarantees room for one block.
  const size_t n = std::min({blocks.size(), (b.size() - 2) / 8, size_t{4}});
  b[0] = TCPOptionSACK;
  b[1] = static_cast<uint8_t>(2 + 8 * n);
  for (size_t i = 0; i < n; i++) {
    Store32(b, 2 + 8 * i, blocks[i].Start);
    Store32(b, 6 + 8 * i, blocks[i].End);
  }
  return static_cast<int>(2 + 8 * n);
}

}  // namespace pkg::tcpip::header
