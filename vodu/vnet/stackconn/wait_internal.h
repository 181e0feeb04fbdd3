// File: vodu/vnet/stackconn/wait_internal.h
//
// The waiting that every blocking operation of the stack connections shares, and `commonRead`.
// Not part of the package's interface.
//
// The pattern: try the endpoint operation; on would-block register an `OpWaiter` on the
// endpoint's queue and on the operation's signals (its deadline, the connection's close); try
// again at once, so that an event between the first try and the registration is not lost; then
// wait for whichever comes first, an event (try again) or a signal (give up).
//
//   OpWaiter w;
//   std::optional<WaitRegistration> reg;
//   ... reg.emplace(&w, queue, waiter::ReadableMask, {cancel, closed}); ...
//   w.Wait();
//
// Thread safety: an OpWaiter and its registration belong to the one operation that made them;
// `Wake` may come from any thread.
#ifndef TAMS_VODU_VNET_STACKCONN_WAIT_INTERNAL_H_
#define TAMS_VODU_VNET_STACKCONN_WAIT_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "pkg/io/io.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/waiter/waiter.h"
#include "vodu/vnet/stackconn/cancel.h"

namespace vodu::vnet::stackconn::internal {

// A wake-up of capacity one: any number of events and signals before a Wait collapse into one.
class OpWaiter final : public pkg::waiter::EventListener, public CancelSignal::Waiter {
 public:
  void NotifyEvent(pkg::waiter::EventMask) override { Wake(); }
  void Wake() override;
  // Blocks until woken, and takes the wake-up.
  void Wait();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool woken_ TAMS_GUARDED_BY(mu_) = false;
};

// `w` registered on `queue` for `mask` and on each signal, until destruction.
class WaitRegistration {
 public:
  WaitRegistration(OpWaiter* w, pkg::waiter::Queue* queue, pkg::waiter::EventMask mask,
                   std::initializer_list<CancelSignal*> signals);
  ~WaitRegistration();
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;

 private:
  OpWaiter* const w_;
  pkg::waiter::Queue* const queue_;
  pkg::waiter::Entry entry_;
  std::vector<CancelSignal*> signals_;
};

// A payload over a byte span, consumed as the endpoint reads it.
class SpanPayloader final : public pkg::tcpip::Payloader {
 public:
  explicit SpanPayloader(std::span<const uint8_t> d) : d_(d) {}
  int64_t Len() override { return static_cast<int64_t>(d_.size()); }
  pkg::io::IoResult Read(std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> d_;
};

// What a connection type puts around the errors of its operations.
class opErrorer {
 public:
  virtual base::Error newOpError(std::string_view op, const base::Error& inner) const = 0;

 protected:
  ~opErrorer() = default;
};

// The signals a read watches: its deadline and the connection's close.
struct ReadSignals {
  CancelSignal* cancel;
  CancelSignal* closed;
};

// What a read gave: `n` bytes, or the end of the stream (`eof`, n = 0).
struct ReadOutcome {
  size_t n = 0;
  bool eof = false;
};

// Reads into `dst` as described in the file comment. `remote`, when given, receives the
// sender's address; `ttl`, when given, is set to the TTL or hop limit of a datagram that
// carries one and left alone otherwise. With `block` false a read that would block fails at
// once with kErrWouldBlock (unwrapped).
base::Result<ReadOutcome> commonRead(pkg::io::Writer& dst, pkg::tcpip::Endpoint* ep,
                                     pkg::waiter::Queue* wq, ReadSignals sig,
                                     pkg::tcpip::FullAddress* remote, std::atomic<uint8_t>* ttl,
                                     const opErrorer& oe, bool block = true);

}  // namespace vodu::vnet::stackconn::internal

#endif  // TAMS_VODU_VNET_STACKCONN_WAIT_INTERNAL_H_
