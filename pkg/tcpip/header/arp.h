// File: pkg/tcpip/header/arp.h
//
// The ARP packet for IPv4 over Ethernet (28 bytes): hardware type, protocol type, address sizes,
// operation, sender and target hardware and protocol addresses. Accessors are checked (bytes.h).
#ifndef TAMS_PKG_TCPIP_HEADER_ARP_H_
#define TAMS_PKG_TCPIP_HEADER_ARP_H_

#include <cstdint>
#include <span>

#include "pkg/tcpip/header/bytes.h"

namespace pkg::tcpip::header {

inline constexpr size_t ARPSize = 28;
inline constexpr uint16_t ARPRequest = 1;
inline constexpr uint16_t ARPReply = 2;

class ARP {
 public:
  explicit ARP(std::span<uint8_t> b) : b_(b) {}
  uint16_t Op() const { return b_.U16(6); }
  void SetOp(uint16_t op) const { b_.Put16(6, op); }
  void SetIPv4OverEthernet() const {
    b_.Put16(0, 1);
    b_.Put16(2, 0x0800);
    b_.Put8(4, 6);
    b_.Put8(5, 4);
  }
  std::span<uint8_t> HardwareAddressSender() const { return b_.Sub(8, 6); }
  std::span<uint8_t> ProtocolAddressSender() const { return b_.Sub(14, 4); }
  std::span<uint8_t> HardwareAddressTarget() const { return b_.Sub(18, 6); }
  std::span<uint8_t> ProtocolAddressTarget() const { return b_.Sub(24, 4); }
  bool IsValid() const {
    return b_.size() >= ARPSize && b_.U16(0) == 1 && b_.U16(2) == 0x0800 && b_.U8(4) == 6 &&
           b_.U8(5) == 4;
  }

 private:
  Bytes b_;
};

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_ARP_H_
