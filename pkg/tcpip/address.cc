/*
 * Builds, prints, compares and hashes network addresses, and derives masks and subnets from them.
 * Raw bytes enter through the AddrFrom functions and MaskFromBytes, which record the length and
 * leave the unused storage zero; equality and Unspecified read the whole storage and count on
 * that. NewSubnet, called directly or through AddressWithPrefix::Subnet, refuses an address with
 * bits outside its mask, and Contains relies on this. A wrong length is fatal where the caller
 * promises a size, while other input gives an empty address or an error Result.
 */
#include "pkg/tcpip/address.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pkg/fatal/fatal.h"
#include "pkg/rand/rand.h"

namespace pkg::tcpip {
namespace {

// "[1 2 3]": bytes in decimal, as the fatal texts print a byte slice.
std::string DecimalBytes(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  s += ']';
  return s;
}

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * b.size());
  // The high half goes first and each byte takes two digits, so 0x0a gives "0a".
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 0xf];
  }
  return s;
}

// Counts from the top bit and stops at the first zero: 0xf0 gives 4, 0x0f gives 0.
int LeadingOnes(uint8_t b) { return std::countl_one(b); }

}  // namespace

Address AddrFrom4(const std::array<uint8_t, 4>& b) {
  Address a;
  // The other twelve bytes keep the zeros of the default member initializer, which operator==
  // compares too.
  std::memcpy(a.addr_.data(), b.data(), 4);
  a.length_ = 4;
  return a;
}

Address AddrFrom16(const std::array<uint8_t, 16>& b) {
  Address a;
  a.addr_ = b;
  a.length_ = 16;
  return a;
}

Address AddrFrom4Slice(std::span<const uint8_t> b) {
  if (b.size() != 4) Fatal("bad address length for address %s", DecimalBytes(b).c_str());
  std::array<uint8_t, 4> a;
  std::memcpy(a.data(), b.data(), 4);
  return AddrFrom4(a);
}

Address AddrFrom16Slice(std::span<const uint8_t> b) {
  if (b.size() != 16) Fatal("bad address length for address %s", DecimalBytes(b).c_str());
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), b.data(), 16);
  return AddrFrom16(a);
}

Address AddrFromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return AddrFrom4Slice(b);
  if (b.size() == 16) return AddrFrom16Slice(b);
  return Address();
}

std::array<uint8_t, 4> Address::As4() const {
  if (length_ != 4) Fatal("bad address length for address %s", DecimalBytes(addr_).c_str());
  std::array<uint8_t, 4> a;
  std::memcpy(a.data(), addr_.data(), 4);
  return a;
}

std::array<uint8_t, 16> Address::As16() const {
  if (length_ != 16) Fatal("bad address length for address %s", DecimalBytes(addr_).c_str());
  return addr_;
}

bool Address::Unspecified() const {
  for (uint8_t b : addr_) {
    if (b) return false;
  }
  return true;
}

// With the full bit length, 32 or 128, Subnet() of the result contains this one address only.
AddressWithPrefix Address::WithPrefix() const { return AddressWithPrefix{*this, BitLen()}; }

Address Address::To4() const {
  if (length_ == 4) return *this;
  if (length_ == 16) {
    for (int i = 0; i < 10; i++) {
      if (addr_[i]) return Address();
    }
    if (addr_[10] == 0xff && addr_[11] == 0xff) {
      return AddrFrom4({addr_[12], addr_[13], addr_[14], addr_[15]});
    }
  }
  return Address();
}

uint8_t Address::MatchingPrefix(const Address& b) const {
  if (length_ != b.length_) {
    Fatal("addresses %s and %s do not have the same length", String().c_str(), b.String().c_str());
  }
  int prefix = 0;
  for (int i = 0; i < length_; i++) {
    uint8_t x = addr_[i] ^ b.addr_[i];
    if (x == 0) {
      prefix += 8;
      continue;
    }
    prefix += __builtin_clz(static_cast<unsigned>(x)) - 24;
    break;
  }
  return static_cast<uint8_t>(prefix);
}

std::string Address::String() const {
  char buf[48];
  if (length_ == 4) {
    snprintf(buf, sizeof(buf), "%d.%d.%d.%d", addr_[0], addr_[1], addr_[2], addr_[3]);
    return buf;
  }
  if (length_ != 16) return Hex(AsSlice());
  uint16_t groups[8];
  for (int i = 0; i < 8; i++)
    groups[i] = static_cast<uint16_t>(addr_[2 * i] << 8 | addr_[2 * i + 1]);
  // The longest run of at least two zero groups; the first of equal runs.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    // The strict comparison keeps the first of equal runs: 1:0:0:2:3:0:0:4 keeps the run at group
    // 1. If no run qualifies, best_start stays -1, which no index in the printing loop equals.
    if (j - i >= 2 && j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string s;
  s.reserve(40);
  for (int i = 0; i < 8;) {
    if (i == best_start) {
      s += "::";
      i += best_len;
      continue;
    }
    // After "::" the text already ends in a colon, so another would give ":::1" for ::1.
    if (!s.empty() && s.back() != ':') s += ':';
    snprintf(buf, sizeof(buf), "%x", groups[i]);
    s += buf;
    i++;
  }
  return s;
}

int AddressMask::Prefix() const {
  int p = 0;
  // The sum does not stop at the first zero bit, so ff 0f f0 00 gives 8 + 0 + 4 + 0 = 12.
  for (int i = 0; i < length_; i++) p += LeadingOnes(mask_[i]);
  return p;
}

std::string AddressMask::String() const { return Hex(AsSlice()); }

AddressMask MaskFromBytes(std::span<const uint8_t> b) {
  if (b.size() > 16) Fatal("mask of %zu bytes is longer than any address", b.size());
  AddressMask m;
  std::memcpy(m.mask_.data(), b.data(), b.size());
  m.length_ = static_cast<int>(b.size());
  return m;
}

base::Result<Subnet> NewSubnet(const Address& a, const AddressMask& m) {
  // Must precede the loop, which indexes the mask by the address's size.
  if (a.Len() != m.Len()) return base::Error(kErrSubnetLengthMismatch);
  std::span<const uint8_t> ab = a.AsSlice(), mb = m.AsSlice();
  for (size_t i = 0; i < ab.size(); i++) {
    if (ab[i] & ~mb[i]) return base::Error(kErrSubnetAddressMasked);
  }
  Subnet s;
  s.address_ = a;
  s.mask_ = m;
  return s;
}

std::pair<int, int> Subnet::Bits() const {
  int ones = mask_.Prefix();
  return {ones, mask_.BitLen() - ones};
}

bool Subnet::Contains(const Address& a) const {
  // Also keeps the loop within both spans. An IPv4-mapped IPv6 address is not converted first, so
  // an IPv4 subnet never contains it.
  if (a.Len() != address_.Len()) return false;
  std::span<const uint8_t> ab = a.AsSlice(), mb = mask_.AsSlice(), sb = address_.AsSlice();
  for (size_t i = 0; i < ab.size(); i++) {
    // Only the candidate is masked, because the subnet's own address has no bits outside the mask.
    if ((ab[i] & mb[i]) != sb[i]) return false;
  }
  return true;
}

Address Subnet::Broadcast() const {
  std::array<uint8_t, 16> b{};
  std::span<const uint8_t> ab = address_.AsSlice(), mb = mask_.AsSlice();
  for (size_t i = 0; i < ab.size(); i++) b[i] = ab[i] | static_cast<uint8_t>(~mb[i]);
  return AddrFromSlice(std::span<const uint8_t>(b.data(), ab.size()));
}

bool Subnet::IsBroadcast(const Address& a) const {
  if (a.Len() != 4) return false;
  // A /31 has two addresses and a /32 one, leaving none to set aside for broadcast.
  if (Prefix() > 30) return false;
  return a == Broadcast();
}

std::string Subnet::String() const { return address_.String() + "/" + std::to_string(Prefix()); }

tcpip::Subnet AddressWithPrefix::Subnet() const {
  const int len = address.Len();
  std::array<uint8_t, 16> addr{}, mask{};
  if (prefix_len <= 0) {
    // All zero, of the address's length (an address of another length gives the empty one).
    Address zero = AddrFromSlice(std::span<const uint8_t>(addr.data(), len));
    auto s = NewSubnet(zero, MaskFromBytes(std::span<const uint8_t>(mask.data(), zero.Len())));
    if (!s) Fatal("invalid subnet: %s", s.error().message().c_str());
    return *s;
  }
  std::span<const uint8_t> ab = address.AsSlice();
  // An excessive prefix is cut to the address's length, so 33 on IPv4 gives /32. An empty address
  // with a positive prefix also ends here and gives the empty subnet.
  if (prefix_len >= 8 * len) {
    for (int i = 0; i < len; i++) mask[i] = 0xff;
    auto s = NewSubnet(address, MaskFromBytes(std::span<const uint8_t>(mask.data(), len)));
    if (!s) Fatal("invalid subnet: %s", s.error().message().c_str());
    return *s;
  }
  int n = prefix_len;
  for (int i = 0; i < len; i++) {
    if (n >= 8) {
      mask[i] = 0xff;
      addr[i] = ab[i];
      n -= 8;
      continue;
    }
    mask[i] = static_cast<uint8_t>(~(0xff >> n));
    addr[i] = ab[i] & mask[i];
    n = 0;
  }
  auto s = NewSubnet(AddrFromSlice(std::span<const uint8_t>(addr.data(), len)),
                     MaskFromBytes(std::span<const uint8_t>(mask.data(), len)));
  if (!s) Fatal("invalid subnet: %s", s.error().message().c_str());
  return *s;
}

std::string AddressWithPrefix::String() const {
  return address.String() + "/" + std::to_string(prefix_len);
}

std::string LinkAddress::String() const {
  if (bytes_.size() != 6) return Hex(AsSlice());
  char buf[18];
  // Where char is signed, 0xaa read as char would be sign-extended and print as ffffffaa.
  const auto* b = reinterpret_cast<const uint8_t*>(bytes_.data());
  snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return buf;
}

base::Result<LinkAddress> ParseMACAddress(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Runs one step past the last character so that the final field is closed without a separator.
  for (size_t i = 0; i <= text.size(); i++) {
    if (i == text.size() || text[i] == ':' || text[i] == '-') {
      if (i > start) fields.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Must come before the loop below, which indexes six fields.
  if (fields.size() != 6) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "inconsistent parts: ", text);
  }
  uint8_t mac[6];
  for (int i = 0; i < 6; i++) {
    unsigned v = 0;
    for (char c : fields[i]) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid hex digits: ", text);
      }
      v = v * 16 + d;
      // The limit is on the value, not the digit count: "000aa" passes and "fff" fails. Testing
      // after each digit keeps v at 4095 or less, so a long field cannot overflow it.
      if (v > 0xff) {
        return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid hex digits: ", text);
      }
    }
    mac[i] = static_cast<uint8_t>(v);
  }
  return LinkAddress(std::span<const uint8_t>(mac, 6));
}

std::string Route::String() const {
  std::string s = destination.String();
  if (gateway.Len() > 0) s += " via " + gateway.String();
  s += " nic " + std::to_string(nic);
  return s;
}

// Only the address's own bytes and its length are hashed: equal addresses have the same, and an
// IPv4 address then takes one round of the hash fewer than all sixteen bytes would.
size_t HashAddress(const Address& a) {
  uint8_t key[17];
  const size_t n = a.Len();
  std::memcpy(key, a.Raw().data(), n);
  key[n] = static_cast<uint8_t>(n);
  return rand::SipHash13(rand::ProcessHashKey(), key, n + 1);
}

// The lengths go in one byte (in words: 0, 1 or 4 each): two IPv4 addresses and the ports then make
// 13 bytes, one round of the hash and its tail.
size_t HashAddressPair(const Address& a, const Address& b, uint32_t extra) {
  uint8_t key[16 + 16 + 4 + 1];
  const size_t na = a.Len(), nb = b.Len();
  std::memcpy(key, a.Raw().data(), na);
  std::memcpy(key + na, b.Raw().data(), nb);
  std::memcpy(key + na + nb, &extra, 4);
  // One IPv4 and one IPv6 address take 20 bytes in either order, and this byte tells the orders
  // apart: 0x14 or 0x41. The hash depends on argument order, so a caller must pass both ends of a
  // connection in a fixed order.
  key[na + nb + 4] = static_cast<uint8_t>((na / 4) << 4 | nb / 4);
  return rand::SipHash13(rand::ProcessHashKey(), key, na + nb + 5);
}

}  // namespace pkg::tcpip
