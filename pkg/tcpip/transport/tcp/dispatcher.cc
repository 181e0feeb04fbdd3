#include "pkg/tcpip/transport/tcp/dispatcher.h"

#include <thread>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/stack/delivery_batch.h"
#include "pkg/tcpip/transport/tcp/accept.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/hash.h"

namespace pkg::tcpip::transport::tcp {

namespace {

constexpr int kMaxSegmentsPerWake = 100;

// Endpoints one delivering thread takes per batch; more go to their processors.
constexpr size_t kMaxInlineEndpoints = 16;

// Unlocks, redelivers what is left in the inbox and announces the end of the endpoint.
void unlockDrainNotify(endpoint* ep) TAMS_RELEASE(ep->mu) {
  ep->mu.Unlock();
  ep->drainClosingSegmentQueue();
  ep->waiterQueue()->Notify(kAllEvents);
}

// Each handler returns whether it got the endpoint lock.
bool handleConnecting(endpoint* ep) {
  if (!ep->mu.TryLock()) return false;
  const EndpointState st = ep->EndpointState();
  if (!connecting(st) || ep->h == nullptr) {
    ep->mu.Unlock();
    return true;
  }
  Error err = ep->h->processSegments();
  if (err) {
    if (auto l = ep->h->listenEP) {
      sync::MutexLock g(&l->acceptMu);
      l->acceptQueue.pendingEndpoints.erase(ep->self());
    }
    ep->handshakeFailed(err);
    unlockDrainNotify(ep);
    return true;
  }
  if (ep->EndpointState() == EndpointState::StateEstablished && ep->h != nullptr &&
      ep->h->listenEP != nullptr) {
    ep->isConnectNotified = true;
    if (!deliverAccepted(ep)) {
      ep->resetConnectionLocked(ErrConnectionAborted);
      unlockDrainNotify(ep);
      return true;
    }
  }
  ep->mu.Unlock();
  return true;
}

bool handleConnected(endpoint* ep) {
  if (!ep->mu.TryLock()) return false;
  const EndpointState st = ep->EndpointState();
  if (!connected(st)) {
    ep->mu.Unlock();
    return true;
  }
  Error err = ep->handleSegmentsLocked();
  if (err) {
    ep->resetConnectionLocked(err);
    unlockDrainNotify(ep);
    return true;
  }
  if (ep->EndpointState() == EndpointState::StateClose) {
    unlockDrainNotify(ep);
    return true;
  }
  if (ep->EndpointState() == EndpointState::StateTimeWait && ep->timeWaitTimer == nullptr) {
    ep->startTimeWait();
    if (ep->EndpointState() == EndpointState::StateClose) {  // it left a record
      unlockDrainNotify(ep);
      return true;
    }
  }
  ep->mu.Unlock();
  return true;
}

bool handleTimeWait(endpoint* ep) {
  if (!ep->mu.TryLock()) return false;
  if (ep->EndpointState() != EndpointState::StateTimeWait) {
    ep->mu.Unlock();
    return true;
  }
  auto [extend, reuse] = ep->handleTimeWaitSegments();
  if (reuse) {
    ep->transitionToStateCloseLocked();
    unlockDrainNotify(ep);
    reuse();
    return true;
  }
  if (extend && ep->timeWaitTimer != nullptr) {
    ep->timeWaitTimer->Reset(ep->getTimeWaitDuration());
  }
  ep->mu.Unlock();
  return true;
}

bool handleListen(endpoint* ep) {
  if (!ep->mu.TryLock()) return false;
  if (ep->EndpointState() == EndpointState::StateListen && ep->listenCtx != nullptr) {
    for (int i = 0; i < kMaxSegmentsPerWake; i++) {
      segmentPtr s = ep->segmentQueue.dequeue();
      if (!s) break;
      (void)ep->listenCtx->handleListenSegment(ep, s.get());
    }
  }
  ep->mu.Unlock();
  return true;
}

}  // namespace

// ---- epQueue -----------------------------------------------------------------------------

void epQueue::enqueue(endpoint* ep) {
  sync::MutexLock l(&mu_);
  sync::MutexLock p(&ep->pendingProcessingMu);
  if (ep->pendingProcessing) return;
  ep->pendingProcessing = true;
  ep->queuedSelf = ep->self();
  list_.PushBack(ep);
}

std::shared_ptr<endpoint> epQueue::dequeue() {
  sync::MutexLock l(&mu_);
  endpoint* ep = list_.Front();
  if (ep == nullptr) return nullptr;
  list_.Remove(ep);
  sync::MutexLock p(&ep->pendingProcessingMu);
  ep->pendingProcessing = false;
  return std::move(ep->queuedSelf);
}

bool epQueue::empty() {
  sync::MutexLock l(&mu_);
  return list_.Empty();
}

// ---- processor ---------------------------------------------------------------------------

processor::processor() {
  sleeper.AddWaker(&newEndpointWaker);
  sleeper.AddWaker(&closeWaker);
  sleeper.AddWaker(&pauseWaker);
}

void processor::queueEndpoint(endpoint* ep) {
  epQ.enqueue(ep);
  newEndpointWaker.Assert();
}

namespace {

// Serves the segments queued on `ep` in its state; returns whether it got the endpoint lock.
// Only a processor may wait for an endpoint's lock (`may_wait`). The thread that serves inline is
// the link's reader, or a user's thread that has just released the endpoint: the reader must never
// wait, or every frame of the guest waits with it.
bool handleEndpoint(endpoint* ep, bool may_wait) {
  switch (ep->EndpointState()) {
    case EndpointState::StateSynSent:
    case EndpointState::StateSynRecv:
    case EndpointState::StateConnecting:
      return handleConnecting(ep);
    case EndpointState::StateTimeWait:
      return handleTimeWait(ep);
    case EndpointState::StateClose:
    case EndpointState::StateError:
      // Closed endpoints hold their lock only briefly: a processor waits for it, an inline
      // caller leaves the endpoint to its processor.
      if (!may_wait) {
        if (!ep->mu.TryLock()) return false;
      } else {
        ep->mu.Lock();
      }
      if (ep->EndpointState() == EndpointState::StateClose ||
          ep->EndpointState() == EndpointState::StateError) {
        ep->mu.Unlock();
        ep->drainClosingSegmentQueue();
      } else {
        ep->mu.Unlock();
      }
      return true;
    case EndpointState::StateListen:
      return handleListen(ep);
    case EndpointState::StateEstablished:
    case EndpointState::StateFinWait1:
    case EndpointState::StateFinWait2:
    case EndpointState::StateCloseWait:
    case EndpointState::StateLastAck:
    case EndpointState::StateClosing:
      return handleConnected(ep);
    default:
      Fatal("unexpected tcp state in processor: %s",
            std::string(String(ep->EndpointState())).c_str());
  }
}

}  // namespace

void processor::handleEndpoints() {
  while (std::shared_ptr<endpoint> ep = epQ.dequeue()) {
    if (ep->segmentQueue.empty()) continue;
    bool locked;
    {
      // What the segments make ready (the relay of their data to a host socket) runs here as
      // the visit ends, and their ACK after it, instead of waking another task for it.
      stack::DeliveryBatch batch;
      locked = handleEndpoint(ep.get(), /*may_wait=*/true);
    }
    // An endpoint whose lock was held is handed back by its holder; one that was served and still
    // has segments goes to the back of the queue (this loop serves it again).
    if (locked && !ep->segmentQueue.empty() && ep->ownedByUser.load() == 0) {
      epQ.enqueue(ep.get());
    }
  }
}

void processor::start() {
  for (;;) {
    sleep::Waker* w = sleeper.Fetch(/*block=*/true);
    if (w == &closeWaker) break;
    if (w == &pauseWaker) {
      if (!epQ.empty()) {
        newEndpointWaker.Assert();
        pauseWaker.Assert();
        continue;
      }
      paused.Release();
      resumed.Acquire();
      continue;
    }
    handleEndpoints();
  }
  sleeper.Done();
}

// ---- segments served on the delivering thread ----------------------------------------------

// Endpoints left to the delivering thread's open batch, each once, handed to `Serve` on that
// thread when the batch closes (no stack lock held then), in arrival order. What serving leaves to
// the batch anew (a looped-back reply) lands in the list again and runs in the batch's next
// round.
template <void (*Serve)(endpoint*)>
class batchEndpoints final : public stack::DeferredWork {
 public:
  // False when the batch or this list is full: the caller does the work its own way.
  bool add(endpoint* ep, stack::DeliveryBatch* b) {
    for (const auto& e : eps_) {
      if (e.get() == ep) return true;
    }
    if (eps_.size() >= kMaxInlineEndpoints || !b->Defer(this)) return false;
    eps_.push_back(ep->self());
    return true;
  }

  void RunDeferred() override {
    running_.swap(eps_);
    for (const auto& ep : running_) Serve(ep.get());
    running_.clear();
  }

 private:
  std::vector<std::shared_ptr<endpoint>> eps_, running_;
};

namespace {
void serveOnDeliveringThread(endpoint* ep) { ep->proto()->segmentDispatcher().serveInline(ep); }
void sendPendingAck(endpoint* ep) { ep->sendPendingAck(); }

// The endpoints that got small segments during the batch, and those whose ACK waits for it.
thread_local batchEndpoints<serveOnDeliveringThread> t_inline;
thread_local batchEndpoints<sendPendingAck> t_acks;
}  // namespace

// Whether the bulk data that reaches one delivering thread comes from one endpoint alone. A
// single stream is served where its frames arrive: it then crosses no thread, and its data is
// still in this CPU's cache when the relay writes it on. Streams side by side go to their
// processors instead, so that the reader only reads and their relays run beside it and beside
// each other; one stream served here would hold up the frames of all the others.
class soloBulk {
 public:
  // Notes a bulk segment of `ep`: true once `ep` has brought kSoloBulkSegments of them in a row
  // before this one.
  bool note(const endpoint* ep) {
    // By the endpoint's serial, not its address: a pooled block makes the next endpoint at the
    // same address, which must not inherit the last one's run.
    const uint64_t serial = ep->processSerial();
    if (serial != last_) {
      last_ = serial;
      run_ = 0;
      return false;
    }
    if (run_ < kSoloBulkSegments) run_++;
    return run_ >= kSoloBulkSegments;
  }

 private:
  uint64_t last_ = 0;  // no endpoint has serial 0
  int run_ = 0;
};

thread_local soloBulk t_solo;

bool deferAck(endpoint* ep) {
  stack::DeliveryBatch* b = stack::DeliveryBatch::Current();
  return b != nullptr && t_acks.add(ep, b);
}

void dispatcher::serveInline(endpoint* ep) {
  bool paused;
  {
    sync::MutexLock l(&mu_);
    if (closed_) return;  // as queuePacket drops what arrives after the close
    paused = paused_;
    if (!paused) inlineServing_++;
  }
  // A paused dispatcher serves nothing here; the processor takes the endpoint up on resume.
  if (paused) {
    selectProcessor(ep->info.ID)->queueEndpoint(ep);
    return;
  }
  bool locked = true;
  if (!ep->segmentQueue.empty()) locked = handleEndpoint(ep, /*may_wait=*/false);
  // A holder that is not a user may be done with the endpoint before it saw these segments:
  // its processor then serves them, as it would have without this thread.
  if (!locked || (!ep->segmentQueue.empty() && ep->ownedByUser.load() == 0)) {
    selectProcessor(ep->info.ID)->queueEndpoint(ep);
  }
  sync::MutexLock l(&mu_);
  inlineServing_--;
}

// ---- dispatcher --------------------------------------------------------------------------

dispatcher::~dispatcher() {
  close();
  wait();
}

void dispatcher::init(uint32_t seed, int n) {
  close();
  wait();
  sync::MutexLock l(&mu_);
  closed_ = false;
  processors_.clear();
  seed_ = seed;
  for (int i = 0; i < n; i++) processors_.push_back(std::make_unique<processor>());
  for (auto& p : processors_) {
    processor* raw = p.get();
    p->thread = base::StartTask("pelliton tcp processor", "pkg/tcpip/transport/tcp",
                                [raw] { raw->start(); });
  }
}

void dispatcher::close() {
  {
    sync::MutexLock l(&mu_);
    closed_ = true;
  }
  for (auto& p : processors_) p->closeWaker.Assert();
}

void dispatcher::wait() {
  for (auto& p : processors_) {
    if (p->thread.joinable()) p->thread.Join();
  }
}

void dispatcher::pause() {
  {
    sync::MutexLock l(&mu_);
    paused_ = true;
  }
  for (auto& p : processors_) {
    p->pauseWaker.Assert();
    p->paused.Acquire();
  }
  // A delivering thread that was serving an endpoint when the pause began finishes first.
  for (;;) {
    {
      sync::MutexLock l(&mu_);
      if (inlineServing_ == 0) return;
    }
    std::this_thread::yield();
  }
}

void dispatcher::resume() {
  {
    sync::MutexLock l(&mu_);
    if (!paused_) return;
    paused_ = false;
  }
  for (auto& p : processors_) p->resumed.Release();
}

processor* dispatcher::selectProcessor(const stack::TransportEndpointID& id) {
  jenkinsHash h(seed_);
  h.WriteU16LE(id.LocalPort);
  h.WriteU16LE(id.RemotePort);
  h.Write(id.LocalAddress.AsSlice());
  h.Write(id.RemoteAddress.AsSlice());
  return processors_[h.Sum32() % processors_.size()].get();
}

void dispatcher::queuePacket(const std::shared_ptr<endpoint>& ep,
                             const stack::TransportEndpointID& id, Clock* clock,
                             stack::PacketBuffer* pkt) {
  bool paused;
  {
    sync::MutexLock l(&mu_);
    if (closed_) return;
    paused = paused_;
  }
  auto seg = newIncomingSegment(id, clock, pkt);
  if (!seg) return;
  if (!(*seg)->csumValid) return;
  const bool bulk = (*seg)->payloadSize() > kMaxInlinePayload;
  if (!ep->enqueueSegment(seg->get())) return;
  if (ep->ownedByUser.load() != 0) return;
  // A segment for an endpoint that no processor has queued is served on this thread once its
  // delivery returned, which saves the segment a wake-up of the processor and, for data, the
  // wake-up of whatever reads it (its reader runs here too, see deferAck). Bulk data is served
  // here only while it comes from one endpoint alone (soloBulk): a single stream then crosses no
  // thread, and several streams spread over the processors.
  if (!paused) {
    if (stack::DeliveryBatch* b = stack::DeliveryBatch::Current()) {
      bool queued;
      {
        sync::MutexLock p(&ep->pendingProcessingMu);
        queued = ep->pendingProcessing;
      }
      const bool here = !bulk || t_solo.note(ep.get());
      if (!queued && here && t_inline.add(ep.get(), b)) return;
    }
  }
  selectProcessor(id)->queueEndpoint(ep.get());
}

bool deliverAccepted(endpoint* ep) {
  std::shared_ptr<endpoint> l = ep->h->listenEP;
  {
    sync::MutexLock g(&l->acceptMu);
    l->acceptQueue.pendingEndpoints.erase(ep->self());
    if (l->acceptQueue.capacity == 0) return false;
    l->acceptQueue.endpoints.push_back(ep->self());
  }
  l->waiterQueue()->Notify(waiter::ReadableMask);
  return true;
}

}  // namespace pkg::tcpip::transport::tcp
