// File: pkg/tcpip/network/internal/fragmentation/fragmenter.h
//
// PacketFragmenter cuts the fragmentable part of an outgoing packet (its transport header and
// payload) into pieces of a fixed payload length, one new packet per piece, for the IP send paths
// to put a header in front of.
//
//   PacketFragmenter pf(pkt, /*fragment_payload_len=*/1480, /*reserve=*/header_room);
//   for (;;) {
//     auto f = pf.BuildNextFragment();   // f.pkt: one reference for the caller
//     ... push the IP header with offset f.offset, more = f.more ...
//     f.pkt->DecRef();
//     if (!f.more) break;
//   }
//
// Contract:
// - `pkt` is not changed; the fragmenter shares its bytes. The payload length must be a multiple
//   of 8 (the send paths round down) and not 0.
// - Piece k carries bytes k*L .. min((k+1)*L, size)-1; every piece but the last carries exactly L
//   bytes. Calling `BuildNextFragment` after the last piece is the fatal fault "BuildNextFragment
//   should not be called again after the last fragment was returned".
//
// Thread safety: belongs to the one task that sends the packet.
#ifndef TAMS_PKG_TCPIP_NETWORK_INTERNAL_FRAGMENTATION_FRAGMENTER_H_
#define TAMS_PKG_TCPIP_NETWORK_INTERNAL_FRAGMENTATION_FRAGMENTER_H_

#include <cstdint>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::network::internal::fragmentation {

class PacketFragmenter {
 public:
  PacketFragmenter(stack::PacketBuffer* pkt, uint32_t fragment_payload_len, int reserve);
  ~PacketFragmenter() { Release(); }
  PacketFragmenter(const PacketFragmenter&) = delete;
  PacketFragmenter& operator=(const PacketFragmenter&) = delete;

  struct Fragment {
    stack::PacketBuffer* pkt = nullptr;  // one reference for the caller
    int offset = 0;                      // of the piece within the fragmentable data
    int copied = 0;                      // bytes in the piece
    bool more = false;                   // false for the last piece only
  };
  Fragment BuildNextFragment();
  int RemainingFragmentCount() const { return static_cast<int>(count_ - built_); }
  void Release() { data_.Release(); }

 private:
  buffer::Buffer data_;
  const int reserve_;
  const uint32_t payload_len_;
  uint32_t count_ = 0;
  uint32_t built_ = 0;
  int offset_ = 0;
};

}  // namespace pkg::tcpip::network::internal::fragmentation

#endif  // TAMS_PKG_TCPIP_NETWORK_INTERNAL_FRAGMENTATION_FRAGMENTER_H_
