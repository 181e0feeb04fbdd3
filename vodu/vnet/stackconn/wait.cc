/*
 * Runs one read on a userspace-stack endpoint as a loop of attempts, blocking between them until
 * the endpoint's queue or a cancel signal wakes it. commonRead owns an OpWaiter for the call and
 * creates the WaitRegistration only after a first would-block, so a read that finds data registers
 * nothing. The registration ties the waiter to the queue and the signals, and its destructor
 * undoes both on every return path. SpanPayloader works apart from this and serves a byte span
 * piece by piece.
 */
#include <algorithm>
#include <optional>

#include "vodu/vnet/stackconn/errors.h"
#include "vodu/vnet/stackconn/wait_internal.h"

namespace vodu::vnet::stackconn::internal {

namespace tcpip = pkg::tcpip;
namespace waiter = pkg::waiter;

void OpWaiter::Wake() {
  base::MutexLock l(&mu_);
  woken_ = true;
  cv_.Signal();
}

void OpWaiter::Wait() {
  base::MutexLock l(&mu_);
  while (!woken_) cv_.Wait(&mu_);
  // Taking the wake-up here makes the next Wait block until a newer one; a Wake that came before
  // this call is not lost, as the flag stays set.
  woken_ = false;
}

WaitRegistration::WaitRegistration(OpWaiter* w, waiter::Queue* queue, waiter::EventMask mask,
                                   std::initializer_list<CancelSignal*> signals)
    : w_(w), queue_(queue), entry_(w, mask) {
  queue_->EventRegister(&entry_);
  for (CancelSignal* s : signals) {
    if (s == nullptr) continue;
    // A signal that fired already is seen by the caller's check before it waits.
    if (s->AddWaiter(w_)) signals_.push_back(s);
  }
}

WaitRegistration::~WaitRegistration() {
  for (CancelSignal* s : signals_) s->RemoveWaiter(w_);
  queue_->EventUnregister(&entry_);
}

pkg::io::IoResult SpanPayloader::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), d_.size());
  std::copy_n(d_.begin(), n, out.begin());
  d_ = d_.subspan(n);
  // The end comes with the last bytes, not after them: 10 bytes read 4 at a time give 4, 4, then 2
  // with kEndOfData.
  return {n, d_.empty() ? pkg::io::IoError::kEndOfData : pkg::io::IoError::kNone};
}

base::Result<ReadOutcome> commonRead(pkg::io::Writer& dst, tcpip::Endpoint* ep, waiter::Queue* wq,
                                     ReadSignals sig, tcpip::FullAddress* remote,
                                     std::atomic<uint8_t>* ttl, const opErrorer& oe, bool block) {
  if (sig.closed->Fired()) return oe.newOpError("read", base::Error(kErrConnClosed));
  if (sig.cancel->Fired()) return oe.newOpError("read", base::Error(kErrTimeout));
  const tcpip::ReadOptions opts{.peek = false, .need_remote_addr = remote != nullptr};
  // Declared before `reg`, so it is destroyed after it and no queue or signal still points at a
  // dead waiter.
  OpWaiter w;
  std::optional<WaitRegistration> reg;
  tcpip::ErrorOr<tcpip::ReadResult> r = ep->Read(dst, opts);
  while (!r.has_value() && r.error() == tcpip::ErrWouldBlock) {
    if (!block) return base::Error(kErrWouldBlock);
    if (!reg) {
      reg.emplace(&w, wq, waiter::ReadableMask,
                  std::initializer_list<CancelSignal*>{sig.cancel, sig.closed});
    } else {
      if (sig.closed->Fired()) return oe.newOpError("read", base::Error(kErrConnClosed));
      if (sig.cancel->Fired()) return oe.newOpError("read", base::Error(kErrTimeout));
      w.Wait();
    }
    r = ep->Read(dst, opts);
  }
  if (!r.has_value()) {
    // A close here while the endpoint reported its own end is still the close.
    if (sig.closed->Fired()) return oe.newOpError("read", base::Error(kErrConnClosed));
    if (r.error() == tcpip::ErrClosedForReceive) return ReadOutcome{0, true};
    return oe.newOpError("read", StackError(r.error()));
  }
  if (remote != nullptr) *remote = r->remote_addr;
  if (ttl != nullptr) {
    const tcpip::ReceivableControlMessages& cm = r->control_messages;
    if (cm.has_ttl) {
      ttl->store(cm.ttl);
    } else if (cm.has_hop_limit) {
      ttl->store(cm.hop_limit);
    }
  }
  return ReadOutcome{static_cast<size_t>(r->count), false};
}

}  // namespace vodu::vnet::stackconn::internal
