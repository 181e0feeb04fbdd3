/*
 * Edits Ethernet frames in place at fixed byte offsets, with the IP header taken to start at byte
 * 14. A guest-bound frame goes through processToGuest, which may turn it into a neighbour
 * advertisement through maybeRespondNdp, and then buildVnetHdr; a host-bound one goes through
 * processToHost, which asks needsDuplicateSend last. The two directions share real_mac_, taken
 * from the first host frame and guarded by learned_, so addresses toward the host stay as they are
 * until that frame has come.
 */
#include "vodu/vzf/native/packet.h"

#include <cstring>

#include "pkg/tcpip/header/eth.h"

namespace vodu::vzf::native {

namespace {

constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t kIpv4McastPrefix[3] = {0x01, 0x00, 0x5e};
constexpr uint8_t kIpv6McastPrefix[2] = {0x33, 0x33};
constexpr uint8_t kIpv6NdpMcastPrefix[3] = {0x33, 0x33, 0xff};

constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEtherARP = 0x0806;

constexpr uint8_t kProtoHopByHop = 0;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kProtoICMPv6 = 58;
constexpr uint8_t kNdpSolicit = 135;
constexpr uint8_t kNdpAdvert = 136;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
bool HasPrefix(const uint8_t* addr, const uint8_t* prefix, size_t n) {
  return std::memcmp(addr, prefix, n) == 0;
}
bool MacEq(const uint8_t* a, const Mac& b) { return std::memcmp(a, b.data(), 6) == 0; }

// The ICMPv6 checksum field (bytes 56-57) after `n` bytes at `at` changed from old to new.
void UpdateIcmp6Checksum(uint8_t* pkt, const uint8_t* old_bytes, const uint8_t* new_bytes,
                         size_t n) {
  // The stored checksum is read before it is written, so a range that covers the field itself, as
  // in maybeRespondNdp, sees it unchanged.
  PutBe16(pkt + 56, ChecksumUpdate(Be16(pkt + 56), old_bytes, new_bytes, n));
}

// The length of an IPv6 hop-by-hop header from its length byte (in 8-byte units, not counting
// the first 8).
size_t HopByHopLen(const uint8_t* pkt) { return (static_cast<size_t>(pkt[55]) + 1) * 8; }

}  // namespace

const char* BrnetErrorName(BrnetError e) {
  switch (e) {
    case BrnetError::kNone:
      return "";
    case BrnetError::kInvalidPacket:
      return "invalidPacket";
    case BrnetError::kInterfaceNotFound:
      return "interfaceNotFound";
    case BrnetError::kTooManyInterfaces:
      return "tooManyInterfaces";
    case BrnetError::kDropPacket:
      return "dropPacket";
    case BrnetError::kRedirectToHost:
      return "redirectToHost";
  }
  return "";
}

void VnetHdr::Encode(uint8_t out[10]) const {
  out[0] = flags;
  out[1] = gso_type;
  PutLe16(out + 2, hdr_len);
  PutLe16(out + 4, gso_size);
  PutLe16(out + 6, csum_start);
  PutLe16(out + 8, csum_offset);
}

// Computes ~(~old + ~m + m') per word, folding carries back into the low 16 bits. With old 0x1234
// and a word going from 0x0001 to 0x0003: 0xedcb + 0x0002 (0xfffe + 0x0003, folded) = 0xedcd,
// whose complement is 0x1232. An unchanged word adds 0xffff, a one's-complement zero, so a range
// may be wider than the edit. A last odd byte is skipped.
uint16_t ChecksumUpdate(uint16_t old, const uint8_t* old_bytes, const uint8_t* new_bytes,
                        size_t n) {
  if (n == 0) return old;
  auto fold = [](uint32_t v) {
    while (v > 0xffff) v = (v & 0xffff) + (v >> 16);
    return v;
  };
  uint32_t sum = static_cast<uint16_t>(~old);
  for (size_t i = 0; i + 1 < n; i += 2) {
    const uint32_t w = fold(static_cast<uint16_t>(~Be16(old_bytes + i)) +
                            static_cast<uint32_t>(Be16(new_bytes + i)));
    sum = fold(sum + w);
  }
  return static_cast<uint16_t>(~sum);
}

// ndp_copy_ takes its size from the member config_, which must stay declared before it to be
// initialised first.
PacketProcessor::PacketProcessor(ProcessorConfig config)
    : config_(std::move(config)), ndp_copy_(config_.max_frame) {}

std::optional<Mac> PacketProcessor::hostRealMac() const {
  if (!learned_.load(std::memory_order_acquire)) return std::nullopt;
  return real_mac_;
}

BrnetError PacketProcessor::processToGuest(uint8_t* pkt, size_t len) {
  if (len < 12) return BrnetError::kInvalidPacket;
  if (!learned_.load(std::memory_order_relaxed)) {
    // Only this thread writes it; the release store publishes the bytes to the host-bound side.
    std::memcpy(real_mac_.data(), pkt + 6, 6);
    learned_.store(true, std::memory_order_release);
  }
  // IPv4 multicast is dropped whatever allow_multicast says. Learning comes first, so even a
  // dropped first frame fixes the host's MAC.
  if (HasPrefix(pkt, kIpv4McastPrefix, 3)) return BrnetError::kDropPacket;
  // Solicited-node groups (33:33:ff) pass even with multicast off, because neighbour solicitations
  // arrive on them.
  if (!config_.allow_multicast && HasPrefix(pkt, kIpv6McastPrefix, 2) && pkt[2] != 0xff) {
    return BrnetError::kDropPacket;
  }
  const Mac& ov = config_.host_override_mac;
  std::memcpy(pkt + 6, ov.data(), 6);
  if (len < 14) return BrnetError::kNone;
  switch (Be16(pkt + 12)) {
    case kEtherARP:
      if (len < 28) return BrnetError::kInvalidPacket;
      std::memcpy(pkt + 22, ov.data(), 6);
      return BrnetError::kNone;
    case kEtherIPv6: {
      if (len < 21) return BrnetError::kInvalidPacket;
      if (pkt[20] != kProtoICMPv6) return BrnetError::kNone;
      if (len < 55) return BrnetError::kInvalidPacket;
      const uint8_t type = pkt[54];
      if (type != kNdpSolicit && type != kNdpAdvert) return BrnetError::kNone;
      // The first NDP option sits at 78, after 8 bytes of ICMPv6 header and 16 of target address;
      // types 1 and 2 carry a link-layer address, here at 80-85. Only the learned MAC is replaced,
      // and the checksum covers the option, so it must follow.
      if (len >= 86 && (pkt[78] == 1 || pkt[78] == 2) && MacEq(pkt + 80, real_mac_)) {
        std::memcpy(pkt + 80, ov.data(), 6);
        UpdateIcmp6Checksum(pkt, real_mac_.data(), ov.data(), 6);
      }
      // Comes after the source rewrite because the reply copies that source into its destination,
      // which processToHost later turns into the real MAC.
      if (type == kNdpSolicit) return maybeRespondNdp(pkt, len);
      return BrnetError::kNone;
    }
    default:
      return BrnetError::kNone;
  }
}

// Builds the guest's advertisement over the solicitation, at the same length. kNone means that no
// reply is due and the solicitation goes on to the guest.
BrnetError PacketProcessor::maybeRespondNdp(uint8_t* pkt, size_t len) {
  const std::vector<uint8_t>& prefix = config_.ndp_reply_prefix;
  if (prefix.empty() || !config_.guest_mac) return BrnetError::kNone;
  if (len <= 77) return BrnetError::kInvalidPacket;
  // A prefix longer than the 16-byte address matches no target, and testing its size first keeps
  // the comparison inside the address.
  if (prefix.size() > 16 || !HasPrefix(pkt + 62, prefix.data(), prefix.size())) {
    return BrnetError::kNone;
  }
  // The checksum update works on whole 16-bit words: an odd IPv6 packet is malformed.
  const size_t ip_len = len - 14;
  if (ip_len % 2 != 0 || ip_len > ndp_copy_.size()) return BrnetError::kInvalidPacket;
  std::memcpy(ndp_copy_.data(), pkt + 14, ip_len);
  const Mac& gm = *config_.guest_mac;
  std::memcpy(pkt, pkt + 6, 6);
  std::memcpy(pkt + 6, gm.data(), 6);
  // The order matters: the asker's address moves to the destination before the target address
  // replaces it as the source.
  std::memcpy(pkt + 38, pkt + 22, 16);
  std::memcpy(pkt + 22, pkt + 62, 16);
  pkt[54] = kNdpAdvert;
  // 0x60 sets the solicited and override flags of the advertisement.
  pkt[58] = 0x60;
  pkt[59] = pkt[60] = pkt[61] = 0;
  if (len >= 79) pkt[78] = 2;
  if (len >= 86) std::memcpy(pkt + 80, gm.data(), 6);
  // Covers the whole IPv6 packet, since the swapped addresses count through the pseudo-header;
  // header words outside the checksum are unchanged and add nothing.
  UpdateIcmp6Checksum(pkt, ndp_copy_.data(), pkt + 14, ip_len);
  return BrnetError::kRedirectToHost;
}

BrnetError PacketProcessor::processToHost(uint8_t* pkt, size_t len, WriteOptions* opts) const {
  *opts = WriteOptions{};
  if (learned_.load(std::memory_order_acquire)) {
    const Mac& ov = config_.host_override_mac;
    const Mac& real = real_mac_;
    if (len <= 5) return BrnetError::kInvalidPacket;
    if (len >= 6 && MacEq(pkt, ov)) std::memcpy(pkt, real.data(), 6);
    if (len >= 14) {
      switch (Be16(pkt + 12)) {
        case kEtherARP:
          if (len <= 37) return BrnetError::kInvalidPacket;
          // Bytes 32-37 are the ARP target's hardware address, where a guest's reply names the
          // override address it was shown.
          if (MacEq(pkt + 32, ov)) std::memcpy(pkt + 32, real.data(), 6);
          break;
        case kEtherIPv6:
          if (len <= 20) return BrnetError::kInvalidPacket;
          if (pkt[20] != kProtoICMPv6) break;
          if (len <= 54) return BrnetError::kInvalidPacket;
          if (pkt[54] != kNdpSolicit && pkt[54] != kNdpAdvert) break;
          if (len >= 86 && (pkt[78] == 1 || pkt[78] == 2) && MacEq(pkt + 80, ov)) {
            std::memcpy(pkt + 80, real.data(), 6);
            UpdateIcmp6Checksum(pkt, ov.data(), real.data(), 6);
          }
          break;
        default:
          break;
      }
    }
  }
  bool dup = false;
  // A frame too short for this check is still sent, once; the error is not passed on.
  if (needsDuplicateSend(pkt, len, &dup) == BrnetError::kNone) opts->duplicate = dup;
  return BrnetError::kNone;
}

BrnetError needsDuplicateSend(const uint8_t* pkt, size_t len, bool* dup) {
  *dup = false;
  if (len < 14) return BrnetError::kNone;
  size_t tcp = 0;
  switch (Be16(pkt + 12)) {
    case pkg::tcpip::header::IPv4ProtocolNumber:
      if (len < 24) return BrnetError::kInvalidPacket;
      if (pkt[23] != kProtoTCP) return BrnetError::kNone;
      tcp = 14 + 4 * static_cast<size_t>(pkt[14] & 0x0f);
      break;
    case kEtherIPv6:
      if (len < 21) return BrnetError::kInvalidPacket;
      if (pkt[20] == kProtoTCP) {
        tcp = 54;
      } else if (pkt[20] == kProtoHopByHop) {
        if (len < 56) return BrnetError::kInvalidPacket;
        if (pkt[54] != kProtoTCP) return BrnetError::kNone;
        tcp = 54 + HopByHopLen(pkt);
      } else {
        return BrnetError::kNone;
      }
      break;
    default:
      return BrnetError::kNone;
  }
  if (tcp + 13 >= len) return BrnetError::kInvalidPacket;
  // An exact match: RST and ACK with no other flag.
  if (pkt[tcp + 13] != 0x14) return BrnetError::kNone;
  if (tcp + 15 >= len) return BrnetError::kInvalidPacket;
  *dup = Be16(pkt + tcp + 14) == 0;
  return BrnetError::kNone;
}

BrnetError buildVnetHdr(const uint8_t* pkt, size_t len, VnetHdr* out) {
  *out = VnetHdr{};
  const uint16_t et = len >= 14 ? Be16(pkt + 12) : 0;
  if (len < 14 || (et != pkg::tcpip::header::IPv4ProtocolNumber && et != kEtherIPv6)) {
    out->flags = kVnetDataValid;
    out->hdr_len = 14;
    return BrnetError::kNone;
  }
  size_t nhl = 0;
  uint8_t proto = 0;
  bool fragment = false;
  if (et == pkg::tcpip::header::IPv4ProtocolNumber) {
    if (len < 24) return BrnetError::kInvalidPacket;
    nhl = 4 * static_cast<size_t>(pkt[14] & 0x0f);
    proto = pkt[23];
    // More-fragments set or a non-zero offset: no transport header to checksum here.
    fragment = (Be16(pkt + 20) & 0x3fff) != 0;
  } else {
    if (len < 21) return BrnetError::kInvalidPacket;
    nhl = 40;
    proto = pkt[20];
    if (proto == kProtoHopByHop) {
      if (len < 56) return BrnetError::kInvalidPacket;
      proto = pkt[54];
      nhl = 40 + HopByHopLen(pkt);
    }
  }
  const size_t l4 = 14 + nhl;
  if (!fragment && proto == kProtoTCP) {
    // The data-offset byte is at l4 + 12 = nhl + 26, so nhl + 27 bytes are the least that hold it.
    if (len < nhl + 27) return BrnetError::kInvalidPacket;
    const size_t thl = 4 * static_cast<size_t>(pkt[l4 + 12] >> 4);
    out->flags = kVnetNeedsCsum | kVnetDataValid;
    out->hdr_len = static_cast<uint16_t>(l4 + thl);
    out->csum_start = static_cast<uint16_t>(l4);
    out->csum_offset = 16;
    // From 1515 bytes on, the IP packet exceeds the MTU and needs segmentation. With 20-byte IPv4
    // and TCP headers gso_size is 1500 - 20 - 20 = 1460.
    if (len >= PacketProcessor::realExternalMtu + 14 + 1) {
      out->gso_type = et == pkg::tcpip::header::IPv4ProtocolNumber ? 1 : 4;
      out->gso_size = static_cast<uint16_t>(PacketProcessor::realExternalMtu - nhl - thl);
    }
    return BrnetError::kNone;
  }
  if (!fragment && proto == kProtoUDP) {
    out->flags = kVnetNeedsCsum | kVnetDataValid;
    out->hdr_len = static_cast<uint16_t>(l4 + 8);
    out->csum_start = static_cast<uint16_t>(l4);
    out->csum_offset = 6;
    return BrnetError::kNone;
  }
  // Fragments and other protocols: hdr_len ends with the network header and no checksum is asked
  // for.
  out->flags = kVnetDataValid;
  out->hdr_len = static_cast<uint16_t>(l4);
  return BrnetError::kNone;
}

BrnetError extractInterfaceIndexToHost(const uint8_t* pkt, size_t len, const uint8_t* prefix,
                                       size_t prefix_len, int* slot) {
  if (len <= 5) return BrnetError::kInvalidPacket;
  // The prefix may cover bytes 0-4 at most, since byte 5 holds the index. Its top bit is masked
  // off, so 0x83 and 0x03 both give slot 3.
  if (prefix_len <= 5 && HasPrefix(pkt, prefix, prefix_len)) {
    *slot = pkt[5] & 0x7f;
    return BrnetError::kNone;
  }
  if (HasPrefix(pkt, kBroadcast, 6) || HasPrefix(pkt, kIpv6NdpMcastPrefix, 3)) {
    *slot = kAllSlots;
    return BrnetError::kNone;
  }
  return BrnetError::kInterfaceNotFound;
}

}  // namespace vodu::vzf::native
