/*
 * Decides whether a port can be shared and counts who holds it. ReservePort takes the table lock,
 * then tries the given port or runs an ephemeral search whose tester tries each candidate; both
 * ways go through ReserveSpecificPortLocked, which checks address, device and destination before
 * it counts a holder. Sharing needs a flag common to the request and the conflicting holders.
 * ReleasePortLocked undoes one count and prunes emptied levels, and is also the rollback when a
 * tester refuses or ReserveTuple finds a conflict.
 */
#include "pkg/tcpip/ports/ports.h"

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::ports {

// A flag combination is its own array index: MostRecent with TupleOnly is 1 + 4, slot 5. A value
// of 8 or more is fatal rather than an access past the array.
size_t FlagCounter::Index(BitFlags b) {
  if (b >= static_cast<BitFlags>(nextFlag)) Fatal("flag combination %u out of range", b);
  return b;
}

int FlagCounter::TotalRefs() const {
  int n = 0;
  for (int r : refs_) n += r;
  return n;
}

int FlagCounter::FlagRefs(BitFlags bits) const {
  int n = 0;
  for (BitFlags i = 0; i < nextFlag; i++) {
    if ((i & bits) == bits) n += refs_[i];
  }
  return n;
}

bool FlagCounter::AllRefsHave(BitFlags bits) const {
  for (BitFlags i = 0; i < nextFlag; i++) {
    if (refs_[i] > 0 && (i & bits) != bits) return false;
  }
  return true;
}

// Intersects the combinations that have holders. Holders with 6 and 2 give 7 & 6 & 2 = 2; a single
// flagless holder is slot 0 and brings the result to 0.
BitFlags FlagCounter::SharedFlags() const {
  BitFlags f = FlagMask;
  for (BitFlags i = 0; i < nextFlag; i++) {
    if (refs_[i] > 0) f &= i;
  }
  return f;
}

size_t PortManager::DescriptorHash::operator()(const Descriptor& d) const {
  return std::hash<uint64_t>()((uint64_t{d.network} << 40) ^ (uint64_t{d.transport} << 16) ^
                               d.port);
}

size_t PortManager::DestinationHash::operator()(const Destination& d) const {
  return std::hash<Address>()(d.addr) ^ (std::hash<uint16_t>()(d.port) * 0x9e3779b97f4a7c15ull);
}

void PortManager::LockTable() {
  // Relaxed order is enough: only this thread ever stores its own id, so a race with another
  // thread cannot produce a false match.
  if (mu_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    Fatal("port manager called again from a port tester that runs under its lock");
  }
  mu_.Lock();
  mu_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void PortManager::UnlockTable() {
  // The owner is cleared while the lock is still held; clearing it afterwards could wipe the id of
  // the next holder.
  mu_owner_.store(std::thread::id(), std::memory_order_relaxed);
  mu_.Unlock();
}

// Tries each offset once, wrapping at the end of the range: first 1000, count 10 and offset 7 give
// 1007, 1008, 1009, 1000 and so on to 1006. A tester error ends the search at once, and a count of
// 0 skips the loop and its modulo.
ErrorOr<uint16_t> PortManager::PickEphemeral(uint32_t offset, uint16_t first, uint32_t count,
                                             const PortTester& tester) {
  for (uint32_t i = 0; i < count; i++) {
    const uint16_t candidate = static_cast<uint16_t>(first + (offset + i) % count);
    ErrorOr<bool> good = tester(candidate);
    if (!good) return good.error();
    if (*good) return candidate;
  }
  return ErrNoPortAvailable;
}

ErrorOr<uint16_t> PortManager::PickEphemeralPort(const RandomSource& rng,
                                                 const PortTester& tester) {
  // First and count are copied together under the lock, which is dropped before the tester runs,
  // so a range change during a search affects only later ones.
  ephemeral_mu_.RLock();
  const uint16_t first = first_ephemeral_;
  const uint32_t count = num_ephemeral_;
  ephemeral_mu_.RUnlock();
  const uint32_t offset =
      count == 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(rng()) % count);
  return PickEphemeral(offset, first, count, tester);
}

ErrorOr<uint16_t> PortManager::PickEphemeralPortStable(uint32_t offset, const PortTester& tester) {
  ephemeral_mu_.RLock();
  const uint16_t first = first_ephemeral_;
  const uint32_t count = num_ephemeral_;
  ephemeral_mu_.RUnlock();
  const uint32_t hint = hint_.load();
  ErrorOr<uint16_t> r = PickEphemeral(offset + hint, first, count, tester);
  // A failed search keeps the hint, so the next call with the same offset starts at the same port.
  if (r) hint_.fetch_add(1);
  return r;
}

std::pair<uint16_t, uint16_t> PortManager::PortRange() {
  ephemeral_mu_.RLock();
  const uint16_t first = first_ephemeral_;
  const uint16_t last = static_cast<uint16_t>(first_ephemeral_ + num_ephemeral_ - 1);
  ephemeral_mu_.RUnlock();
  return {first, last};
}

Error PortManager::SetPortRange(uint16_t start, uint16_t end) {
  if (end < start) return ErrInvalidPortRange;
  ephemeral_mu_.Lock();
  first_ephemeral_ = start;
  num_ephemeral_ = uint32_t{end} - start + 1;
  ephemeral_mu_.Unlock();
  return kNoError;
}

// Returns the flags still open for sharing with r and the number of conflicting destinations; a
// count of 0 means no conflict, whatever the flags. Two different, non-empty destination addresses
// do not conflict.
std::pair<BitFlags, int> PortManager::IntersectionFlags(const DestToCounter& m,
                                                        const Reservation& r) {
  BitFlags flags = FlagMask;
  int count = 0;
  const Destination key{r.Dest.addr, r.Dest.port};
  for (const auto& [dest, counter] : m) {
    if (dest == key) {
      flags &= counter.SharedFlags();
      count++;
    } else if (dest.addr.Len() == 0 || r.Dest.addr.Len() == 0) {
      // Where one side has no destination address, the holders can only take away TupleOnly.
      // Flagless holders give 7 & (0 | ~4) = 3, so a LoadBalanced request still passes here,
      // though an exact match would refuse it.
      flags &= counter.SharedFlags() | ~TupleOnlyFlag;
      count++;
    }
  }
  return {flags, count};
}

// Device 0 conflicts with every device, while a specific device conflicts only with 0 and itself.
// A flagless request has f == 0, so any counted holder refuses it. An unspecified TCP port
// (transport 6) is not shared even when the flags would allow it.
bool PortManager::DeviceAvailable(const DeviceToDest& m, const Reservation& r, bool specified) {
  const BitFlags f = r.Flags.Bits();
  const bool tcp_ephemeral = !specified && r.Transport == 6;
  if (r.BindToDevice == 0) {
    BitFlags i = FlagMask;
    for (const auto& [device, dests] : m) {
      auto [flags, count] = IntersectionFlags(dests, r);
      if (count > 0) {
        i &= flags;
        if ((i & f) == 0) return false;
      }
    }
    // Reached for a search even if no destination conflicted: an existing entry for this address
    // is enough to pass the port over.
    if (tcp_ephemeral) return false;
    return true;
  }
  BitFlags i = FlagMask;
  if (auto it = m.find(0); it != m.end()) {
    int count;
    std::tie(i, count) = IntersectionFlags(it->second, r);
    if (count > 0 && ((i & f) == 0 || tcp_ephemeral)) return false;
  }
  if (auto it = m.find(r.BindToDevice); it != m.end()) {
    auto [flags, count] = IntersectionFlags(it->second, r);
    // The flags of device 0 carry over, so the request needs a flag common to both sets: 3 on
    // device 0 and 2 here leave 2, which admits LoadBalanced but not MostRecent alone.
    i &= flags;
    if (count > 0 && ((i & f) == 0 || tcp_ephemeral)) return false;
  }
  return true;
}

// The empty address overlaps every local address, so it is checked against all entries; a specific
// one is checked against the empty entry and its own.
bool PortManager::AddrAvailable(const AddrToDevice& m, const Reservation& r, bool specified) {
  if (r.Addr.Len() == 0) {
    for (const auto& [addr, devices] : m) {
      if (!DeviceAvailable(devices, r, specified)) return false;
    }
    return true;
  }
  if (auto it = m.find(Address()); it != m.end()) {
    if (!DeviceAvailable(it->second, r, specified)) return false;
  }
  if (auto it = m.find(r.Addr); it != m.end()) {
    if (!DeviceAvailable(it->second, r, specified)) return false;
  }
  return true;
}

// All networks are checked before any is counted, so a refusal on the second leaves nothing held
// on the first. The check uses find, as operator[] would leave empty levels behind.
bool PortManager::ReserveSpecificPortLocked(const Reservation& r, bool specified) {
  for (NetworkProtocolNumber n : r.Networks) {
    auto it = allocated_ports_.find({n, r.Transport, r.Port});
    if (it != allocated_ports_.end() && !AddrAvailable(it->second, r, specified)) return false;
  }
  const BitFlags bits = r.Flags.Bits();
  for (NetworkProtocolNumber n : r.Networks) {
    allocated_ports_[{n, r.Transport, r.Port}][r.Addr][r.BindToDevice][{r.Dest.addr, r.Dest.port}]
        .AddRef(bits);
  }
  return true;
}

ErrorOr<uint16_t> PortManager::ReservePort(const RandomSource& rng, Reservation r,
                                           const PortTester* tester) {
  LockTable();
  ErrorOr<uint16_t> result = ErrPortInUse;
  if (r.Port != 0) {
    if (!ReserveSpecificPortLocked(r, true)) {
      result = ErrPortInUse;
    } else if (tester != nullptr && *tester) {
      ErrorOr<bool> good = (*tester)(r.Port);
      if (!good) {
        ReleasePortLocked(r);
        result = good.error();
      } else if (!*good) {
        ReleasePortLocked(r);
        result = ErrPortInUse;
      } else {
        result = r.Port;
      }
    } else {
      result = r.Port;
    }
  } else {
    // Reserves the candidate before asking the caller's tester, and gives it back on a refusal or
    // an error. r is ReservePort's own copy, so changing its port does not reach the caller.
    PortTester search = [&](uint16_t p) TAMS_REQUIRES(mu_) -> ErrorOr<bool> {
      r.Port = p;
      if (!ReserveSpecificPortLocked(r, false)) return false;
      if (tester != nullptr && *tester) {
        ErrorOr<bool> good = (*tester)(p);
        if (!good || !*good) ReleasePortLocked(r);
        return good;
      }
      return true;
    };
    result = PickEphemeralPort(rng, search);
  }
  UnlockTable();
  return result;
}

// Looks only at the exact address, device and destination, with no wildcard checks. Each network
// is counted even after a conflict, so that the one release below undoes them all evenly.
bool PortManager::ReserveTuple(const Reservation& r) {
  LockTable();
  const BitFlags bits = r.Flags.Bits();
  bool conflict = false;
  for (NetworkProtocolNumber n : r.Networks) {
    FlagCounter& c = allocated_ports_[{n, r.Transport, r.Port}][r.Addr][r.BindToDevice]
                                     [{r.Dest.addr, r.Dest.port}];
    if (c.TotalRefs() != 0 && (c.SharedFlags() & bits) == 0) conflict = true;
    c.AddRef(bits);
  }
  if (conflict) ReleasePortLocked(r);
  UnlockTable();
  return !conflict;
}

void PortManager::ReleasePort(const Reservation& r) {
  LockTable();
  ReleasePortLocked(r);
  UnlockTable();
}

void PortManager::ReleasePortLocked(const Reservation& r) {
  const BitFlags bits = r.Flags.Bits();
  for (NetworkProtocolNumber n : r.Networks) {
    auto pit = allocated_ports_.find({n, r.Transport, r.Port});
    if (pit == allocated_ports_.end()) continue;
    auto ait = pit->second.find(r.Addr);
    if (ait == pit->second.end()) continue;
    auto dit = ait->second.find(r.BindToDevice);
    if (dit == ait->second.end()) continue;
    auto cit = dit->second.find({r.Dest.addr, r.Dest.port});
    if (cit == dit->second.end()) continue;
    // A release whose flags match no holder would drive a counter below zero and corrupt the
    // sharing decisions of every later reservation; it releases nothing instead.
    if (cit->second.Refs(bits) <= 0) continue;
    cit->second.DropRef(bits);
    if (cit->second.TotalRefs() > 0) continue;
    // Prunes from the innermost level outwards and stops at the first that still has entries. A
    // leftover empty device map would make TCP searches skip a free port.
    dit->second.erase(cit);
    if (!dit->second.empty()) continue;
    ait->second.erase(dit);
    if (!ait->second.empty()) continue;
    pit->second.erase(ait);
    if (!pit->second.empty()) continue;
    allocated_ports_.erase(pit);
  }
}

}  // namespace pkg::tcpip::ports
