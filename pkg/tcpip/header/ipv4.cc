/*
 * Reads, edits and writes IPv4 headers in place over a caller's bytes, and walks or rebuilds their
 * options. A received header goes through IsValid before its length fields are relied on; its
 * options are then pulled one by one from the iterator, which tracks each option's offset for
 * error reports. The same iterator holds a separate 40-byte area where a replacement option list
 * is assembled and closed by Finalize. Bad received lengths come back as values, while misuse by
 * the caller is fatal.
 */
#include "pkg/tcpip/header/ipv4.h"

#include <algorithm>
#include <chrono>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"

namespace pkg::tcpip::header {

// The length is stored in 4-byte words beside version 4: 20 gives 0x45 and 60 gives 0x4f. A length
// of 64 would be 16 words and spill into the version nibble, hence the limit. `len` should be a
// multiple of 4, since the division drops any remainder.
void IPv4::SetHeaderLength(int len) const {
  if (len > static_cast<int>(IPv4MaximumHeaderSize)) {
    Fatal("got IPv4 Header size = %d, want <= %d", len, static_cast<int>(IPv4MaximumHeaderSize));
  }
  b_.Put8(0, static_cast<uint8_t>(0x40 | (len / 4)));
}

Address IPv4::SourceAddress() const {
  return b_.Fits(12, 4) ? AddrFrom4Slice(b_.Sub(12, 4)) : AddrFrom4({0, 0, 0, 0});
}

Address IPv4::DestinationAddress() const {
  return b_.Fits(16, 4) ? AddrFrom4Slice(b_.Sub(16, 4)) : AddrFrom4({0, 0, 0, 0});
}

void IPv4::SetSourceAddressWithChecksumUpdate(const Address& a) const {
  // The field stores the complement of the sum, so it is inverted, adjusted from the old address
  // to the new one, and inverted back. This must run before the address is stored, because
  // SourceAddress() has to return the old value here.
  SetChecksum(static_cast<uint16_t>(
      ~checksumUpdate2ByteAlignedAddress(static_cast<uint16_t>(~Checksum()), SourceAddress(), a)));
  SetSourceAddress(a);
}

void IPv4::SetDestinationAddressWithChecksumUpdate(const Address& a) const {
  SetChecksum(static_cast<uint16_t>(~checksumUpdate2ByteAlignedAddress(
      static_cast<uint16_t>(~Checksum()), DestinationAddress(), a)));
  SetDestinationAddress(a);
}

// The sum includes the checksum field itself, which is why a correct header gives 0xffff. To
// produce a new checksum, zero the field first, then store the complement of this result.
uint16_t IPv4::CalculateChecksum() const {
  return checksum::Checksum(b_.Sub(0, static_cast<size_t>(HeaderLength())), 0);
}

bool IPv4::IsValid(size_t packet_size) const {
  if (b_.size() < IPv4MinimumSize) return false;
  const size_t hl = static_cast<size_t>(HeaderLength());
  // The total length is compared with packet_size, not with the view, so a view holding just the
  // headers of a longer packet can pass. The header length must lie within the view itself.
  const size_t tl = TotalLength();
  if (hl < IPv4MinimumSize || tl < hl || packet_size < tl) return false;
  if (hl > b_.size()) return false;
  return (b_.U8(0) >> 4) == IPv4Version;
}

void IPv4::Encode(const IPv4Fields& f) const {
  size_t hl = IPv4MinimumSize;
  if (!f.Options.empty()) {
    b_.CopyIn(20, f.Options);
    // Rounds the option size up to whole words: 5 option bytes count as 8, giving a 28-byte
    // header. The rounding writes no padding bytes.
    hl += (f.Options.size() + 3) & ~size_t{3};
  }
  if (hl > IPv4MaximumHeaderSize) {
    Fatal("%d is larger than maximum IPv4 header size of %d", static_cast<int>(hl),
          static_cast<int>(IPv4MaximumHeaderSize));
  }
  SetHeaderLength(static_cast<int>(hl));
  b_.Put8(1, f.TOS);
  SetTotalLength(f.TotalLength);
  SetID(f.ID);
  SetFlagsFragmentOffset(f.Flags, f.FragmentOffset);
  SetTTL(f.TTL);
  b_.Put8(9, f.Protocol);
  SetChecksum(f.Checksum);
  SetSourceAddress(f.SrcAddr);
  SetDestinationAddress(f.DstAddr);
}

void IPv4::EncodePartial(uint16_t partial, uint16_t total_length) const {
  // The total length is stored first because the next line reads bytes 2 and 3 back and adds them
  // to `partial`. The partial sum must therefore leave out both the total length and any old
  // checksum.
  SetTotalLength(total_length);
  SetChecksum(static_cast<uint16_t>(~checksum::Checksum(b_.Sub(2, 2), partial)));
}

// Consumes one option per call. End-of-list comes back as an ordinary one-byte option; `done` is
// set only when the bytes run out, so stopping at end-of-list is up to the caller.
IPv4OptionNext IPv4OptionIterator::Next() {
  if (options_.empty()) return {{}, true, std::nullopt};
  ErrCursor = next_err_cursor_;
  const uint8_t type = options_[0];
  if (type == IPv4OptionListEndType || type == IPv4OptionNOPType) {
    IPv4Option opt(options_.first(1));
    options_ = options_.subspan(1);
    next_err_cursor_ = static_cast<uint8_t>(ErrCursor + 1);
    return {opt, false, std::nullopt};
  }
  // Covers a missing length byte, a length too small to count its own two bytes, and one running
  // past the area. Nothing is consumed, so calling again reports the same problem; a loop has to
  // stop here.
  if (options_.size() < 2 || options_[1] < 2 || options_[1] > options_.size()) {
    return {{}, false, IPv4OptParameterProblem{ErrCursor, true}};
  }
  const uint8_t len = options_[1];
  IPv4Option opt(options_.first(len));
  options_ = options_.subspan(len);
  next_err_cursor_ = static_cast<uint8_t>(ErrCursor + len);
  // Points at the length byte rather than the type: for the first option, at header offset 20, the
  // pointer is 21.
  const auto bad_length = IPv4OptParameterProblem{static_cast<uint8_t>(ErrCursor + 1), true};
  switch (type) {
    case IPv4OptionRecordRouteType:
      if (len < 3) return {{}, false, bad_length};
      break;
    case IPv4OptionTimestampType:
      if (len < 4) return {{}, false, bad_length};
      break;
    case IPv4OptionRouterAlertType:
      if (len != 4) return {{}, false, bad_length};
      break;
  }
  return {opt, false, std::nullopt};
}

void IPv4Option::StoreAddress(const Address& a) const {
  // The pointer counts from 1, so 4 means index 3, just after type, length and pointer. A pointer
  // of 0 is mapped to the end of the option, where no address fits, so the copy falls short and is
  // fatal.
  const size_t at = Pointer() == 0 ? b_.size() : Pointer() - 1u;
  const size_t n = b_.CopyIn(at, a.AsSlice().first(std::min(4, a.Len())));
  if (n != 4) Fatal("copied %d bytes, expected %d bytes", static_cast<int>(n), 4);
  b_.Put8(2, static_cast<uint8_t>(Pointer() + 4));
}

uint8_t IPv4Option::IncOverflow() const {
  // Adding 16 touches just the high nibble: 0xf1 becomes 0x01 and the returned count is 0.
  b_.Put8(3, static_cast<uint8_t>(b_.U8(3) + 16));
  return TimestampOverflow();
}

void IPv4Option::UpdateTimestamp(const Address& a, Clock& clock) const {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(clock.Now().time_since_epoch()).count();
  // The remainder is below 86,400,000, so it fits in 32 bits.
  const uint32_t ms = static_cast<uint32_t>(since_epoch % (24 * 3600 * 1000));
  const size_t slot = Pointer() == 0 ? b_.size() : Pointer() - 1u;
  switch (TimestampFlags()) {
    case 0:
      b_.Put32(slot, ms);
      b_.Put8(2, static_cast<uint8_t>(Pointer() + 4));
      break;
    // With the pointer at 5, the address fills indexes 4 to 7, the time 8 to 11, and the pointer
    // becomes 13.
    case 1: {
      const size_t n = b_.CopyIn(slot, a.AsSlice().first(std::min(4, a.Len())));
      if (n != 4) Fatal("copied %d bytes, expected %d bytes", static_cast<int>(n), 4);
      b_.Put32(slot + 4, ms);
      b_.Put8(2, static_cast<uint8_t>(Pointer() + 8));
      break;
    }
    // The slot already names a host. On a mismatch neither time nor pointer changes, so the entry
    // stays open for the host it names.
    case 3:
      if (a.Len() == 4 && b_.Fits(slot, 8) &&
          std::equal(a.AsSlice().begin(), a.AsSlice().end(), b_.Sub(slot, 4).begin())) {
        b_.Put32(slot + 4, ms);
        b_.Put8(2, static_cast<uint8_t>(Pointer() + 8));
      }
      break;
  }
}

std::span<uint8_t> IPv4OptionIterator::InitReplacement(const IPv4Option& opt) {
  std::span<uint8_t> rest = RemainingBuffer();
  // Clipping keeps the copy inside the area; an option that did not fit whole is then fatal.
  const size_t n = std::min<size_t>(opt.Size(), rest.size());
  std::copy_n(opt.Contents().begin(), n, rest.begin());
  if (n != opt.Size()) {
    Fatal("copied %d bytes in the replacement option buffer, expected %d bytes",
          static_cast<int>(n), static_cast<int>(opt.Size()));
  }
  return rest;
}

// Unlike InitReplacement, this advances the write point itself, so no ConsumeBuffer call follows.
void IPv4OptionIterator::PushNOPOrEnd(uint8_t type) {
  if (type != IPv4OptionNOPType && type != IPv4OptionListEndType) {
    Fatal("invalid option type %d pushed onto option build buffer", type);
  }
  if (write_point_ >= IPv4MaximumOptionsSize) {
    Fatal("copied %d bytes in the replacement option buffer, expected %d bytes", 0, 1);
  }
  new_options_[write_point_++] = type;
}

std::span<uint8_t> IPv4OptionIterator::Finalize() {
  // A write point of 5 gives 8 bytes, the last three zero, which reads as end-of-list. As 40 is
  // itself a multiple of 4, rounding cannot pass the end of the area.
  const size_t len = (write_point_ + 3) & ~size_t{3};
  for (size_t i = write_point_; i < len; i++) new_options_[i] = 0;
  // Leaves RemainingBuffer empty and makes PushNOPOrEnd fatal. A second Finalize would return all
  // 40 bytes, so call it once.
  write_point_ = IPv4MaximumOptionsSize;
  return std::span<uint8_t>(new_options_).first(len);
}

int SerializeIPv4RouterAlertOption(std::span<uint8_t> dst) {
  if (dst.size() < 4) return 0;
  dst[0] = IPv4OptionRouterAlertType;
  dst[1] = 4;
  dst[2] = 0;
  dst[3] = 0;
  return 4;
}

bool IsV4LinkLocalUnicastAddress(const Address& a) {
  return a.Len() == 4 && a.AsSlice()[0] == 169 && a.AsSlice()[1] == 254;
}

bool IsV4LinkLocalMulticastAddress(const Address& a) {
  return a.Len() == 4 && a.AsSlice()[0] == 224 && a.AsSlice()[1] == 0 && a.AsSlice()[2] == 0;
}

// The top nibble 0xe covers first bytes 224 to 239. The length test comes first so that a 16-byte
// address is never matched by its first byte.
bool IsV4MulticastAddress(const Address& a) { return a.Len() == 4 && (a.AsSlice()[0] >> 4) == 0xe; }

bool IsV4LoopbackAddress(const Address& a) { return a.Len() == 4 && a.AsSlice()[0] == 127; }

}  // namespace pkg::tcpip::header
