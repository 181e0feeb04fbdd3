#include "pkg/tcpip/transport/tcp/forwarder.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/task.h"
#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/transport/tcp/accept.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/protocol.h"

namespace pkg::tcpip::transport::tcp {

// What the forwarder, its handler function and its requests share.
class forwarderCore : public std::enable_shared_from_this<forwarderCore> {
 public:
  forwarderCore(stack::Stack* s, protocol* p, int rcvWnd, int maxInFlight,
                Forwarder::Handler handler, bool inlineHandler)
      : stack(s),
        maxInFlight(maxInFlight),
        inlineHandler(inlineHandler),
        handler(std::move(handler)),
        listen(s, p, nullptr, static_cast<seqnum::Size>(rcvWnd), /*v6Only=*/true, 0) {}

  void start(int workers) {
    for (int i = 0; i < workers; i++) {
      threads_.push_back(base::StartTask("pelliton tcp forwarder " + std::to_string(i),
                                         "pkg/tcpip/transport/tcp", [this] { work(); }));
    }
  }

  // Queues a job for a pool task; false once the pool has stopped.
  // Takes `job` only when it returns true.
  bool post(std::function<void()>& job) {
    {
      base::MutexLock l(&qmu_);
      if (stopped_) return false;
      jobs_.push_back(std::move(job));
    }
    qcv_.Signal();
    return true;
  }

  // Runs `job` on a pool task, or on a task of the stack's clock once the pool has stopped (the
  // completion of a handshake that outlived the forwarder).
  void dispatch(std::function<void()> job) {
    if (post(job)) return;
    stack->GetClock()->AfterFunc(Duration(0), std::move(job));
  }

  // Lets the pool finish what is queued and joins its tasks; half-open requests end aborted.
  void stop() {
    std::vector<std::shared_ptr<awaitingAck>> left;
    {
      sync::MutexLock l(&mu);
      awaitStopped_ = true;
      for (auto& [id, a] : awaiting_) left.push_back(std::move(a));
      awaiting_.clear();
      if (sweepTimer_) sweepTimer_->Stop();
      sweepTimer_.reset();
    }
    for (auto& a : left) finish(std::move(a), std::unexpected(ErrConnectionAborted));
    {
      base::MutexLock l(&qmu_);
      stopped_ = true;
    }
    qcv_.SignalAll();
    for (auto& t : threads_) t.Join();
    threads_.clear();
  }

  bool handlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt);

  // Runs `job` through `run` when one is given and takes it, else as `dispatch`.
  void dispatchVia(const ForwarderRequest::Executor& run, std::function<void()> job) {
    if (run && run(job)) return;
    if (job) dispatch(std::move(job));
  }

  // Runs the handler, as a pool task runs a job.
  void runHandler(ForwarderRequestPtr req) {
    try {
      handler(std::move(req));
    } catch (const std::exception& e) {
      // The request the handler held has completed itself while unwinding.
      std::fprintf(stderr, "tcp forwarder: handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tcp forwarder: handler failed\n");
    }
  }

  stack::Stack* const stack;
  const int maxInFlight;
  const bool inlineHandler;
  const Forwarder::Handler handler;
  listenContext listen;

  sync::Mutex mu;
  std::unordered_set<stack::TransportEndpointID, stack::TransportEndpointIDHash> inFlight
      TAMS_GUARDED_BY(mu);

  // A half-open request waiting for the peer's ACK (CreateEndpointOnAck).
  struct awaitingAck {
    ForwarderRequestPtr req;
    halfOpen h;
    waiter::Queue* wq = nullptr;
    std::function<void(ForwarderRequest::EndpointResult)> done;
    ForwarderRequest::Executor run;
    // The record is in the core's table; these change while the core's `mu` is held.
    MonotonicTime next;                     // when the SYN-ACK goes again
    Duration wait{0};                       // the wait before that
    std::atomic<bool> establishing{false};  // its endpoint is being made
  };
  // Takes `a` in (its SYN-ACK already sent); false once the forwarder has stopped.
  bool await(const stack::TransportEndpointID& id, std::shared_ptr<awaitingAck> a);
  // True when `s` was a segment of a half-open request (taken).
  bool handleAwaiting(const stack::TransportEndpointID& id, segment* s);
  // Runs a record's `done` with `r`, through its executor.
  void finish(std::shared_ptr<awaitingAck> a, ForwarderRequest::EndpointResult r);
  // The timer's round: SYN-ACKs due again, records that waited too long.
  void sweep();

 private:
  // The next job, or nothing once the pool has stopped and its queue is empty.
  std::function<void()> next() {
    base::MutexLock l(&qmu_);
    while (!stopped_ && jobs_.empty()) qcv_.Wait(&qmu_);
    if (jobs_.empty()) return nullptr;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  void work() {
    for (;;) {
      std::function<void()> job = next();
      if (!job) return;
      job();
      job = nullptr;  // drops the request outside the queue lock
    }
  }

  std::unordered_map<stack::TransportEndpointID, std::shared_ptr<awaitingAck>,
                     stack::TransportEndpointIDHash>
      awaiting_ TAMS_GUARDED_BY(mu);
  std::shared_ptr<Timer> sweepTimer_ TAMS_GUARDED_BY(mu);
  bool sweepArmed_ TAMS_GUARDED_BY(mu) = false;
  bool awaitStopped_ TAMS_GUARDED_BY(mu) = false;

  base::Mutex qmu_;
  base::CondVar qcv_;
  std::deque<std::function<void()>> jobs_ TAMS_GUARDED_BY(qmu_);
  bool stopped_ TAMS_GUARDED_BY(qmu_) = false;
  std::vector<base::Task> threads_;
};

bool forwarderCore::handlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
  auto seg = newIncomingSegment(id, stack->GetClock(), pkt);
  if (!seg) return false;
  segment* s = seg->get();
  if (!s->csumValid) return false;
  if (handleAwaiting(id, s)) return true;
  if (!s->flagIsSet(header::TCPFlagSyn) || s->flagIsSet(header::TCPFlagAck)) return false;
  // A SYN that also carries RST or FIN is no connection request: a listener drops it (RFC 9293
  // section 3.10.7.2 for RST; the Linux kernel discards SYN+FIN in LISTEN). Taken, so that the
  // protocol does not answer it with a reset either.
  if (s->flags & (header::TCPFlagRst | header::TCPFlagFin)) return true;
  header::TCPSynOptions opts = header::ParseSynOptions(s->options, false);
  // A request keeps a clone of its SYN; only a SYN that may become one is cloned.
  PacketRef clone = PacketRef::Adopt(pkt->Clone());
  // Declared before the lock: a request is handled, or dropped, after `mu` is released, because
  // completing it takes `mu`.
  ForwarderRequestPtr req;
  std::function<void()> job;
  {
    sync::MutexLock l(&mu);
    // A retransmitted SYN while the first is being handled, or the limit reached: absorbed; the
    // peer retransmits.
    if (static_cast<int>(inFlight.size()) >= maxInFlight) return true;
    if (!inFlight.insert(id).second) return true;
    req.reset(new ForwarderRequest(shared_from_this(), std::move(*seg), opts, std::move(clone)));
    if (!inlineHandler) {
      job = [this, req = std::move(req)]() mutable { runHandler(std::move(req)); };
      return post(job);
    }
  }
  runHandler(std::move(req));
  return true;
}

namespace {
constexpr Duration kHalfOpenFirstWait = std::chrono::seconds(1);
// As the handshake of an endpoint: the SYN-ACK is sent again while the doubled wait stays within
// this, so the last one goes 63 s after the first and the request ends at 127 s.
constexpr Duration kHalfOpenMaxWait = std::chrono::seconds(120);
constexpr Duration kSweepPeriod = std::chrono::seconds(1);
}  // namespace

bool forwarderCore::await(const stack::TransportEndpointID& id, std::shared_ptr<awaitingAck> a) {
  sync::MutexLock l(&mu);
  if (awaitStopped_) return false;
  awaiting_[id] = std::move(a);
  if (!sweepArmed_) {
    sweepArmed_ = true;
    if (sweepTimer_) {
      sweepTimer_->Reset(kSweepPeriod);
    } else {
      std::weak_ptr<forwarderCore> weak = weak_from_this();
      sweepTimer_ = stack->GetClock()->AfterFunc(kSweepPeriod, [weak] {
        if (auto c = weak.lock()) c->sweep();
      });
    }
  }
  return true;
}

bool forwarderCore::handleAwaiting(const stack::TransportEndpointID& id, segment* s) {
  std::shared_ptr<awaitingAck> claimed;
  halfOpen again;
  bool resend = false, reset = false, establish = false;
  {
    sync::MutexLock l(&mu);
    auto it = awaiting_.find(id);
    if (it == awaiting_.end()) return false;
    awaitingAck* a = it->second.get();
    // Its endpoint is being registered by another task: dropped, the peer sends it again.
    if (a->establishing.load()) return true;
    const seqnum::Value rcvNxt = a->h.irs.Add(1);
    if (s->flagIsSet(header::TCPFlagRst)) {
      // RFC 9293 section 3.10.7.4: a reset in the window ends the half-open connection.
      if (s->sequenceNumber.InWindow(rcvNxt, a->h.rcvWnd)) {
        claimed = std::move(it->second);
        awaiting_.erase(it);
      }
    } else if (s->flagIsSet(header::TCPFlagSyn) && !s->flagIsSet(header::TCPFlagAck)) {
      // The SYN again: our SYN-ACK was lost.
      if (s->sequenceNumber == a->h.irs) {
        again = a->h;
        resend = true;
      }
    } else if (s->flagIsSet(header::TCPFlagAck)) {
      if (s->ackNumber != a->h.iss.Add(1)) {
        reset = true;  // acknowledges nothing we sent (RFC 9293 section 3.10.7.3)
      } else if (!s->flagIsSet(header::TCPFlagSyn) &&
                 s->sequenceNumber.InWindow(rcvNxt, a->h.rcvWnd) &&
                 !(a->h.peer.TS && !s->parsedOptions.TS)) {
        // Left in the table until the endpoint is registered, so that a segment of the same
        // connection that another task delivers meanwhile is not answered with a reset.
        a->establishing.store(true);
        claimed = it->second;
        establish = true;
      }
    }
  }
  if (resend) (void)listen.sendHalfOpenSynAck(id, again);
  if (reset) (void)replyWithReset(stack, s, 0, 0, -1);
  if (claimed == nullptr) return true;
  if (!establish) {
    finish(std::move(claimed), std::unexpected(ErrConnectionRefused));
    return true;
  }
  auto made = listen.establishHalfOpen(s, claimed->h, claimed->wq);
  {
    sync::MutexLock l(&mu);
    auto it = awaiting_.find(id);
    // (Gone when the forwarder stopped meanwhile: the record was finished there.)
    if (it == awaiting_.end() || it->second != claimed) {
      if (made) (*made)->Abort();
      return true;
    }
    awaiting_.erase(it);
  }
  if (made) {
    finish(std::move(claimed), std::move(*made));
  } else {
    finish(std::move(claimed), std::unexpected(made.error()));
  }
  return true;
}

void forwarderCore::finish(std::shared_ptr<awaitingAck> a, ForwarderRequest::EndpointResult r) {
  ForwarderRequest::Executor run = a->run;
  dispatchVia(run, [a = std::move(a), r = std::move(r)]() mutable {
    auto done = std::move(a->done);
    ForwarderRequestPtr keep = std::move(a->req);
    a.reset();
    if (done) done(std::move(r));
  });
}

void forwarderCore::sweep() {
  std::vector<std::pair<stack::TransportEndpointID, halfOpen>> resend;
  std::vector<std::shared_ptr<awaitingAck>> expired;
  {
    sync::MutexLock l(&mu);
    const MonotonicTime now = stack->GetClock()->NowMonotonic();
    for (auto it = awaiting_.begin(); it != awaiting_.end();) {
      awaitingAck* a = it->second.get();
      if (a->establishing.load() || now.Before(a->next)) {
        ++it;
        continue;
      }
      a->wait = a->wait * 2;
      if (a->wait > kHalfOpenMaxWait) {
        expired.push_back(std::move(it->second));
        it = awaiting_.erase(it);
        continue;
      }
      a->next = now.Add(a->wait);
      resend.emplace_back(it->first, a->h);
      ++it;
    }
    if (awaiting_.empty() || awaitStopped_) {
      sweepArmed_ = false;
    } else if (sweepTimer_) {
      sweepTimer_->Reset(kSweepPeriod);
    }
  }
  for (auto& [id, h] : resend) (void)listen.sendHalfOpenSynAck(id, h);
  for (auto& a : expired) finish(std::move(a), std::unexpected(ErrTimeout));
}

Forwarder::~Forwarder() { core_->stop(); }

bool Forwarder::HandlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
  return core_->handlePacket(id, pkt);
}

stack::TransportHandler Forwarder::HandlerFunc() {
  return [core = core_](const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
    return core->handlePacket(id, pkt);
  };
}

size_t Forwarder::InFlight() const {
  sync::MutexLock l(&core_->mu);
  return core_->inFlight.size();
}

std::unique_ptr<Forwarder> NewForwarder(stack::Stack* s, int rcvWnd, int maxInFlight,
                                        Forwarder::Handler handler, int workers) {
  auto* p = dynamic_cast<protocol*>(s->TransportProtocolInstance(ProtocolNumber).get());
  if (p == nullptr) Fatal("TCP forwarder: the stack has no TCP protocol");
  if (rcvWnd == 0) rcvWnd = kForwarderDefaultRcvWnd;
  const bool inlineHandler = workers == kForwarderInlineHandler;
  if (workers <= 0) workers = kForwarderDefaultWorkers;
  auto core =
      std::make_shared<forwarderCore>(s, p, rcvWnd, maxInFlight, std::move(handler), inlineHandler);
  core->start(workers);
  return std::unique_ptr<Forwarder>(new Forwarder(std::move(core)));
}

ForwarderRequest::ForwarderRequest(std::shared_ptr<forwarderCore> core, segmentPtr seg,
                                   const header::TCPSynOptions& opts, PacketRef pkt)
    : forwarder_(std::move(core)),
      segment_(std::move(seg)),
      synOptions_(opts),
      id_(segment_->id),
      pkt_(std::move(pkt)) {}

ForwarderRequest::~ForwarderRequest() {
  sync::MutexLock l(&mu_);
  if (forwarder_ != nullptr) completeLocked(false);
}

void ForwarderRequest::Complete(bool sendReset) {
  sync::MutexLock l(&mu_);
  if (forwarder_ == nullptr) Fatal("Completing already completed forwarder request");
  completeLocked(sendReset);
}

void ForwarderRequest::completeLocked(bool sendReset) {
  {
    sync::MutexLock l(&forwarder_->mu);
    forwarder_->inFlight.erase(id_);
  }
  // A half-open request's SYN is gone; its peer has had a SYN-ACK, and a reset now would not
  // match what it acknowledges.
  if (sendReset && segment_ != nullptr) {
    (void)replyWithReset(forwarder_->stack, segment_.get(), 0, 0, -1);
  }
  segment_.reset();
  forwarder_.reset();
}

ForwarderRequest::EndpointResult ForwarderRequest::CreateEndpoint(waiter::Queue* wq) {
  sync::MutexLock l(&mu_);
  if (segment_ == nullptr) return std::unexpected(ErrInvalidEndpointState);
  const header::TCPSynOptions opts = synOptions_;
  return forwarder_->listen.performHandshake(segment_.get(), opts, wq, nullptr);
}

namespace {

// One handshake under way for `CreateEndpointAsync`: registered on the endpoint's waiter queue,
// it keeps itself (and the request) alive until the outcome is known.
class asyncHandshake : public waiter::EventListener {
 public:
  using Done = std::function<void(ForwarderRequest::EndpointResult)>;
  asyncHandshake(std::shared_ptr<forwarderCore> core, ForwarderRequestPtr req, waiter::Queue* wq,
                 Done done, ForwarderRequest::Executor run)
      : core_(std::move(core)),
        req_(std::move(req)),
        wq_(wq),
        done_(std::move(done)),
        run_(std::move(run)) {
    entry_.Init(this, waiter::WritableMask);
  }

  // Runs with `mu_` of the request held; `startedEp` (guarded by it) names the endpoint.
  void start(const std::shared_ptr<asyncHandshake>& me, segment* seg,
             const header::TCPSynOptions& opts, std::weak_ptr<endpoint>* startedEp) {
    self_ = me;
    wq_->EventRegister(&entry_);
    mu_.Lock();
    // The peer's ACK to the SYN-ACK sent in there is mostly served by this task as it returns.
    auto started = core_->listen.startHandshake(seg, opts, wq_, nullptr, /*serveOnRelease=*/true);
    if (!started) {
      mu_.Unlock();
      wq_->EventUnregister(&entry_);
      auto keep = std::move(self_);
      // Not under the request's lock: `done` may call Complete.
      core_->dispatchVia(run_,
                         [keep, err = started.error()] { keep->finishWith(std::unexpected(err)); });
      return;
    }
    ep_ = std::move(*started);
    *startedEp = ep_;
    mu_.Unlock();
  }

  // On the notifying task (which may hold the endpoint's lock): hand over to a pool task.
  void NotifyEvent(waiter::EventMask) override {
    if (fired_.exchange(true)) return;
    std::shared_ptr<asyncHandshake> me = self_;
    if (me == nullptr) return;
    core_->dispatchVia(run_, [me] { me->settle(); });
  }

 private:
  void settle() {
    mu_.Lock();
    std::shared_ptr<endpoint> n = ep_;
    mu_.Unlock();
    if (n == nullptr) return;  // start failed; its own path finishes
    if (connecting(n->EndpointState())) {
      // An early or unrelated notification: wait for the next one, without missing one that came
      // while this task looked.
      fired_.store(false);
      if (connecting(n->EndpointState()) || fired_.exchange(true)) return;
    }
    wq_->EventUnregister(&entry_);
    finishWith(core_->listen.finishHandshake(std::move(n), /*serveOnRelease=*/true));
  }

  void finishWith(ForwarderRequest::EndpointResult r) {
    Done done = std::move(done_);
    ForwarderRequestPtr req = std::move(req_);
    self_.reset();
    done(std::move(r));
  }

  const std::shared_ptr<forwarderCore> core_;
  ForwarderRequestPtr req_;
  waiter::Queue* const wq_;
  Done done_;
  const ForwarderRequest::Executor run_;
  waiter::Entry entry_;
  std::atomic<bool> fired_{false};
  sync::Mutex mu_;
  std::shared_ptr<endpoint> ep_ TAMS_GUARDED_BY(mu_);
  std::shared_ptr<asyncHandshake> self_;
};

}  // namespace

void ForwarderRequest::CreateEndpointAsync(waiter::Queue* wq,
                                           std::function<void(EndpointResult)> done, Executor run) {
  mu_.Lock();
  if (segment_ == nullptr) {
    mu_.Unlock();
    done(std::unexpected(ErrInvalidEndpointState));
    return;
  }
  const header::TCPSynOptions opts = synOptions_;
  auto ah = std::make_shared<asyncHandshake>(forwarder_, shared_from_this(), wq, std::move(done),
                                             std::move(run));
  ah->start(ah, segment_.get(), opts, &handshake_);
  mu_.Unlock();
}

void ForwarderRequest::CreateEndpointOnAck(waiter::Queue* wq,
                                           std::function<void(EndpointResult)> done, Executor run) {
  mu_.Lock();
  if (segment_ == nullptr) {
    mu_.Unlock();
    done(std::unexpected(ErrInvalidEndpointState));
    return;
  }
  std::shared_ptr<forwarderCore> core = forwarder_;
  auto a = std::make_shared<forwarderCore::awaitingAck>();
  a->req = shared_from_this();
  a->h = core->listen.makeHalfOpen(segment_.get(), synOptions_);
  a->wq = wq;
  a->done = std::move(done);
  a->run = std::move(run);
  a->wait = kHalfOpenFirstWait;
  a->next = core->stack->GetClock()->NowMonotonic().Add(kHalfOpenFirstWait);
  const halfOpen h = a->h;
  // The record holds all that is needed from here on: the SYN's segment (and its packet) goes.
  segment_.reset();
  mu_.Unlock();
  // Taken in before the SYN-ACK goes, so that an ACK that comes at once finds it.
  if (!core->await(id_, a)) {
    core->finish(std::move(a), std::unexpected(ErrConnectionAborted));
    return;
  }
  (void)core->listen.sendHalfOpenSynAck(id_, h);
}

std::weak_ptr<endpoint> ForwarderRequest::HandshakeEndpoint() {
  sync::MutexLock l(&mu_);
  return handshake_;
}

}  // namespace pkg::tcpip::transport::tcp
