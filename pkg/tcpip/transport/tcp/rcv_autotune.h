// File: pkg/tcpip/transport/tcp/rcv_autotune.h
//
// The arithmetic of receive-buffer auto-tuning: once per round trip the receive buffer grows to
// what the reader consumed in that round, with room for the sender to speed up (the dynamic
// right-sizing of Linux).
//
//   auto w = autoTunedReceiveBufferSize({.copied = c, .prevCopied = p, .amss = 1460,
//                                        .current = bufSize, .max = 4 << 20});
//   if (w) setReceiveBufferSize(*w);          // never smaller than `current`
//
// Contract: pure function, 64-bit throughout (intermediate products are computed in 128 bits,
// so a reader of gigabytes per round cannot overflow them); a round with no previous round to
// compare with (`prevCopied` 0) grows by the base rule only, never by a division by zero.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_RCV_AUTOTUNE_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_RCV_AUTOTUNE_H_

#include <algorithm>
#include <cstdint>
#include <optional>

namespace pkg::tcpip::transport::tcp {

struct autoTuneRound {
  int64_t copied = 0;      // bytes the reader consumed in the round that just ended
  int64_t prevCopied = 0;  // bytes it consumed in the last round that grew the buffer
  int64_t amss = 0;        // the advertised MSS
  int64_t current = 0;     // the receive buffer size now
  int64_t max = 0;         // the largest receive buffer auto-tuning may choose
};

// The new receive buffer size when the reader sped up and the buffer should grow, else nullopt.
// When a value is returned, the caller also records `copied` as the new `prevCopied`.
inline std::optional<int64_t> autoTunedReceiveBufferSize(const autoTuneRound& r) {
  if (r.copied <= r.prevCopied || r.copied <= 0) return std::nullopt;
  const int64_t amss = std::max<int64_t>(r.amss, 0);
  __int128 w = 2 * static_cast<__int128>(r.copied) + 16 * static_cast<__int128>(amss);
  if (r.prevCopied > 0) {
    const __int128 grow = w * (r.copied - r.prevCopied) / r.prevCopied;
    w += 2 * grow;
  }
  w = std::max<__int128>(w, 20 * static_cast<__int128>(amss));
  w = std::min<__int128>(w, r.max);
  if (w <= r.current) return std::nullopt;
  return static_cast<int64_t>(w);
}

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_RCV_AUTOTUNE_H_
