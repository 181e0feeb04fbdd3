// File: vodu/vzf/native/packet.h
//
// The byte work on every Ethernet frame that crosses a host bridge: `PacketProcessor` edits a
// frame in place toward the guest (the host's MAC hidden behind an override address, multicast
// filtered, neighbour solicitations for a configured IPv6 prefix answered on the guest's behalf)
// and toward the host (the override address turned back into the real one, TCP resets that must
// be sent twice marked); `buildVnetHdr` describes a guest-bound frame's checksum and segmentation
// offload in a virtio-net header; `extractInterfaceIndexToHost` names the VLAN router's slot of a
// guest frame; `ChecksumUpdate` is the incremental checksum update of RFC 1624.
//
//   PacketProcessor p({.host_override_mac = ov, .ndp_reply_prefix = {0xfd, 0}, .guest_mac = gm});
//   BrnetError e = p.processToGuest(frame, len);          // kNone, kDropPacket, kRedirectToHost...
//   VnetHdr h;
//   if (e == BrnetError::kNone) e = buildVnetHdr(frame, len, &h);
//
// Contract:
// - Frames are given as (data, length); nothing is read or written at or beyond the length, and
//   the length never changes. Multi-byte fields are big-endian on the wire; the virtio-net header
//   is little-endian.
// - Nothing is allocated per frame: the NDP reply's copy uses a buffer made at construction.
// - Errors are values (`BrnetError`), their names the texts that reach the service.
//
// Thread safety: processToGuest runs on one thread (the bridge's host reader), processToHost may
// run on others at the same time. The only shared state, the learned host MAC, is written once
// and published with release/acquire.
#ifndef TAMS_VODU_VZF_NATIVE_PACKET_H_
#define TAMS_VODU_VZF_NATIVE_PACKET_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vodu::vzf::native {

enum class BrnetError {
  kNone = 0,
  kInvalidPacket,
  kInterfaceNotFound,
  kTooManyInterfaces,
  kDropPacket,
  kRedirectToHost,
};

// The case name ("invalidPacket", ...); "" for kNone.
const char* BrnetErrorName(BrnetError e);

using Mac = std::array<uint8_t, 6>;

// The legacy virtio-net header without the buffer count (10 bytes).
struct VnetHdr {
  uint8_t flags = 0;     // 1 needs checksum, 2 data valid
  uint8_t gso_type = 0;  // 0 none, 1 TCP over IPv4, 4 TCP over IPv6
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
  // Writes the 10 bytes, little-endian.
  void Encode(uint8_t out[10]) const;
  bool operator==(const VnetHdr&) const = default;
};

inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kVnetDataValid = 2;

struct WriteOptions {
  bool duplicate = false;  // write the frame to the host twice
};

struct ProcessorConfig {
  Mac host_override_mac{};
  bool allow_multicast = false;
  std::vector<uint8_t> ndp_reply_prefix;  // empty: no NDP replies
  std::optional<Mac> guest_mac;
  // The longest frame processed (sizes the NDP reply's copy).
  size_t max_frame = 65535 + 14;
};

class PacketProcessor {
 public:
  explicit PacketProcessor(ProcessorConfig config);
  PacketProcessor(const PacketProcessor&) = delete;
  PacketProcessor& operator=(const PacketProcessor&) = delete;

  // Guest-bound processing of a frame from the host.
  BrnetError processToGuest(uint8_t* pkt, size_t len);
  // Host-bound processing of a frame from the guest; sets *opts (empty on error).
  BrnetError processToHost(uint8_t* pkt, size_t len, WriteOptions* opts) const;

  // The host's real MAC, once the first host frame has shown it.
  std::optional<Mac> hostRealMac() const;
  static constexpr int realExternalMtu = 1500;

 private:
  BrnetError maybeRespondNdp(uint8_t* pkt, size_t len);

  const ProcessorConfig config_;
  std::atomic<bool> learned_{false};
  Mac real_mac_{};                 // written once before learned_ is set
  std::vector<uint8_t> ndp_copy_;  // the IPv6 packet before the NDP reply rewrote it
};

// Whether a host-bound frame must be written twice (a TCP RST+ACK with a zero window).
BrnetError needsDuplicateSend(const uint8_t* pkt, size_t len, bool* dup);

// The virtio-net header of a guest-bound frame after its processing.
BrnetError buildVnetHdr(const uint8_t* pkt, size_t len, VnetHdr* out);

// The VLAN router's slot of a guest frame: *slot is the index, or kAllSlots for broadcast and
// solicited-node multicast.
inline constexpr int kAllSlots = -1;
BrnetError extractInterfaceIndexToHost(const uint8_t* pkt, size_t len, const uint8_t* prefix,
                                       size_t prefix_len, int* slot);

// RFC 1624 equation 3 over every 16-bit word of old_bytes and new_bytes (n even): the checksum
// `old` after the old bytes were replaced by the new ones. Host byte order in and out.
uint16_t ChecksumUpdate(uint16_t old, const uint8_t* old_bytes, const uint8_t* new_bytes, size_t n);

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_PACKET_H_
