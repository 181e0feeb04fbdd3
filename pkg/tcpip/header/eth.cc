/*
 * Classifies Ethernet addresses and derives interface identifiers and multicast MACs from them or
 * from IP addresses; wrong IP lengths are fatal, while the identifier writer silently returns on
 * short input.
 */
#include "pkg/tcpip/header/eth.h"

#include <string>

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::header {
namespace {

[[noreturn]] void BadLength(const Address& a) {
  std::string list = "[";
  for (size_t i = 0; i < a.Raw().size(); i++) {
    if (i) list += " ";
    list += std::to_string(a.Raw()[i]);
  }
  list += "]";
  Fatal("bad address length for address %s", list.c_str());
}

}  // namespace

bool IsValidUnicastEthernetAddress(const LinkAddress& a) {
  if (a.Len() != EthernetAddressSize) return false;
  auto b = a.AsSlice();
  bool zero = true;
  for (uint8_t x : b) zero = zero && x == 0;
  // The lowest bit of the first byte marks group addresses, broadcast included.
  return !zero && (b[0] & 1) == 0;
}

void EthernetAdddressToModifiedEUI64IntoBuf(const LinkAddress& a, std::span<uint8_t> dst) {
  if (dst.size() < 8 || a.Len() < 6) return;
  auto m = a.AsSlice();
  // Flips the universal/local bit, as modified EUI-64 requires.
  dst[0] = m[0] ^ 0x02;
  dst[1] = m[1];
  dst[2] = m[2];
  dst[3] = 0xff;
  dst[4] = 0xfe;
  dst[5] = m[3];
  dst[6] = m[4];
  dst[7] = m[5];
}

LinkAddress EthernetAddressFromMulticastIPv4Address(const Address& a) {
  if (a.Len() != 4) BadLength(a);
  auto b = a.AsSlice();
  const uint8_t m[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(b[1] & 0x7f), b[2], b[3]};
  return LinkAddress(std::span<const uint8_t>(m));
}

LinkAddress EthernetAddressFromMulticastIPv6Address(const Address& a) {
  if (a.Len() != 16) BadLength(a);
  auto b = a.AsSlice();
  const uint8_t m[6] = {0x33, 0x33, b[12], b[13], b[14], b[15]};
  return LinkAddress(std::span<const uint8_t>(m));
}

}  // namespace pkg::tcpip::header
