// File: vodu/vnet/stackconn/cancel.h
//
// `CancelSignal`, the one-shot broadcast that ends the waits of the stack connections (a passed
// deadline, a closed connection, a shut-down listener), and `Context`, the cancellation context
// of a dial.
//
//   auto sig = std::make_shared<CancelSignal>();
//   clock->AfterFunc(d, [sig] { sig->Fire(); });   // every current and later waiter wakes
//
//   Context ctx(stack->GetClock(), std::chrono::seconds(10));   // or Context ctx; ctx.Cancel();
//   auto conn = DialContextTCP(ctx, stack, remote, ipv4::ProtocolNumber);
//   // conn.error().Is(vodu::util::kErrDeadlineExceeded) after 10 s on the stack's clock
//
// Contract:
// - A signal, once fired, stays fired; it is never reset (a holder replaces it with a fresh one).
//   `Fire` wakes every registered waiter, under the signal's lock: `Waiter::Wake` must not block
//   and must not touch the signal.
// - A context ends once, with the error that says why: kErrContextCanceled from `Cancel`,
//   vodu::util::kErrDeadlineExceeded when its time-out passes on the given clock. `Err` is none
//   while it runs.
//
// Thread safety: every member may be called from any thread.
#ifndef TAMS_VODU_VNET_STACKCONN_CANCEL_H_
#define TAMS_VODU_VNET_STACKCONN_CANCEL_H_

#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "pkg/tcpip/clock.h"

namespace vodu::vnet::stackconn {

class CancelSignal {
 public:
  // Something woken when the signal fires.
  class Waiter {
   public:
    virtual void Wake() = 0;

   protected:
    ~Waiter() = default;
  };

  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Fires the signal (once; later calls change nothing).
  void Fire();
  bool Fired() const;
  // Registers `w` to be woken by `Fire`; false (and `w` not registered) when already fired.
  bool AddWaiter(Waiter* w);
  // Unregistering a waiter that is not registered changes nothing.
  void RemoveWaiter(Waiter* w);

 private:
  mutable base::Mutex mu_;
  bool fired_ TAMS_GUARDED_BY(mu_) = false;
  std::vector<Waiter*> waiters_ TAMS_GUARDED_BY(mu_);
};

class Context {
 public:
  // A context that ends only by Cancel.
  Context();
  // One that also ends when `timeout` has passed on `clock` (which must outlive the context).
  Context(pkg::tcpip::Clock* clock, pkg::tcpip::Duration timeout);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Done() const { return state_->done.Fired(); }
  std::optional<base::Error> Err() const;
  // Fired when the context ends.
  CancelSignal& DoneSignal() const { return state_->done; }

 private:
  struct State {
    mutable CancelSignal done;
    base::Mutex mu;
    std::optional<base::Error> err TAMS_GUARDED_BY(mu);
    void End(const base::ErrorTag& why);
  };
  std::shared_ptr<State> state_;  // shared with the time-out's timer
  std::shared_ptr<pkg::tcpip::Timer> timer_;
};

}  // namespace vodu::vnet::stackconn

#endif  // TAMS_VODU_VNET_STACKCONN_CANCEL_H_
