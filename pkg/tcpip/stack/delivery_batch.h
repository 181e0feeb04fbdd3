// File: pkg/tcpip/stack/delivery_batch.h
//
// `DeliveryBatch`: a link reader opens one around the frames of one read, and a protocol may
// then leave work to that reader's thread instead of waking a task of its own for it. The work
// runs when the batch closes, after every delivery of the batch has returned, so it holds none of
// the stack's locks (the demultiplexer delivers under its own). Without an open batch, protocols
// hand their work to their own tasks as they always do.
//
//   {
//     stack::DeliveryBatch batch;
//     for (auto* pkt : frames) dispatcher->DeliverNetworkPacket(proto, pkt);
//   }  // the deferred work of the protocols runs here, on this thread
//
//   // In a protocol, on the delivering thread:
//   if (stack::DeliveryBatch* b = stack::DeliveryBatch::Current()) b->Defer(&my_thread_work);
//
// Contract:
// - A batch belongs to the thread that opened it; batches nest (an inner one runs only the work
//   deferred to it). `Defer` of work already deferred to the batch is a no-op. A batch takes up
//   to kMaxWork distinct pieces of work; `Defer` returns false when it is full (the caller then
//   hands its work over as it would without a batch).
// - Work may open batches and defer more work while it runs; the closing batch runs until no
//   work is left.
#ifndef TAMS_PKG_TCPIP_STACK_DELIVERY_BATCH_H_
#define TAMS_PKG_TCPIP_STACK_DELIVERY_BATCH_H_

#include <cstddef>

namespace pkg::tcpip::stack {

// Work a protocol leaves to the delivering thread; it keeps its own list of what to do.
class DeferredWork {
 public:
  virtual void RunDeferred() = 0;

 protected:
  ~DeferredWork() = default;
};

class DeliveryBatch {
 public:
  static constexpr size_t kMaxWork = 8;

  DeliveryBatch();
  ~DeliveryBatch();
  DeliveryBatch(const DeliveryBatch&) = delete;
  DeliveryBatch& operator=(const DeliveryBatch&) = delete;

  // The innermost batch open on this thread, or null.
  static DeliveryBatch* Current();
  // `w` runs once when the batch closes (or runs again, if it was already run and deferred
  // anew). False when the batch is full.
  bool Defer(DeferredWork* w);

 private:
  void Run();

  DeliveryBatch* const outer_;
  DeferredWork* work_[kMaxWork];
  size_t n_ = 0;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_DELIVERY_BATCH_H_
