// File: vodu/vnet/proxy/context.h
//
// `Context`: the cancellation context of an outbound dial through a proxy. It carries an
// optional deadline and can be cancelled once from any thread; a dial registers what must
// happen at cancellation (closing the connection it is blocked on) and forgets it when done.
//
//   auto ctx = Context::WithDeadline(base::http::Deadline::After(std::chrono::seconds(30)));
//   uint64_t h = ctx->OnCancel([s = stream.get()] { s->Close(); });   // wakes a blocked read
//   ...
//   ctx->Forget(h);
//   ctx->Cancel();   // elsewhere: runs every registered function once
//
// Contract:
// - `Background()` never ends and has no deadline; `Cancel` on it does nothing.
// - `OnCancel` runs `fn` at once (on the caller's thread) when the context was already
//   cancelled. Otherwise `fn` runs once, on the thread that calls `Cancel`, unless `Forget`
//   came first; `Forget` waits for a function that is running. A function must not block and
//   must not call back into its context.
// - `Err()` is none while the context runs; "context canceled" after `Cancel`, "context
//   deadline exceeded" once the deadline has passed.
//
// Thread safety: every member may be called from any thread.
#ifndef TAMS_VODU_VNET_PROXY_CONTEXT_H_
#define TAMS_VODU_VNET_PROXY_CONTEXT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/http/stream.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vodu::vnet::proxy {

inline constexpr base::ErrorTag kErrContextCanceled{"context canceled",
                                                    base::ErrorKind::kCancelled};
inline constexpr base::ErrorTag kErrDeadlineExceeded{"context deadline exceeded",
                                                     base::ErrorKind::kTimeout};

class Context {
 public:
  static std::shared_ptr<Context> Background();
  static std::shared_ptr<Context> WithDeadline(base::http::Deadline deadline);
  // A cancellable context without a deadline.
  static std::shared_ptr<Context> WithCancel();

  base::http::Deadline deadline() const { return deadline_; }
  bool HasDeadline() const { return !deadline_.is_none(); }
  // False only for `Background()`.
  bool Cancellable() const { return cancellable_; }

  void Cancel() TAMS_LOCKS_EXCLUDED(mu_);
  std::optional<base::Error> Err() const TAMS_LOCKS_EXCLUDED(mu_);

  uint64_t OnCancel(std::function<void()> fn) TAMS_LOCKS_EXCLUDED(mu_);
  void Forget(uint64_t handle) TAMS_LOCKS_EXCLUDED(mu_);

  Context(base::http::Deadline deadline, bool cancellable)
      : deadline_(deadline), cancellable_(cancellable) {}

 private:
  const base::http::Deadline deadline_;
  const bool cancellable_;
  mutable base::Mutex mu_;
  bool cancelled_ TAMS_GUARDED_BY(mu_) = false;
  uint64_t next_ TAMS_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> fns_ TAMS_GUARDED_BY(mu_);
};

// Registers `fn` with `ctx` for the life of the guard (none for a null context).
class CancelGuard {
 public:
  CancelGuard(Context* ctx, std::function<void()> fn)
      : ctx_(ctx),
        handle_(ctx != nullptr && ctx->Cancellable() ? ctx->OnCancel(std::move(fn)) : 0) {}
  ~CancelGuard() {
    if (handle_ != 0) ctx_->Forget(handle_);
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Context* const ctx_;
  const uint64_t handle_;
};

}  // namespace vodu::vnet::proxy

#endif  // TAMS_VODU_VNET_PROXY_CONTEXT_H_
