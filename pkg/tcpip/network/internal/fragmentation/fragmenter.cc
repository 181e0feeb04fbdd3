/*
 * Joins a packet's transport header and data into one buffer and drains it from the front, one new
 * packet per call, with the number of pieces fixed at construction.
 */
#include "pkg/tcpip/network/internal/fragmentation/fragmenter.h"

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::network::internal::fragmentation {

PacketFragmenter::PacketFragmenter(stack::PacketBuffer* pkt, uint32_t fragment_payload_len,
                                   int reserve)
    : reserve_(reserve), payload_len_(fragment_payload_len) {
  std::span<uint8_t> th = pkt->TransportHeader().Slice();
  if (!th.empty()) data_ = buffer::Buffer::MakeWithData(th);
  buffer::Buffer rest = pkt->Data().ToBuffer();
  data_.Merge(&rest);
  const uint32_t size = static_cast<uint32_t>(data_.Size());
  if (payload_len_ == 0) Fatal("fragment payload length must not be 0");
  // Rounds up: 3000 bytes at 1480 give 4479 / 1480 = 3 pieces. An empty packet gives 0, so even
  // the first build call is then fatal.
  count_ = (size + payload_len_ - 1) / payload_len_;
}

PacketFragmenter::Fragment PacketFragmenter::BuildNextFragment() {
  if (built_ >= count_) {
    Fatal("BuildNextFragment should not be called again after the last fragment was returned");
  }
  Fragment f;
  f.pkt = stack::NewPacketBuffer({.ReserveHeaderBytes = reserve_});
  // Takes the bytes out of data_, so the next call starts where this one ended.
  f.copied = f.pkt->Data().ReadFrom(&data_, static_cast<int>(payload_len_));
  f.offset = offset_;
  offset_ += f.copied;
  built_++;
  f.more = built_ != count_;
  return f;
}

}  // namespace pkg::tcpip::network::internal::fragmentation
