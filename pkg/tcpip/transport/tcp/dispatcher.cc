#include "pkg/tcpip/transport/tcp/dispatcher.h"

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/transport/tcp/accept.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/hash.h"

namespace pkg::tcpip::transport::tcp {

namespace {

constexpr int kMaxSegmentsPerWake = 100;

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

void processor::handleEndpoints() {
  while (std::shared_ptr<endpoint> ep = epQ.dequeue()) {
    if (ep->segmentQueue.empty()) continue;
    bool locked = true;
    switch (ep->EndpointState()) {
      case EndpointState::StateSynSent:
      case EndpointState::StateSynRecv:
      case EndpointState::StateConnecting:
        locked = handleConnecting(ep.get());
        break;
      case EndpointState::StateTimeWait:
        locked = handleTimeWait(ep.get());
        break;
      case EndpointState::StateClose:
      case EndpointState::StateError:
        // Closed endpoints hold their lock only briefly.
        ep->mu.Lock();
        if (ep->EndpointState() == EndpointState::StateClose ||
            ep->EndpointState() == EndpointState::StateError) {
          ep->mu.Unlock();
          ep->drainClosingSegmentQueue();
        } else {
          ep->mu.Unlock();
        }
        break;
      case EndpointState::StateListen:
        locked = handleListen(ep.get());
        break;
      case EndpointState::StateEstablished:
      case EndpointState::StateFinWait1:
      case EndpointState::StateFinWait2:
      case EndpointState::StateCloseWait:
      case EndpointState::StateLastAck:
      case EndpointState::StateClosing:
        locked = handleConnected(ep.get());
        break;
      default:
        Fatal("unexpected tcp state in processor: %s",
              std::string(String(ep->EndpointState())).c_str());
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
  {
    sync::MutexLock l(&mu_);
    if (closed_) return;
  }
  auto seg = newIncomingSegment(id, clock, pkt);
  if (!seg) return;
  if (!(*seg)->csumValid) return;
  if (!ep->enqueueSegment(seg->get())) return;
  if (ep->ownedByUser.load() == 0) selectProcessor(id)->queueEndpoint(ep.get());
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
