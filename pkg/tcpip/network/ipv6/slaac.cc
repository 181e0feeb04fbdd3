// Stateless address autoconfiguration of an IPv6 endpoint: one stable address per autonomous
// /64 prefix (modified EUI-64, or an opaque identifier when configured) and, when configured, a
// sequence of temporary addresses (RFC 8981), with their lifetimes and their regeneration.
#include <algorithm>
#include <string>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/network/ipv6/ndp.h"

namespace pkg::tcpip::network::ipv6 {

namespace {

using stack::AddressEndpointRef;
using stack::AddressKind;
using stack::AddressLifetimes;

// Stands for a lifetime that does not end. Prefix lifetimes equal to it are filtered out before
// any time arithmetic, and the prefix state then holds an empty optional instead of a deadline.
constexpr Duration kInfinite = Duration::max();

// Without the special case, the value that means infinity on the wire would turn into an ordinary
// finite timer.
Duration PrefixLifetime(uint32_t s) {
  return s == kInfiniteLifetimeSeconds ? kInfinite : Duration(std::chrono::seconds(s));
}

// Builds fe80::/64; the remaining bytes are zero-initialized. generateTempSLAACAddr compares
// against it to leave link-local prefixes without temporary addresses.
Subnet LinkLocalPrefix() {
  std::array<uint8_t, 16> b{0xfe, 0x80};
  return AddressWithPrefix{AddrFrom16(b), 64}.Subnet();
}

std::string Str(const AddressWithPrefix& a) { return a.String(); }

}  // namespace

// Returns a borrowed pointer, or null for an unknown prefix. It dangles once the entry is erased,
// so the timer jobs capture the prefix and look it up again when they fire.
ndpState::slaacPrefixState* ndpState::prefixState(const Subnet& prefix) {
  auto it = slaacPrefixes_.find(prefix);
  return it == slaacPrefixes_.end() ? nullptr : it->second.get();
}

void ndpState::handleAutonomousPrefixInformation(const header::NDPOption& pi) {
  const uint32_t vl = pi.ValidLifetimeSeconds();
  const uint32_t pl = pi.PreferredLifetimeSeconds();
  // A preferred lifetime longer than the valid one voids the whole option, also for a known
  // prefix: 7200 s preferred with 3600 s valid changes nothing.
  if (pl > vl) return;
  const Subnet prefix = AddressWithPrefix{pi.Prefix(), pi.PrefixLength()}.Subnet();
  if (slaacPrefixState* s = prefixState(prefix)) {
    refreshSLAACPrefixLifetimes(prefix, s, PrefixLifetime(pl), PrefixLifetime(vl));
    return;
  }
  // Tested after the lookup on purpose: this switch and the limit below stop only new prefixes,
  // while known ones keep getting their lifetimes refreshed.
  if (!configs().AutoGenGlobalAddresses) return;
  if (slaacPrefixes_.size() >= static_cast<size_t>(kMaxAutoGenAddrPrefixes)) return;
  doSLAAC(prefix, PrefixLifetime(pl), PrefixLifetime(vl));
}

// Builds the state off to the side and generates the stable address first. Only when that succeeds
// are timers started and the state stored, so a failure leaves neither a map entry nor a running
// job.
void ndpState::doSLAAC(const Subnet& prefix, Duration pl, Duration vl) {
  // The identifier fills exactly the low 8 bytes, so only a 64-bit prefix can be combined with it.
  // A zero valid lifetime would give an address that is already expired.
  if (vl == Duration::zero() || prefix.Prefix() != 64) return;
  auto state = std::make_unique<slaacPrefixState>();
  // A missing entry is fatal in both jobs because cleanupSLAACPrefixResources retires them
  // together with erasing the entry.
  state->deprecationJob = newJob([this, prefix] {
    slaacPrefixState* s = prefixState(prefix);
    if (!s) {
      Fatal("ndp: must have a slaacPrefixes entry for the deprecated SLAAC prefix %s",
            prefix.String().c_str());
    }
    // The prefix can be without a stable address for a while: cleanupSLAACAddrResourcesAndNotify
    // may drop the address and keep the prefix and its timers.
    if (s->stableAddr) deprecateSLAACAddress(s->stableAddr.get());
  });
  state->invalidationJob = newJob([this, prefix] {
    if (!prefixState(prefix)) {
      Fatal("ndp: must have a slaacPrefixes entry for the invalidated SLAAC prefix %s",
            prefix.String().c_str());
    }
    // This erases the entry that owned the running job, and the argument lives in the job's own
    // closure; the callee therefore works on a copy of the prefix.
    invalidateSLAACPrefix(prefix);
  });
  // The first try counts too: 3 configured retries allow 4 attempts.
  state->maxGenerationAttempts = static_cast<uint8_t>(configs().AutoGenAddressConflictRetries + 1);
  const MonotonicTime n = now();
  // With a preferred lifetime of zero this deadline is the current time, which generateSLAACAddr
  // sees as passed, so the address starts out deprecated and needs no deprecation timer.
  if (pl != kInfinite) state->preferredUntil = n.Add(pl);
  if (vl != kInfinite) state->validUntil = n.Add(vl);
  if (!generateSLAACAddr(prefix, state.get())) return;
  if (pl != kInfinite && pl != Duration::zero()) state->deprecationJob->Schedule(pl);
  if (vl != kInfinite) state->invalidationJob->Schedule(vl);
  // Taken before the move; the state object stays at the same heap address when the map takes
  // ownership.
  slaacPrefixState* s = state.get();
  slaacPrefixes_.emplace(prefix, std::move(state));
  if (s->stableAddr->GetKind() == AddressKind::Permanent) generateTempSLAACAddr(prefix, s, true);
}

// Joins the prefix with an 8-byte identifier, skips candidates the endpoint already holds and adds
// the first free one. The state must have no stable address on entry. On false it still has none,
// and the callers then discard the prefix.
bool ndpState::generateSLAACAddr(const Subnet& prefix, slaacPrefixState* state) {
  if (state->stableAddr) {
    Fatal("ndp: SLAAC prefix %s already has a permenant address %s", prefix.String().c_str(),
          Str(state->stableAddr->GetAddressWithPrefix()).c_str());
  }
  if (state->generationAttempts == state->maxGenerationAttempts) return false;
  const OpaqueInterfaceIdentifierOptions& opaque = ep_->protocol_->options().OpaqueIIDOpts;
  const auto p = prefix.ID().AsSlice();
  for (int i = 0; i < kMaxSLAACAddrLocalRegenAttempts; i++) {
    // Counts earlier attempts and local collisions together, so each retry feeds a new number into
    // the opaque identifier: 1 attempt and 2 collisions give 3. With the same number, the same
    // address would come out again.
    const uint8_t dadCounter =
        static_cast<uint8_t>(state->generationAttempts + state->localGenerationFailures);
    std::array<uint8_t, 16> b{};
    std::copy_n(p.begin(), 8, b.begin());
    if (opaque.NICNameFromID) {
      std::vector<uint8_t> iid;
      header::AppendOpaqueInterfaceIdentifier(&iid, prefix,
                                              opaque.NICNameFromID(nicID(), ep_->nic_->Name()),
                                              dadCounter, opaque.SecretKey);
      std::copy_n(iid.begin(), 8, b.begin() + 8);
    } else {
      // A modified EUI-64 identifier cannot change: only the first attempt has one.
      if (dadCounter != 0) return false;
      const LinkAddress mac = ep_->nic_->LinkAddress();
      if (!header::IsValidUnicastEthernetAddress(mac)) return false;
      // The low 8 bytes of the link-local address are the modified EUI-64 form of the MAC:
      // 02:00:00:00:00:01 gives 0000:00ff:fe00:0001.
      const Address ll = header::LinkLocalAddr(mac);
      std::copy_n(ll.AsSlice().begin() + 8, 8, b.begin() + 8);
    }
    const AddressWithPrefix gen{AddrFrom16(b), 64};
    ep_->assertLocked();
    if (ep_->hasPermanentAddressRLocked(gen.address)) {
      // A local collision does not use up an attempt, but it moves the counter. In EUI-64 mode the
      // next round therefore ends at the nonzero check above.
      state->localGenerationFailures++;
      continue;
    }
    const MonotonicTime n = now();
    AddressLifetimes lt;
    // Worked out from the stored deadlines rather than the advertised durations, because a
    // regeneration can happen long after the advertisement arrived.
    lt.Deprecated = state->preferredUntil && !state->preferredUntil->After(n);
    lt.PreferredUntil =
        lt.Deprecated ? MonotonicTime() : state->preferredUntil.value_or(MonotonicTime::Max());
    lt.ValidUntil = state->validUntil.value_or(MonotonicTime::Max());
    AddressEndpointRef e = addAndAcquireSLAACAddr(gen, false, lt);
    if (!e) return false;
    state->stableAddr = std::move(e);
    state->generationAttempts++;
    return true;
  }
  return false;
}

AddressEndpointRef ndpState::addAndAcquireSLAACAddr(AddressWithPrefix addr, bool temporary,
                                                    AddressLifetimes lifetimes) {
  stack::AddressProperties props;
  props.PEB = stack::PrimaryEndpointBehavior::FirstPrimaryEndpoint;
  props.ConfigType = stack::AddressConfigType::SLAACAddressConfig;
  props.Lifetimes = lifetimes;
  props.Temporary = temporary;
  ep_->assertLocked();
  ErrorOr<stack::AddressEndpointRef> added =
      ep_->addAndAcquirePermanentAddressLocked(addr, std::move(props));
  // The table refuses only an address it already holds in a form that candidate checks do not
  // see (an on-demand entry of a spoofing NIC, say): this candidate is then not usable.
  if (!added || !*added) return nullptr;
  stack::AddressEndpointRef e = std::move(*added);
  // The dispatcher hears of the address only once it has been added; the per-address dispatcher it
  // returns is optional.
  if (NDPDispatcher* d = disp()) {
    if (auto ad = d->OnAutoGenAddress(nicID(), addr)) e->RegisterDispatcher(std::move(ad));
  }
  return e;
}

// Derives a temporary address from the stable one and starts its three timers; true means it is
// stored in the prefix state. With `reset` it begins a new attempt budget, otherwise it continues
// the current one. The stable generator uses the same counter.
bool ndpState::generateTempSLAACAddr(const Subnet& prefix, slaacPrefixState* state, bool reset) {
  const NDPConfigurations& c = configs();
  if (!c.AutoGenTempGlobalAddresses || prefix == LinkLocalPrefix()) return false;
  if (reset) {
    state->generationAttempts = 0;
    state->maxGenerationAttempts = static_cast<uint8_t>(c.AutoGenAddressConflictRetries + 1);
  }
  if (state->generationAttempts == state->maxGenerationAttempts) return false;
  if (!state->stableAddr) return false;
  const Address stable = state->stableAddr->GetAddressWithPrefix().address;
  const MonotonicTime n = now();
  // The address may not outlive its prefix: a 7-day maximum with 1 day left on the prefix gives 1
  // day.
  Duration vl = c.MaxTempAddrValidLifetime;
  if (state->validUntil) vl = std::min(vl, state->validUntil->Sub(n));
  if (vl <= Duration::zero()) return false;
  Duration pl = c.MaxTempAddrPreferredLifetime - temporaryAddressDesyncFactor_;
  if (state->preferredUntil) pl = std::min(pl, state->preferredUntil->Sub(n));
  // Such an address would be due for replacement as soon as it was created. The check also keeps
  // the regeneration delay computed below positive.
  if (pl <= c.RegenAdvanceDuration) return false;

  std::optional<AddressWithPrefix> gen;
  for (int i = 0; i < kMaxSLAACAddrLocalRegenAttempts; i++) {
    AddressWithPrefix cand = header::GenerateTempIPv6SLAACAddr(temporaryIIDHistory_, stable);
    ep_->assertLocked();
    if (ep_->hasPermanentAddressRLocked(cand.address)) continue;
    gen = cand;
    break;
  }
  if (!gen) return false;
  AddressEndpointRef e = addAndAcquireSLAACAddr(*gen, true, {false, n.Add(pl), n.Add(vl)});
  if (!e) return false;

  const Address a = gen->address;
  // Captures by value because the jobs outlive this call. Both lookups must succeed, since a
  // temporary address's jobs are retired whenever its entry is erased.
  auto find = [this, prefix, a](const char* noPrefix, const char* noTemp) {
    slaacPrefixState* s = prefixState(prefix);
    if (!s) Fatal(noPrefix, prefix.String().c_str(), a.String().c_str());
    auto it = s->tempAddrs.find(a);
    if (it == s->tempAddrs.end()) Fatal(noTemp, a.String().c_str());
    return std::pair{s, it->second.get()};
  };
  auto t = std::make_unique<tempSLAACAddrState>();
  t->deprecationJob = newJob([this, find] {
    auto [s, ts] =
        find("ndp: must have a slaacPrefixes entry for %s to deprecate temporary address %s",
             "ndp: must have a tempAddr entry to deprecate temporary address %s");
    deprecateSLAACAddress(ts->addressEndpoint.get());
  });
  t->invalidationJob = newJob([this, find, a] {
    auto [s, ts] =
        find("ndp: must have a slaacPrefixes entry for %s to invalidate temporary address %s",
             "ndp: must have a tempAddr entry to invalidate temporary address %s");
    invalidateTempSLAACAddr(s, a);
  });
  t->regenJob = newJob([this, find, prefix] {
    auto [s, ts] =
        find("ndp: must have a slaacPrefixes entry for %s to regenerate temporary address after %s",
             "ndp: must have a tempAddr entry to regenerate temporary address after %s");
    // The flag is set only if a successor was really created, so after a failure a later prefix
    // refresh can try again.
    if (ts->regenerated) return;
    ts->regenerated = generateTempSLAACAddr(prefix, s, true);
  });
  // With 100 s preferred and an advance of 5 s, the successor is generated at 95 s and this
  // address is deprecated at 100 s, so the two overlap.
  t->deprecationJob->Schedule(pl);
  t->invalidationJob->Schedule(vl);
  t->regenJob->Schedule(pl - c.RegenAdvanceDuration);
  // Refreshes measure the maximum lifetimes from this moment, so repeated advertisements cannot
  // extend the address past them.
  t->createdAt = n;
  t->addressEndpoint = std::move(e);
  state->generationAttempts++;
  state->tempAddrs.emplace(a, std::move(t));
  return true;
}

// Updates the prefix deadlines first, then the stable address, then each temporary address, since
// the later steps read the deadlines set by the earlier ones.
void ndpState::refreshSLAACPrefixLifetimes(const Subnet& prefix, slaacPrefixState* s, Duration pl,
                                           Duration vl) {
  const NDPConfigurations& c = configs();
  const MonotonicTime n = now();
  s->deprecationJob->Cancel();
  if (pl == kInfinite) {
    s->preferredUntil.reset();
  } else {
    if (pl != Duration::zero()) s->deprecationJob->Schedule(pl);
    s->preferredUntil = n.Add(pl);
  }
  // RFC 4862 section 5.5.3 e: an advertisement alone cannot cut the remaining valid lifetime
  // below 2 hours.
  if (vl == kInfinite) {
    s->invalidationJob->Cancel();
    s->validUntil.reset();
  } else {
    const Duration rl = s->validUntil ? s->validUntil->Sub(n) : kInfinite;
    Duration eff = Duration::zero();
    // With 1 h left, an advertised 90 min is accepted because it is longer. With 3 h left, an
    // advertised 1 h is raised to 2 h. With 1 h left, an advertised 30 min leaves `eff` at zero,
    // and the running timer and deadline stay as they are.
    if (vl > kMinPrefixInformationValidLifetimeForUpdate || vl > rl) {
      eff = vl;
    } else if (rl > kMinPrefixInformationValidLifetimeForUpdate) {
      eff = kMinPrefixInformationValidLifetimeForUpdate;
    }
    if (eff != Duration::zero()) {
      s->invalidationJob->Cancel();
      s->invalidationJob->Schedule(eff);
      s->validUntil = n.Add(eff);
    }
  }

  // The deadlines above are updated even without a stable address, so one generated later picks
  // them up.
  if (!s->stableAddr) return;
  stack::AddressEndpoint* stable = s->stableAddr.get();
  const bool deprecate = pl == Duration::zero();
  // Reported only on the change to deprecated; repeated advertisements with a zero preferred
  // lifetime stay silent.
  if (deprecate && !stable->Deprecated()) {
    if (NDPDispatcher* d = disp()) {
      d->OnAutoGenAddressDeprecated(nicID(), stable->GetAddressWithPrefix());
    }
  }
  stable->SetLifetimes(
      {deprecate, deprecate ? MonotonicTime() : s->preferredUntil.value_or(MonotonicTime::Max()),
       s->validUntil.value_or(MonotonicTime::Max())});
  // Temporary addresses follow once the stable address is assigned.
  if (stable->GetKind() != AddressKind::Permanent) return;

  // Starts true so that a prefix with no temporary addresses reaches the generation step at the
  // end.
  bool allRegenerated = true;
  std::optional<Address> marked;
  std::vector<Address> addrs;
  // The keys are copied because invalidating an expired address erases its entry from the map
  // being walked.
  for (auto& [a, t] : s->tempAddrs) addrs.push_back(a);
  for (const Address& a : addrs) {
    auto it = s->tempAddrs.find(a);
    if (it == s->tempAddrs.end()) continue;
    tempSLAACAddrState* t = it->second.get();
    // Deadline is the earlier of creation time plus the configured maximum and the prefix's own
    // deadline; the preferred deadline below follows the same rule.
    MonotonicTime validUntil = t->createdAt.Add(c.MaxTempAddrValidLifetime);
    if (s->validUntil && s->validUntil->Before(validUntil)) validUntil = *s->validUntil;
    if (!validUntil.After(n)) {
      invalidateTempSLAACAddr(s, a);
      continue;
    }
    t->invalidationJob->Cancel();
    t->invalidationJob->Schedule(validUntil.Sub(n));
    MonotonicTime preferredUntil =
        t->createdAt.Add(c.MaxTempAddrPreferredLifetime - temporaryAddressDesyncFactor_);
    if (s->preferredUntil && s->preferredUntil->Before(preferredUntil)) {
      preferredUntil = *s->preferredUntil;
    }
    const bool preferred = preferredUntil.After(n);
    t->deprecationJob->Cancel();
    if (preferred) t->deprecationJob->Schedule(preferredUntil.Sub(n));
    if (!preferred && !t->addressEndpoint->Deprecated()) {
      if (NDPDispatcher* d = disp()) {
        d->OnAutoGenAddressDeprecated(nicID(), t->addressEndpoint->GetAddressWithPrefix());
      }
    }
    t->addressEndpoint->SetLifetimes(
        {!preferred, preferred ? preferredUntil : MonotonicTime(), validUntil});
    t->regenJob->Cancel();
    if (t->regenerated) continue;
    allRegenerated = false;
    const Duration left = preferredUntil.Sub(n);
    // With an advance of 5 s, 60 s left schedules the successor in 55 s, while 3 s left, or a
    // deadline already passed, marks the address for replacement right now.
    if (left > c.RegenAdvanceDuration) {
      t->regenJob->Schedule(left - c.RegenAdvanceDuration);
    } else {
      marked = a;
    }
  }
  // Nothing is due if no address was marked and at least one still has its regeneration timer
  // pending.
  if (!marked && !allRegenerated) return;
  if (!generateTempSLAACAddr(prefix, s, true) || !marked) return;
  // Looked up again because generating the successor inserted into this map.
  if (auto it = s->tempAddrs.find(*marked); it != s->tempAddrs.end()) {
    it->second->regenerated = true;
  }
}

void ndpState::deprecateSLAACAddress(stack::AddressEndpoint* e) {
  if (e->Deprecated()) return;
  e->SetDeprecated(true);
  if (NDPDispatcher* d = disp()) d->OnAutoGenAddressDeprecated(nicID(), e->GetAddressWithPrefix());
}

// The old stable address must already be cleared from the state, as generateSLAACAddr treats a
// remaining one as fatal.
void ndpState::regenerateSLAACAddr(const Subnet& prefix) {
  slaacPrefixState* s = prefixState(prefix);
  if (!s) {
    Fatal("ndp: SLAAC prefix state not found to regenerate address for %s",
          prefix.String().c_str());
  }
  if (generateSLAACAddr(prefix, s)) return;
  // A prefix without a stable address is not kept.
  invalidateSLAACPrefix(prefix);
}

// Failure is ignored: unlike the stable address, a temporary one is not required for the prefix to
// be kept.
void ndpState::regenerateTempSLAACAddr(const Subnet& prefix, bool resetGenAttempts) {
  slaacPrefixState* s = prefixState(prefix);
  if (!s) {
    Fatal("ndp: SLAAC prefix state not found to regenerate temporary address for %s",
          prefix.String().c_str());
  }
  (void)generateTempSLAACAddr(prefix, s, resetGenAttempts);
}

// Drops the temporary addresses and the prefix state first, then reports and removes the stable
// address from the endpoint.
void ndpState::invalidateSLAACPrefix(const Subnet& prefixIn) {
  const Subnet prefix = prefixIn;  // the caller's reference may be a key this erases
  slaacPrefixState* s = prefixState(prefix);
  if (!s) return;
  AddressEndpointRef stable = s->stableAddr;  // keeps the entry object past the release below
  cleanupSLAACPrefixResources(prefix);
  if (!stable) return;
  if (NDPDispatcher* d = disp()) {
    d->OnAutoGenAddressInvalidated(nicID(), stable->GetAddressWithPrefix());
  }
  ep_->assertLocked();
  if (Error err = ep_->removePermanentEndpointInnerLocked(stable.get(),
                                                          stack::AddressRemovalReason::Invalidated,
                                                          internal::ip::DADResult::Aborted())) {
    Fatal("ndp: error removing stable SLAAC address %s: %s",
          Str(stable->GetAddressWithPrefix()).c_str(), std::string(err.String()).c_str());
  }
}

// Removes temporary addresses completely but only lets go of the stable one; reporting it and
// taking it off the endpoint is left to the caller.
void ndpState::cleanupSLAACPrefixResources(const Subnet& prefixIn) {
  const Subnet prefix = prefixIn;
  slaacPrefixState* s = prefixState(prefix);
  if (!s) return;
  std::vector<Address> addrs;
  for (auto& [a, t] : s->tempAddrs) addrs.push_back(a);
  for (const Address& a : addrs) invalidateTempSLAACAddr(s, a);
  if (s->stableAddr) {
    s->stableAddr->DecRef();
    s->stableAddr = nullptr;
  }
  // This can run from within the invalidation job itself, so the jobs are moved out before the
  // erase destroys the state.
  retire(std::move(s->deprecationJob));
  retire(std::move(s->invalidationJob));
  slaacPrefixes_.erase(prefix);
}

void ndpState::invalidateTempSLAACAddr(slaacPrefixState* s, const Address& addrIn) {
  const Address addr = addrIn;
  auto it = s->tempAddrs.find(addr);
  if (it == s->tempAddrs.end()) return;
  // Keeps the endpoint reachable after the cleanup erases the entry, as the removal below still
  // needs it.
  AddressEndpointRef e = it->second->addressEndpoint;
  cleanupTempSLAACAddrResourcesAndNotifyInner(s, addr);
  ep_->assertLocked();
  if (Error err = ep_->removePermanentEndpointInnerLocked(
          e.get(), stack::AddressRemovalReason::Invalidated, internal::ip::DADResult::Aborted())) {
    Fatal("error removing temporary SLAAC address %s: %s", addr.String().c_str(),
          std::string(err.String()).c_str());
  }
}

void ndpState::cleanupTempSLAACAddrResourcesAndNotifyInner(slaacPrefixState* s,
                                                           const Address& addr) {
  auto it = s->tempAddrs.find(addr);
  if (it == s->tempAddrs.end()) return;
  tempSLAACAddrState* t = it->second.get();
  if (NDPDispatcher* d = disp()) {
    // Must come before the erase, because the address is read from the entry.
    d->OnAutoGenAddressInvalidated(nicID(), t->addressEndpoint->GetAddressWithPrefix());
  }
  t->addressEndpoint->DecRef();
  retire(std::move(t->deprecationJob));
  retire(std::move(t->invalidationJob));
  retire(std::move(t->regenJob));
  s->tempAddrs.erase(it);
}

// Clears only the bookkeeping and does not remove the address from the endpoint. Both the prefix
// and the address must be known.
void ndpState::cleanupTempSLAACAddrResourcesAndNotify(AddressWithPrefix addr) {
  slaacPrefixState* s = prefixState(addr.Subnet());
  if (!s) {
    Fatal("ndp: must have a slaacPrefixes entry to clean up temp addr %s resources",
          Str(addr).c_str());
  }
  if (s->tempAddrs.find(addr.address) == s->tempAddrs.end()) {
    Fatal("ndp: must have a tempAddr entry to clean up temp addr %s resources", Str(addr).c_str());
  }
  cleanupTempSLAACAddrResourcesAndNotifyInner(s, addr.address);
}

// Reports the address first, whether or not it is the prefix's current stable address.
// `invalidatePrefix` decides whether the temporary addresses and timers go with it.
void ndpState::cleanupSLAACAddrResourcesAndNotify(AddressWithPrefix addr, bool invalidatePrefix) {
  if (NDPDispatcher* d = disp()) d->OnAutoGenAddressInvalidated(nicID(), addr);
  const Subnet prefix = addr.Subnet();
  slaacPrefixState* s = prefixState(prefix);
  // On a mismatch the state is left alone, so a different stable address of the same prefix is
  // kept.
  if (!s || !s->stableAddr || s->stableAddr->GetAddressWithPrefix().address != addr.address) {
    return;
  }
  if (invalidatePrefix) {
    cleanupSLAACPrefixResources(prefix);
    return;
  }
  // Only the address goes: the prefix stays so that a new stable address can be generated.
  s->stableAddr->DecRef();
  // Has to be empty before regenerateSLAACAddr can produce a replacement.
  s->stableAddr = nullptr;
}

}  // namespace pkg::tcpip::network::ipv6
