// File: pkg/tcpip/ports/ports.h
//
// The stack's table of reserved transport ports, with sharing flags and the ephemeral-port
// search.
//
//   ports::PortManager pm;
//   ports::Reservation r{.Networks = {0x800, 0x86dd}, .Transport = 6, .Addr = local,
//                        .Port = 0, .Flags = {.LoadBalanced = true}};
//   auto [port, err] = pm.ReservePort(rng, r, nullptr);   // picks one from 16000..65535
//   r.Port = port;
//   ...
//   pm.ReleasePort(r);                                     // the same fields, with the port
//
// Table: port descriptor (network, transport, port) -> local address -> device -> destination
// (address, port) -> FlagCounter. Empty inner maps are removed with their key.
//
// Errors: ErrPortInUse (a given port is taken or the tester refused it), ErrNoPortAvailable (the
// search found nothing), ErrInvalidPortRange, or the tester's own error.
//
// Thread safety: every operation may be called from any thread. ReservePort, ReserveTuple and
// ReleasePort hold one exclusive lock; the tester runs under it and must not call back into the
// manager (doing so is a fatal fault rather than a deadlock). The ephemeral range has its own
// reader/writer lock, taken after the table's.
#ifndef TAMS_PKG_TCPIP_PORTS_PORTS_H_
#define TAMS_PKG_TCPIP_PORTS_PORTS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/errors.h"

namespace pkg::tcpip::ports {

inline constexpr uint16_t kFirstEphemeral = 16000;
inline constexpr uint32_t kNumEphemeral = 65536 - kFirstEphemeral;

using BitFlags = uint32_t;
inline constexpr BitFlags MostRecentFlag = 1;
inline constexpr BitFlags LoadBalancedFlag = 2;
inline constexpr BitFlags TupleOnlyFlag = 4;
inline constexpr BitFlags FlagMask = 7;
inline constexpr int nextFlag = 8;

struct Flags {
  bool MostRecent = false;
  bool LoadBalanced = false;
  bool TupleOnly = false;

  BitFlags Bits() const {
    return (MostRecent ? MostRecentFlag : 0) | (LoadBalanced ? LoadBalancedFlag : 0) |
           (TupleOnly ? TupleOnlyFlag : 0);
  }
  // When LoadBalanced is set, MostRecent does not act.
  Flags Effective() const { return {MostRecent && !LoadBalanced, LoadBalanced, TupleOnly}; }
  friend bool operator==(const Flags&, const Flags&) = default;
};

inline Flags ToFlags(BitFlags b) {
  return {(b & MostRecentFlag) != 0, (b & LoadBalancedFlag) != 0, (b & TupleOnlyFlag) != 0};
}

// Reference counts per flag combination.
class FlagCounter {
 public:
  void AddRef(BitFlags bits) { refs_[Index(bits)]++; }
  void DropRef(BitFlags bits) { refs_[Index(bits)]--; }
  int Refs(BitFlags bits) const { return refs_[Index(bits)]; }
  int TotalRefs() const;
  // Holders whose flags contain all of `bits`.
  int FlagRefs(BitFlags bits) const;
  // True when every combination with holders contains all of `bits`.
  bool AllRefsHave(BitFlags bits) const;
  // The flags every current holder has; FlagMask when there are none.
  BitFlags SharedFlags() const;

 private:
  static size_t Index(BitFlags b);
  std::array<int, nextFlag> refs_{};
};

// One reservation request.
struct Reservation {
  std::vector<NetworkProtocolNumber> Networks;
  TransportProtocolNumber Transport = 0;
  Address Addr;       // empty: any local address
  uint16_t Port = 0;  // 0: pick one
  ports::Flags Flags;
  NICID BindToDevice = 0;
  FullAddress Dest;  // only the address and port matter
};

// A further check of a candidate port: whether it is good, or an error that ends the search.
using PortTester = std::function<ErrorOr<bool>(uint16_t port)>;
// The caller's source of uniform values in [0, 2^63).
using RandomSource = std::function<int64_t()>;

class PortManager {
 public:
  PortManager() = default;
  PortManager(const PortManager&) = delete;
  PortManager& operator=(const PortManager&) = delete;

  // Reserves r.Port, or picks and reserves one when it is 0. `tester` may be null.
  ErrorOr<uint16_t> ReservePort(const RandomSource& rng, Reservation r, const PortTester* tester);
  // Reserves the exact tuple; false (and nothing changed) when it is held without a shared flag.
  bool ReserveTuple(const Reservation& r);
  // Undoes one ReservePort or ReserveTuple with the same fields (Port set to the port obtained).
  void ReleasePort(const Reservation& r);

  // A port from a random start in the range; reserves nothing.
  ErrorOr<uint16_t> PickEphemeralPort(const RandomSource& rng, const PortTester& tester);
  // A port starting at hint + offset; the hint advances by one on success.
  ErrorOr<uint16_t> PickEphemeralPortStable(uint32_t offset, const PortTester& tester);

  std::pair<uint16_t, uint16_t> PortRange();
  // end < start: ErrInvalidPortRange. The full range 0..65535 is accepted.
  Error SetPortRange(uint16_t start, uint16_t end);

 private:
  struct Descriptor {
    NetworkProtocolNumber network;
    TransportProtocolNumber transport;
    uint16_t port;
    friend bool operator==(const Descriptor&, const Descriptor&) = default;
  };
  struct DescriptorHash {
    size_t operator()(const Descriptor& d) const;
  };
  struct Destination {
    Address addr;
    uint16_t port;
    friend bool operator==(const Destination&, const Destination&) = default;
  };
  struct DestinationHash {
    size_t operator()(const Destination& d) const;
  };
  using DestToCounter = std::unordered_map<Destination, FlagCounter, DestinationHash>;
  using DeviceToDest = std::unordered_map<NICID, DestToCounter>;
  using AddrToDevice = std::unordered_map<Address, DeviceToDest>;

  static std::pair<BitFlags, int> IntersectionFlags(const DestToCounter& m, const Reservation& r);
  static bool DeviceAvailable(const DeviceToDest& m, const Reservation& r, bool specified);
  static bool AddrAvailable(const AddrToDevice& m, const Reservation& r, bool specified);
  bool ReserveSpecificPortLocked(const Reservation& r, bool specified) TAMS_REQUIRES(mu_);
  void ReleasePortLocked(const Reservation& r) TAMS_REQUIRES(mu_);
  static ErrorOr<uint16_t> PickEphemeral(uint32_t offset, uint16_t first, uint32_t count,
                                         const PortTester& tester);
  void LockTable() TAMS_ACQUIRE(mu_);
  void UnlockTable() TAMS_RELEASE(mu_);

  sync::Mutex mu_;
  std::atomic<std::thread::id> mu_owner_{};  // to turn a re-entrant tester into a clear fault
  std::unordered_map<Descriptor, AddrToDevice, DescriptorHash> allocated_ports_;  // under mu_

  sync::RWMutex ephemeral_mu_;
  uint16_t first_ephemeral_ = kFirstEphemeral;  // under ephemeral_mu_
  uint32_t num_ephemeral_ = kNumEphemeral;      // under ephemeral_mu_; 65536 fits
  std::atomic<uint32_t> hint_{0};
};

}  // namespace pkg::tcpip::ports

#endif  // TAMS_PKG_TCPIP_PORTS_PORTS_H_
