// File: pkg/tcpip/seqnum/seqnum_state.h
//
// Saved state (pkg/state): a sequence number is saved as its 32-bit value ("uint32"), so that
// it may be a field of any saved record.
#ifndef TAMS_PKG_TCPIP_SEQNUM_SEQNUM_STATE_H_
#define TAMS_PKG_TCPIP_SEQNUM_SEQNUM_STATE_H_

#include <cstdint>
#include <type_traits>

#include "pkg/state/types.h"
#include "pkg/tcpip/seqnum/seqnum.h"

template <>
struct pkg::state::TypeOfImpl<pkg::tcpip::seqnum::Value> {
  static_assert(std::is_standard_layout_v<pkg::tcpip::seqnum::Value> &&
                sizeof(pkg::tcpip::seqnum::Value) == sizeof(uint32_t));
  static const TypeInfo& Get() { return TypeOf<uint32_t>(); }
};

#endif  // TAMS_PKG_TCPIP_SEQNUM_SEQNUM_STATE_H_
