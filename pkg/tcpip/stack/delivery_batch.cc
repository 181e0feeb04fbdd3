#include "pkg/tcpip/stack/delivery_batch.h"

namespace pkg::tcpip::stack {

namespace {
thread_local DeliveryBatch* t_current = nullptr;
}  // namespace

DeliveryBatch::DeliveryBatch() : outer_(t_current) { t_current = this; }

DeliveryBatch::~DeliveryBatch() {
  Run();
  t_current = outer_;
}

DeliveryBatch* DeliveryBatch::Current() { return t_current; }

bool DeliveryBatch::Defer(DeferredWork* w) {
  for (size_t i = 0; i < n_; i++) {
    if (work_[i] == w) return true;
  }
  if (n_ == kMaxWork) return false;
  work_[n_++] = w;
  return true;
}

void DeliveryBatch::Run() {
  // The batch stays current while its work runs: what the work delivers on this thread (a
  // reply looped back) is deferred to it and run in a later round.
  while (n_ > 0) {
    DeferredWork* todo[kMaxWork];
    const size_t n = n_;
    for (size_t i = 0; i < n; i++) todo[i] = work_[i];
    n_ = 0;
    for (size_t i = 0; i < n; i++) todo[i]->RunDeferred();
  }
}

}  // namespace pkg::tcpip::stack
