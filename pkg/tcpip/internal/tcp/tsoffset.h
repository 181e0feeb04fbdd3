// File: pkg/tcpip/internal/tcp/tsoffset.h
//
// `TSOffset` turns the stack's monotonic clock into the 32-bit millisecond values of the TCP
// timestamps option, and echoed values back into round-trip times.
//
//   tcp::TSOffset off(random_ms);
//   uint32_t tsval = off.TSVal(clock->NowMonotonic());
//   tcpip::Duration rtt = off.Elapsed(clock->NowMonotonic(), tsecr);
//
// Arithmetic is modulo 2^32 milliseconds: values wrap silently, and an echoed value ahead of now
// reads as a very long time (never negative). Pure value.
#ifndef TAMS_PKG_TCPIP_INTERNAL_TCP_TSOFFSET_H_
#define TAMS_PKG_TCPIP_INTERNAL_TCP_TSOFFSET_H_

#include <chrono>
#include <cstdint>

#include "pkg/tcpip/clock.h"

namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::tcpip::internal::tcp {

class TSOffset {
 public:
  constexpr TSOffset() = default;
  constexpr explicit TSOffset(uint32_t milliseconds) : milliseconds_(milliseconds) {}

  // Whole milliseconds from the clock's zero to `now`, cut to 32 bits, plus the offset.
  uint32_t TSVal(MonotonicTime now) const {
    return static_cast<uint32_t>(now.Nanoseconds() / 1000000) + milliseconds_;
  }
  Duration Elapsed(MonotonicTime now, uint32_t echoed) const {
    return std::chrono::milliseconds(static_cast<uint32_t>(TSVal(now) - echoed));
  }
  uint32_t milliseconds() const { return milliseconds_; }

 private:
  friend struct pkg::state::TypeOfImpl<TSOffset>;  // its saved-state record
  uint32_t milliseconds_ = 0;
};

}  // namespace pkg::tcpip::internal::tcp

#endif  // TAMS_PKG_TCPIP_INTERNAL_TCP_TSOFFSET_H_
