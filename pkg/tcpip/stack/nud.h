// File: pkg/tcpip/stack/nud.h
//
// Neighbour unreachability detection (RFC 4861 section 7.3): the neighbour states, the NUD
// configuration with its defaults, the reachable-time state shared by the entries of one
// neighbour cache, the records a cache hands out, and the two interfaces around a cache: the
// `LinkAddressResolver` that sends requests (ARP for IPv4, NDP for IPv6) and the optional
// `NUDDispatcher` that hears of every change.
//
//   NUDConfigurations c = DefaultNUDConfigurations();
//   c.RetransmitTimer = std::chrono::milliseconds(200);
//   c.resetInvalidFields();                        // zero or invalid fields take their defaults
//   auto st = std::make_shared<NUDState>(clock, c, /*rand_float=*/nullptr);
//   Duration rt = st->ReachableTime();             // 15..45 s with the defaults
//
// Contract:
// - `NUDState` is thread-safe (its own reader/writer lock). The reachable time is drawn once
//   every two hours, and again at once when the base time or a random factor changes.
// - `LinkAddressResolver` and `NUDDispatcher` are called with the entry's lock held (events) or
//   without any neighbour lock (requests); implementations must not call back into the cache.
#ifndef TAMS_PKG_TCPIP_STACK_NUD_H_
#define TAMS_PKG_TCPIP_STACK_NUD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/errors.h"

namespace pkg::tcpip::stack {

enum class NeighborState : uint8_t {
  Unknown = 0,      // no link address, no resolution running
  Incomplete = 1,   // resolution running (broadcast or multicast requests)
  Reachable = 2,    // link address confirmed recently
  Stale = 3,        // link address known but unconfirmed
  Delay = 4,        // stale address in use; waiting before probing
  Probe = 5,        // unicast probes being sent
  Static = 6,       // configured by the user; never changes by itself
  Unreachable = 7,  // resolution or probing failed
};

// "Unknown", ..., or "NeighborState(N)" for a value above 7.
std::string String(NeighborState s);

// A copy of the public part of a neighbour entry.
struct NeighborEntry {
  Address Addr;
  LinkAddress LinkAddr;
  NeighborState State = NeighborState::Unknown;
  MonotonicTime UpdatedAt;  // when the state or the link address last changed
  friend bool operator==(const NeighborEntry&, const NeighborEntry&) = default;
};

struct LinkResolutionResult {
  tcpip::LinkAddress LinkAddress;
  Error Err;
};

struct ReachabilityConfirmationFlags {
  bool Solicited = false;  // the neighbour answered our request
  bool Override = false;   // the answer replaces a known link address
  bool IsRouter = false;
};

struct NUDConfigurations {
  Duration BaseReachableTime{};
  bool LearnBaseReachableTime = false;
  float MinRandomFactor = 0;
  float MaxRandomFactor = 0;
  Duration RetransmitTimer{};
  bool LearnRetransmitTimer = false;
  Duration DelayFirstProbeTime{};
  uint32_t MaxMulticastProbes = 0;
  uint32_t MaxUnicastProbes = 0;
  Duration MaxAnycastDelayTime{};
  uint32_t MaxReachabilityConfirmations = 0;

  // Replaces invalid fields by their defaults, in field order: a base reachable or retransmit
  // time below 1 ms, a minimum random factor of 0 or less, a maximum below the minimum (3 x the
  // minimum when that is above 1.5, else 1.5), a first-probe delay or probe count of 0.
  void resetInvalidFields();
  friend bool operator==(const NUDConfigurations&, const NUDConfigurations&) = default;
};

// 30 s base reachable time, factors 0.5 and 1.5, 1 s retransmit timer, 5 s first-probe delay,
// 3 multicast and 3 unicast probes, 1 s anycast delay, 3 reachability confirmations.
NUDConfigurations DefaultNUDConfigurations();

// Receiver of neighbour events; each call gets the NIC's id and a copy of the entry.
class NUDDispatcher {
 public:
  virtual ~NUDDispatcher() = default;
  virtual void OnNeighborAdded(NICID nic, const NeighborEntry& e) = 0;
  virtual void OnNeighborChanged(NICID nic, const NeighborEntry& e) = 0;
  virtual void OnNeighborRemoved(NICID nic, const NeighborEntry& e) = 0;
};

// Sends link-address requests for one network protocol's addresses.
class LinkAddressResolver {
 public:
  virtual ~LinkAddressResolver() = default;
  // Sends one request for `target` from `local` (empty: the NIC's primary address), to `remote`
  // when it is known, else by broadcast or multicast.
  virtual Error LinkAddressRequest(const Address& target, const Address& local,
                                   const LinkAddress& remote) = 0;
  // The link address of addresses that map without asking (broadcast, multicast).
  virtual std::pair<LinkAddress, bool> ResolveStaticAddress(const Address& addr) = 0;
  // The protocol whose addresses this resolver resolves.
  virtual NetworkProtocolNumber LinkAddressProtocol() const = 0;
};

// The configuration and randomised reachable time shared by the entries of one cache.
class NUDState {
 public:
  // `rand_float` gives uniform values in [0, 1); empty means the process's fast generator.
  NUDState(std::shared_ptr<Clock> clock, NUDConfigurations c,
           std::function<float()> rand_float = nullptr);

  NUDConfigurations Config() const;
  // Stores `c` as it is (the cache validates it first).
  void SetConfig(NUDConfigurations c);
  // The randomised reachable time; drawn again when it expired (every two hours) or when the
  // base time or a factor changed since the last draw.
  Duration ReachableTime();

  Clock* clock() const { return clock_.get(); }

 private:
  void recomputeReachableTimeLocked() TAMS_REQUIRES(mu_);

  const std::shared_ptr<Clock> clock_;
  const std::function<float()> rand_float_;
  mutable sync::RWMutex mu_;
  NUDConfigurations config_;
  Duration reachable_time_{};
  MonotonicTime expiration_;
  Duration prev_base_reachable_time_{};
  float prev_min_random_factor_ = 0;
  float prev_max_random_factor_ = 0;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_NUD_H_
