/*
 * Runs duplicate address detection as one timer-driven check per address.
 * CheckDuplicateAddressLocked registers a Check and arms its timer with no delay; RunCheck then
 * sends a probe per firing and re-arms, until a firing finds no probes left and reports success.
 * StopLocked or a failed send ends a check early. Because RunCheck drops the lock while sending,
 * the done flag tells it whether the check was stopped meanwhile.
 */
#include "pkg/tcpip/network/internal/ip/dad.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/fatal/fatal.h"
#include "pkg/rand/rand.h"

namespace pkg::tcpip::network::internal::ip {

using namespace std::chrono_literals;

struct DAD::Check {
  enum class Extend : uint8_t { kNone, kRequested, kExtended };
  std::vector<uint8_t> nonce;  // of the latest probe; empty before the first
  Extend extend = Extend::kNone;
  bool done = false;
  uint8_t remaining = 0;  // touched by the timer routine only
  std::shared_ptr<Timer> timer;
  std::vector<DADCompletionHandler> handlers;
};

DAD::~DAD() {
  for (auto& [addr, c] : addresses_) {
    c->done = true;
    if (c->timer) (void)c->timer->Stop();
  }
}

void DAD::InitWith(LockerRef mu, DADConfigurations configs, DADOptions opts) {
  if (initialized_) Fatal("attempted to initialize DAD state twice");
  // With no extra probes, an extension would set remaining to 0, send one more probe and then wrap
  // the 8-bit counter to 255.
  if (opts.NonceSize != 0 && opts.ExtendDADTransmits == 0) {
    Fatal("given a non-zero value for NonceSize (%d) but zero for ExtendDADTransmits",
          opts.NonceSize);
  }
  if (!opts.SecureRNG) {
    opts.SecureRNG = [](std::span<uint8_t> b) { return rand::Reader().Read(b); };
  }
  initialized_ = true;
  mu_ = mu;
  opts_ = std::move(opts);
  configs_ = configs.Validated();
}

DADCheckAddressDisposition DAD::CheckDuplicateAddressLocked(const Address& addr,
                                                            DADCompletionHandler h) {
  mu_.AssertHeld();
  if (configs_.DupAddrDetectTransmits == 0) return DADCheckAddressDisposition::kDisabled;
  auto it = addresses_.find(addr);
  if (it != addresses_.end()) {
    it->second->handlers.push_back(std::move(h));
    return DADCheckAddressDisposition::kAlreadyRunning;
  }
  auto c = std::make_shared<Check>();
  c->remaining = configs_.DupAddrDetectTransmits;
  c->handlers.push_back(std::move(h));
  addresses_.emplace(addr, c);
  // The check owns the timer, so a strong pointer in the callback would form a cycle. RunCheck
  // waits for the lock held here, so c->timer is set before it is used.
  std::weak_ptr<Check> weak = c;
  c->timer = opts_.Clock->AfterFunc(Duration(0), [this, addr, weak] {
    if (auto check = weak.lock()) RunCheck(addr, check);
  });
  return DADCheckAddressDisposition::kStarting;
}

void DAD::RunCheck(const Address& addr, const std::shared_ptr<Check>& c) {
  bool dad_done = c->remaining == 0;
  std::vector<uint8_t> nonce;
  mu_.Lock();
  if (c->done) {
    mu_.Unlock();
    return;
  }
  auto it = addresses_.find(addr);
  if (it == addresses_.end() || it->second != c) {
    Fatal("dad: timer fired but missing state for %s on NIC(%d)", addr.String().c_str(),
          static_cast<int>(opts_.NICID));
  }
  // An extension requested during the check starts only once the planned probes have run out;
  // kExtended then bars a second one.
  if (dad_done && c->extend == Check::Extend::kRequested) {
    dad_done = false;
    c->remaining = opts_.ExtendDADTransmits;
    c->extend = Check::Extend::kExtended;
  }
  if (!dad_done && opts_.NonceSize != 0) {
    c->nonce.resize(opts_.NonceSize);
    const long n = opts_.SecureRNG(c->nonce);
    if (n < 0) Fatal("SecureRNG.Read(...): %s", std::strerror(errno));
    if (n != opts_.NonceSize) {
      Fatal("expected to read %d bytes from secure RNG, only read %d bytes", opts_.NonceSize,
            static_cast<int>(n));
    }
    // The send runs without the lock, so it gets its own copy of the nonce.
    nonce = c->nonce;
  }
  mu_.Unlock();

  tcpip::Error err;
  if (!dad_done) err = opts_.Protocol->SendDADMessage(addr, nonce);

  mu_.Lock();
  if (c->done) {
    mu_.Unlock();
    return;
  }
  it = addresses_.find(addr);
  if (it == addresses_.end() || it->second != c) {
    Fatal("dad: timer fired but missing state for %s on NIC(%d)", addr.String().c_str(),
          static_cast<int>(opts_.NICID));
  }
  // With one transmission and a 1 s interval, the firing at 0 s sends and leaves 0, and the firing
  // at 1 s reports success.
  if (!dad_done && !err) {
    c->remaining--;
    c->timer->Reset(configs_.RetransmitTimer);
    mu_.Unlock();
    return;
  }
  (void)c->timer->Stop();
  c->done = true;
  // Erasing before the handlers run lets one of them start a new check of the same address.
  addresses_.erase(it);
  const DADResult r = dad_done ? DADResult::Succeeded() : DADResult::Error(err);
  for (auto& h : c->handlers) h(r);
  mu_.Unlock();
}

ExtendIfNonceEqualLockedDisposition DAD::ExtendIfNonceEqualLocked(const Address& addr,
                                                                  std::span<const uint8_t> nonce) {
  mu_.AssertHeld();
  auto it = addresses_.find(addr);
  if (it == addresses_.end()) return ExtendIfNonceEqualLockedDisposition::NoDADState;
  if (opts_.NonceSize == 0) return ExtendIfNonceEqualLockedDisposition::NoncesDisabled;
  Check& c = *it->second;
  if (c.extend != Check::Extend::kNone) {
    return ExtendIfNonceEqualLockedDisposition::ExtensionAlreadyRequested;
  }
  // Before the first probe the stored nonce is empty and would otherwise equal an empty received
  // one.
  if (!c.nonce.empty() && std::equal(c.nonce.begin(), c.nonce.end(), nonce.begin(), nonce.end())) {
    c.extend = Check::Extend::kRequested;
    return ExtendIfNonceEqualLockedDisposition::NonceMatchedExtended;
  }
  return ExtendIfNonceEqualLockedDisposition::NonceMismatch;
}

void DAD::StopLocked(const Address& addr, const DADResult& reason) {
  mu_.AssertHeld();
  auto it = addresses_.find(addr);
  if (it == addresses_.end()) return;
  // Keeps the check alive past the erase, as its handlers still have to run.
  std::shared_ptr<Check> c = std::move(it->second);
  addresses_.erase(it);
  c->done = true;
  if (c->timer) (void)c->timer->Stop();
  for (auto& h : c->handlers) h(reason);
}

void DAD::SetConfigsLocked(DADConfigurations c) {
  mu_.AssertHeld();
  // A running check keeps its probe count but takes the new interval the next time it re-arms.
  configs_ = c.Validated();
}

}  // namespace pkg::tcpip::network::internal::ip
