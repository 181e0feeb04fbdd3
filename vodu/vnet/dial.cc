// The guest dials: TCP connections from the service into the VM through the stack.
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/stack/stack.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"

namespace vodu::vnet {
namespace {

namespace tcpip = pkg::tcpip;
using stackconn::CancelSignal;

// Wakes one waiter when any of the signals it watches fires.
class AnyOf final : public CancelSignal::Waiter {
 public:
  void Wake() override {
    base::MutexLock l(&mu_);
    woken_ = true;
    cv_.SignalAll();
  }
  void Wait() {
    base::MutexLock l(&mu_);
    while (!woken_) cv_.Wait(&mu_);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool woken_ TAMS_GUARDED_BY(mu_) = false;
};

// Registers a waiter on a signal for the life of the object; a signal already fired wakes it
// at once.
class Watch {
 public:
  Watch(CancelSignal& sig, CancelSignal::Waiter* w) : sig_(sig), w_(w) {
    if (!sig_.AddWaiter(w_)) w_->Wake();
  }
  ~Watch() { sig_.RemoveWaiter(w_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  CancelSignal& sig_;
  CancelSignal::Waiter* w_;
};

// Cancels a context when the signal it watches fires.
class CancelOn final : public CancelSignal::Waiter {
 public:
  explicit CancelOn(stackconn::Context* ctx) : ctx_(ctx) {}
  void Wake() override { ctx_->Cancel(); }

 private:
  stackconn::Context* ctx_;
};

}  // namespace

base::Result<std::unique_ptr<stackconn::TCPConn>> Network::DialGuestTCP(
    const stackconn::Context& ctx, uint16_t port) {
  // No local address: the stack picks the gateway address and an ephemeral port.
  return stackconn::DialTCPWithBind(ctx, stack_.get(), tcpip::FullAddress{},
                                    tcpip::FullAddress{kNIC, GuestAddr4(), port},
                                    tcpip::header::IPv4ProtocolNumber);
}

base::Result<std::unique_ptr<stackconn::TCPConn>> Network::DialGuestTCPRetry(
    const stackconn::Context& ctx, uint16_t port) {
  tcpip::Clock* clock = stack_->GetClock();
  // Each attempt runs under a context that ends after the whole retry period or with the
  // caller's, whichever comes first.
  stackconn::Context limited(clock, kGuestDialRetryPeriod);
  CancelOn follow(&limited);
  Watch follow_watch(ctx.DoneSignal(), &follow);
  const tcpip::MonotonicTime start = clock->NowMonotonic();
  std::optional<base::Error> last;
  for (;;) {
    base::Result<std::unique_ptr<stackconn::TCPConn>> c = DialGuestTCP(limited, port);
    if (c) return c;
    // An attempt cut short by the end of the period says less than the refusal before it.
    if (!limited.Done() || !last) last = c.error();
    // The caller's end stops the retries at once; they do not run on to the full period.
    if (ctx.Done() || limited.Done() || clock->NowMonotonic().Sub(start) > kGuestDialRetryPeriod) {
      return last->Wrap("retries exhausted");
    }
    auto slept = std::make_shared<CancelSignal>();
    std::shared_ptr<tcpip::Timer> t =
        clock->AfterFunc(kGuestDialRetryStep, [slept] { slept->Fire(); });
    AnyOf any;
    {
      Watch w1(*slept, &any);
      Watch w2(ctx.DoneSignal(), &any);
      any.Wait();
    }
    t->Stop();
  }
}

}  // namespace vodu::vnet
