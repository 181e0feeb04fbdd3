/*
 * Builds and classifies IPv6 addresses, writes the fragment extension header, and derives
 * interface identifiers by hashing. The classifiers answer false for an address of another length,
 * while helpers that need all 16 bytes are fatal on it. Stable and temporary identifiers share one
 * SHA-256 helper; for temporary ones the caller keeps a history buffer that InitialTempIID seeds
 * and each GenerateTempIPv6SLAACAddr call then reads and replaces.
 */
#include "pkg/tcpip/header/ipv6.h"

#include <openssl/evp.h>

#include <string>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/eth.h"

namespace pkg::tcpip::header {
namespace {

// The 104-bit prefix ff02::1:ff00:0/104; the remaining 3 bytes come from the unicast address.
constexpr uint8_t kSolicitedNodePrefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};

// Prints the bytes in decimal. The closing bracket is in the format string, so a 4-byte address
// shows as [10 0 0 1].
[[noreturn]] void BadLength(const Address& a) {
  std::string list = "[";
  for (size_t i = 0; i < a.Raw().size(); i++) {
    if (i) list += " ";
    list += std::to_string(a.Raw()[i]);
  }
  Fatal("bad address length for address %s]", list.c_str());
}

// Takes (index, value) pairs and leaves every other byte zero. Indexes must be below 16; they are
// not checked.
Address Make(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  std::array<uint8_t, 16> a{};
  for (auto [i, v] : bytes) a[static_cast<size_t>(i)] = v;
  return AddrFrom16(a);
}

// Hashes the parts back to back with nothing between them, so their order is part of the result
// and must stay fixed for identifiers to remain stable.
void Sha256(std::span<const std::span<const uint8_t>> parts, uint8_t out[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    Fatal("SHA-256 is not available");
  }
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
}

// Replaces just the first 8 bytes; a longer history keeps its tail.
void CopyHistory(std::span<uint8_t> history, const uint8_t* from) {
  if (history.size() < 8) {
    Fatal("copied %d bytes, expected %d bytes", static_cast<int>(history.size()), 8);
  }
  std::copy(from, from + 8, history.begin());
}

}  // namespace

int IPv6SerializableFragmentExtHdr::serializeInto(uint8_t next_header,
                                                  std::span<uint8_t> dst) const {
  if (dst.size() < IPv6FragmentHeaderSize) {
    Fatal("fragment header needs %d bytes, the destination has %d",
          static_cast<int>(IPv6FragmentHeaderSize), static_cast<int>(dst.size()));
  }
  Bytes b(dst);
  b.Put8(0, next_header);
  // The offset sits in the upper 13 bits and M in the lowest: 185 units (1480 bytes) with M set
  // gives 0x05c9. Offsets must be at most 8191 to fit.
  b.Put16(2, static_cast<uint16_t>((FragmentOffset << 3) | (M ? 1 : 0)));
  b.Put32(4, Identification);
  return static_cast<int>(IPv6FragmentHeaderSize);
}

int SerializeIPv6FragmentExtHdr(uint8_t next_header, uint16_t offset_units, bool more, uint32_t id,
                                std::span<uint8_t> dst) {
  // Testing the size here turns a short destination into a 0 result instead of the fatal in
  // serializeInto.
  if (dst.size() < IPv6FragmentHeaderSize) return 0;
  return IPv6SerializableFragmentExtHdr(offset_units, more, id).serializeInto(next_header, dst);
}

Address IPv6AllNodesMulticastAddress() { return Make({{0, 0xff}, {1, 0x02}, {15, 1}}); }
Address IPv6AllRoutersLinkLocalMulticastAddress() { return Make({{0, 0xff}, {1, 0x02}, {15, 2}}); }
Address IPv6Loopback() { return Make({{15, 1}}); }
Address IPv6Any() { return Make({}); }

bool IsV6MulticastAddress(const Address& a) { return a.Len() == 16 && a.AsSlice()[0] == 0xff; }

bool IsV6UnicastAddress(const Address& a) {
  return a.Len() == 16 && !a.Unspecified() && a.AsSlice()[0] != 0xff;
}

bool IsV6LinkLocalUnicastAddress(const Address& a) {
  // Matches fe80::/10, since the mask keeps two bits of the second byte: febf:: matches, fec0::
  // does not.
  return a.Len() == 16 && a.AsSlice()[0] == 0xfe && (a.AsSlice()[1] & 0xc0) == 0x80;
}

// Returns the low nibble of the second byte, so ff02::1 gives 2. It does not check for multicast;
// the value is a scope only for addresses starting with 0xff.
uint8_t V6MulticastScope(const Address& a) {
  if (a.Len() != 16) BadLength(a);
  return a.AsSlice()[1] & 0x0f;
}

bool IsV6LinkLocalMulticastAddress(const Address& a) {
  // The multicast test runs first and fails for other lengths, which keeps them from the fatal in
  // V6MulticastScope.
  return IsV6MulticastAddress(a) && V6MulticastScope(a) == 2;
}

bool IsV6LoopbackAddress(const Address& a) { return a == IPv6Loopback(); }

// True for ::ffff:a.b.c.d, that is ten zero bytes and two 0xff bytes before the IPv4 address.
bool IsV4MappedAddress(const Address& a) {
  if (a.Len() != 16) return false;
  auto b = a.AsSlice();
  for (int i = 0; i < 10; i++) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

bool IsSolicitedNodeAddr(const Address& a) {
  if (a.Len() != 16) BadLength(a);
  return std::equal(std::begin(kSolicitedNodePrefix), std::end(kSolicitedNodePrefix),
                    a.AsSlice().begin());
}

Address SolicitedNodeAddr(const Address& a) {
  if (a.Len() != 16) BadLength(a);
  std::array<uint8_t, 16> s{};
  std::copy(std::begin(kSolicitedNodePrefix), std::end(kSolicitedNodePrefix), s.begin());
  // Keeps the low 24 bits: 2001:db8::12:3456 maps to ff02::1:ff12:3456. Addresses sharing those
  // bits share the group.
  std::copy(a.AsSlice().begin() + 13, a.AsSlice().end(), s.begin() + 13);
  return AddrFrom16(s);
}

std::pair<int, bool> ScopeForIPv6Address(const Address& a) {
  if (a.Len() != 16) return {GlobalScope, false};
  // Loopback and multicast of any other scope fall through to GlobalScope.
  if (IsV6LinkLocalMulticastAddress(a) || IsV6LinkLocalUnicastAddress(a)) {
    return {LinkLocalScope, true};
  }
  return {GlobalScope, true};
}

Address LinkLocalAddr(const LinkAddress& mac) {
  // Bytes 2 to 7 stay zero, and the identifier made from `mac` fills the last 8.
  std::array<uint8_t, 16> a{0xfe, 0x80};
  EthernetAdddressToModifiedEUI64IntoBuf(mac, std::span<uint8_t>(a).subspan(8));
  return AddrFrom16(a);
}

void AppendOpaqueInterfaceIdentifier(std::vector<uint8_t>* dst, const Subnet& prefix,
                                     std::string_view nic_name, uint8_t dad_counter,
                                     std::span<const uint8_t> secret) {
  auto p = prefix.ID().AsSlice();
  const std::span<const uint8_t> parts[] = {
      p.first(std::min<size_t>(8, p.size())),
      {reinterpret_cast<const uint8_t*>(nic_name.data()), nic_name.size()},
      {&dad_counter, 1},
      secret};
  uint8_t d[32];
  Sha256(parts, d);
  // Appends to whatever `dst` already holds, so a caller can put the 8 prefix bytes there first.
  // Changing dad_counter alone gives a different identifier.
  dst->insert(dst->end(), d, d + 8);
}

// The old history content is not read, so equal seed and nic values restart the same sequence of
// temporary addresses.
void InitialTempIID(std::span<uint8_t> history, std::span<const uint8_t> seed, NICID nic) {
  const uint8_t id[4] = {static_cast<uint8_t>(nic >> 24), static_cast<uint8_t>(nic >> 16),
                         static_cast<uint8_t>(nic >> 8), static_cast<uint8_t>(nic)};
  const std::span<const uint8_t> parts[] = {seed, id};
  uint8_t d[32];
  Sha256(parts, d);
  CopyHistory(history, d + 24);
}

AddressWithPrefix GenerateTempIPv6SLAACAddr(std::span<uint8_t> history, const Address& stable) {
  if (stable.Len() != 16) BadLength(stable);
  const std::span<const uint8_t> parts[] = {history, stable.AsSlice().subspan(8, 8)};
  uint8_t d[32];
  Sha256(parts, d);
  // Must follow the hash, which takes the old history as input. One digest serves twice: its last
  // 8 bytes become the next history and its first 8 the interface identifier, so repeated calls
  // with the same stable address move on to new ones.
  CopyHistory(history, d + 24);
  std::array<uint8_t, 16> a{};
  std::copy(stable.AsSlice().begin(), stable.AsSlice().begin() + 8, a.begin());
  std::copy(d, d + 8, a.begin() + 8);
  return AddressWithPrefix{AddrFrom16(a), 64};
}

}  // namespace pkg::tcpip::header
