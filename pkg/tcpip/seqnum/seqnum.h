// File: pkg/tcpip/seqnum/seqnum.h
//
// Arithmetic on 32-bit TCP sequence numbers, which wrap around.
//
//   seqnum::Value snd_nxt = iss.Add(1);
//   if (seg_ack.InRange(snd_una, snd_nxt.Add(1))) ...;
//
// All arithmetic is modulo 2^32; comparisons read the 32-bit difference as a signed number, so
// two values exactly 2^31 apart are each less than the other. Pure values.
#ifndef TAMS_PKG_TCPIP_SEQNUM_SEQNUM_H_
#define TAMS_PKG_TCPIP_SEQNUM_SEQNUM_H_

#include <cstdint>

namespace pkg::tcpip::seqnum {

// A distance between sequence numbers.
using Size = uint32_t;

class Value {
 public:
  constexpr Value() = default;
  constexpr explicit Value(uint32_t v) : v_(v) {}
  constexpr uint32_t raw() const { return v_; }

  constexpr bool LessThan(Value w) const { return static_cast<int32_t>(v_ - w.v_) < 0; }
  constexpr bool LessThanEq(Value w) const { return v_ == w.v_ || LessThan(w); }
  // a <= v < b going forward from a; empty when a == b.
  constexpr bool InRange(Value a, Value b) const { return v_ - a.v_ < b.v_ - a.v_; }
  // v lies in the `size` values starting at `first`.
  constexpr bool InWindow(Value first, Size size) const { return v_ - first.v_ < size; }
  constexpr Value Add(Size s) const { return Value(v_ + s); }
  // How far w lies ahead of this value.
  constexpr seqnum::Size Size(Value w) const { return w.v_ - v_; }
  constexpr void UpdateForward(seqnum::Size s) { v_ += s; }
  friend constexpr bool operator==(Value, Value) = default;

 private:
  uint32_t v_ = 0;
};

}  // namespace pkg::tcpip::seqnum

#endif  // TAMS_PKG_TCPIP_SEQNUM_SEQNUM_H_
