// File: pkg/tcpip/network/internal/ip/dad.h
//
// Duplicate address detection, shared by ARP and NDP: for each address under check it sends a
// configured number of probes through the protocol, spaced by a retransmission interval, and then
// tells everyone who asked how the check ended. With nonces (IPv6) it recognises its own probes
// looped back and extends the check once.
//
//   ip::DAD dad;
//   dad.Init(&ep_mu, {.DupAddrDetectTransmits = 1, .RetransmitTimer = 1s},
//            {.Clock = clock, .Protocol = &probe_sender, .NICID = 1});
//   ep_mu.Lock();
//   auto d = dad.CheckDuplicateAddressLocked(addr, [](ip::DADResult r) { ... });
//   ep_mu.Unlock();
//   // later, on an ARP reply from addr:
//   dad.StopLocked(addr, ip::DADResult::DupAddrDetected(holder));
//
// Contract:
// - Operations named ...Locked require the protocol's lock (the one given to Init) to be held.
// - Every handler of a check is called exactly once, in registration order, with the protocol's
//   lock held (so a handler must not take it again). Zero transmissions disable DAD: the handler
//   is not kept and never called.
// - A retransmission interval below 1 ms is taken as 1 s.
// - The check's timer runs on a clock task: it takes the protocol's lock, releases it around
//   `SendDADMessage`, and takes it again.
// - The owner stops every running check before it destroys the DAD record or its lock.
// - Faults (programming errors): "attempted to initialize DAD state twice", "given a non-zero
//   value for NonceSize (%d) but zero for ExtendDADTransmits", "dad: timer fired but missing state
//   for %s on NIC(%d)", "SecureRNG.Read(...): %s", "expected to read %d bytes from secure RNG, only
//   read %d bytes".
#ifndef TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_DAD_H_
#define TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_DAD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/errors.h"
#include "pkg/tcpip/stack/dad_result.h"

namespace pkg::tcpip::network::internal::ip {

// The settings, the outcome of a check, its handler and the check's disposition are the stack's.
using DADConfigurations = stack::DADConfigurations;
using DADResult = stack::DADResult;
using DADCompletionHandler = stack::DADCompletionHandler;
using DADCheckAddressDisposition = stack::DADCheckAddressDisposition;

enum class ExtendIfNonceEqualLockedDisposition : uint8_t {
  NonceMatchedExtended = 0,
  ExtensionAlreadyRequested = 1,
  NoDADState = 2,
  NoncesDisabled = 3,
  NonceMismatch = 4,
};

class DADProtocol {
 public:
  virtual ~DADProtocol() = default;
  // `nonce` is empty when nonces are off. Called without the protocol's lock.
  virtual tcpip::Error SendDADMessage(const Address& addr, std::span<const uint8_t> nonce) = 0;
};

struct DADOptions {
  tcpip::Clock* Clock = nullptr;
  // Fills the span; returns the count read or -1 with errno set. Empty: the kernel's source.
  std::function<long(std::span<uint8_t>)> SecureRNG;
  uint8_t NonceSize = 0;           // 0: no nonces
  uint8_t ExtendDADTransmits = 0;  // probes added once on a looped-back probe
  DADProtocol* Protocol = nullptr;
  tcpip::NICID NICID = 0;
};

class DAD {
 public:
  DAD() = default;
  ~DAD();
  DAD(const DAD&) = delete;
  DAD& operator=(const DAD&) = delete;

  template <class L>
  void Init(L* protocol_mu, DADConfigurations configs, DADOptions opts) {
    InitWith(LockerRef(protocol_mu), configs, std::move(opts));
  }

  // With the protocol's lock held (each checks it: `mu_.AssertHeld()`).
  DADCheckAddressDisposition CheckDuplicateAddressLocked(const Address& addr,
                                                         DADCompletionHandler h);
  ExtendIfNonceEqualLockedDisposition ExtendIfNonceEqualLocked(const Address& addr,
                                                               std::span<const uint8_t> nonce);
  void StopLocked(const Address& addr, const DADResult& reason);
  void SetConfigsLocked(DADConfigurations c);

  struct Check;

 private:
  // Before the state is shared: nothing else reaches it yet.
  void InitWith(LockerRef mu, DADConfigurations configs,
                DADOptions opts) TAMS_NO_THREAD_SAFETY_ANALYSIS;
  void RunCheck(const Address& addr, const std::shared_ptr<Check>& check) TAMS_LOCKS_EXCLUDED(mu_);

  bool initialized_ = false;
  LockerRef mu_;  // the protocol's lock, from Init
  DADOptions opts_;
  DADConfigurations configs_ TAMS_GUARDED_BY(mu_);
  std::unordered_map<Address, std::shared_ptr<Check>> addresses_ TAMS_GUARDED_BY(mu_);
};

}  // namespace pkg::tcpip::network::internal::ip

#endif  // TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_DAD_H_
