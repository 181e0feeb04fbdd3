#include "vodu/vnet/proxy/context.h"

#include <utility>

namespace vodu::vnet::proxy {

std::shared_ptr<Context> Context::Background() {
  static const std::shared_ptr<Context> bg =
      std::make_shared<Context>(base::http::Deadline::None(), false);
  return bg;
}

std::shared_ptr<Context> Context::WithDeadline(base::http::Deadline deadline) {
  return std::make_shared<Context>(deadline, true);
}

std::shared_ptr<Context> Context::WithCancel() {
  return std::make_shared<Context>(base::http::Deadline::None(), true);
}

void Context::Cancel() {
  if (!cancellable_) return;
  // The functions run under the lock, so that a `Forget` that returns has either removed its
  // function or waited for it to finish: the caller may then free what the function touches.
  base::MutexLock l(&mu_);
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& [id, fn] : fns_) fn();
  fns_.clear();
}

std::optional<base::Error> Context::Err() const {
  {
    base::MutexLock l(&mu_);
    if (cancelled_) return base::Error(kErrContextCanceled);
  }
  if (deadline_.Passed()) return base::Error(kErrDeadlineExceeded);
  return std::nullopt;
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    base::MutexLock l(&mu_);
    if (!cancelled_) {
      const uint64_t id = next_++;
      fns_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::Forget(uint64_t handle) {
  base::MutexLock l(&mu_);
  fns_.erase(handle);
}

}  // namespace vodu::vnet::proxy
