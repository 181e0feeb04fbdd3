// The endpoint record: creation, the user lock, state, readiness, closing and clean-up, errors
// and ICMP errors.
#include "pkg/tcpip/transport/tcp/endpoint.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/transport/tcp/accept.h"
#include "pkg/tcpip/transport/tcp/dispatcher.h"

namespace pkg::tcpip::transport::tcp {

namespace {
// HandleError compares a packet's network protocol with these two values to pick the IPv4 or the
// IPv6 receive-error option; any other value there is fatal.
constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;

// The limits of the protocol's buffer ranges, as the option block asks for them.
class TCPStackHandler : public StackHandler {
 public:
  // Both lookups refuse. The endpoint constructor hands the buffer ranges to the option block
  // through two closures that ignore their StackHandler argument, so this object holds no state
  // and one static instance serves every endpoint.
  Error Option(StackOption&) override { return ErrUnknownProtocolOption; }
  Error TransportProtocolOption(TransportProtocolNumber,
                                GettableTransportProtocolOption&) override {
    return ErrUnknownProtocolOption;
  }
};
}  // namespace

std::string_view String(EndpointState s) {
  switch (s) {
    case EndpointState::StateEstablished:
      return "ESTABLISHED";
    case EndpointState::StateSynSent:
      return "SYN-SENT";
    case EndpointState::StateSynRecv:
      return "SYN-RCVD";
    case EndpointState::StateFinWait1:
      return "FIN-WAIT1";
    case EndpointState::StateFinWait2:
      return "FIN-WAIT2";
    case EndpointState::StateTimeWait:
      return "TIME-WAIT";
    case EndpointState::StateClose:
      return "CLOSED";
    case EndpointState::StateCloseWait:
      return "CLOSE-WAIT";
    case EndpointState::StateLastAck:
      return "LAST-ACK";
    case EndpointState::StateListen:
      return "LISTEN";
    case EndpointState::StateClosing:
      return "CLOSING";
    case EndpointState::StateInitial:
      return "INITIAL";
    case EndpointState::StateBound:
      return "BOUND";
    case EndpointState::StateConnecting:
      return "CONNECTING";
    case EndpointState::StateError:
      return "ERROR";
  }
  Fatal("unreachable");
}

bool connected(EndpointState s) {
  switch (s) {
    case EndpointState::StateEstablished:
    case EndpointState::StateFinWait1:
    case EndpointState::StateFinWait2:
    case EndpointState::StateTimeWait:
    case EndpointState::StateCloseWait:
    case EndpointState::StateLastAck:
    case EndpointState::StateClosing:
      return true;
    default:
      return false;
  }
}

bool connecting(EndpointState s) {
  return s == EndpointState::StateSynSent || s == EndpointState::StateSynRecv ||
         s == EndpointState::StateConnecting;
}

// StateConnecting satisfies both this test and connecting(), so the predicates overlap and must
// not be used as a partition of the states.
bool internalState(EndpointState s) {
  return s == EndpointState::StateInitial || s == EndpointState::StateBound ||
         s == EndpointState::StateConnecting || s == EndpointState::StateError;
}

bool handshakeDone(EndpointState s) { return connected(s) && s != EndpointState::StateTimeWait; }

// ---- tcpTimer ----------------------------------------------------------------------------

void tcpTimer::init(Clock* clock, Maker make, endpoint* ep) {
  clock_ = clock;
  make_ = make;
  ep_ = ep;
  state_ = kDisabled;
}

void tcpTimer::enable(Duration d) {
  // A timer that was never initialised, or that cleanup has reset, has no clock, so arming it does
  // nothing and creates no clock timer.
  if (clock_ == nullptr) return;
  // target_ is the deadline the owner wants, clockTarget_ the moment the clock timer will fire.
  // Example: enable(200 ms) at 0 sets both to 200. enable(300 ms) at 50 moves target_ to 350 and
  // leaves the firing at 200, which then re-arms for the remaining 150. enable(100 ms) at 50 asks
  // for 150, earlier than 200, so the clock timer is reset.
  target_ = clock_->NowMonotonic().Add(d);
  if (timer_ == nullptr) {
    clockTarget_ = target_;
    timer_ = clock_->AfterFunc(d, make_(ep_));
  } else if (state_ == kDisabled || target_.Before(clockTarget_)) {
    // A later deadline leaves the clock timer alone: it fires early and re-arms itself.
    clockTarget_ = target_;
    timer_->Reset(d);
  }
  // An orphaned timer becomes enabled again here and, unless the new deadline is earlier, reuses
  // the firing that is still pending.
  state_ = kEnabled;
}

void tcpTimer::disable() {
  // The clock timer keeps running. Orphaned, unlike disabled, records that a firing is still to
  // come: a later enable can reuse it, and otherwise checkExpiration swallows it.
  if (state_ != kDisabled) state_ = kOrphaned;
}

bool tcpTimer::checkExpiration() {
  if (state_ == kOrphaned) {
    // The orphan's firing is now spent. Disabled tells the next enable that nothing is pending, so
    // that it must reset the clock timer.
    state_ = kDisabled;
    return false;
  }
  if (state_ != kEnabled) return false;
  const MonotonicTime now = clock_->NowMonotonic();
  // A firing exactly at the deadline counts as due.
  if (!now.Before(target_)) {
    state_ = kDisabled;
    return true;
  }
  clockTarget_ = target_;
  timer_->Reset(target_.Sub(now));
  return false;
}

// After this the timer needs init again before it can be armed. A firing already under way that
// gets the owner's lock later finds kDisabled, and checkExpiration returns false before it touches
// the cleared clock.
void tcpTimer::cleanup() {
  if (timer_) timer_->Stop();
  timer_.reset();
  make_ = nullptr;
  ep_ = nullptr;
  clock_ = nullptr;
  state_ = kDisabled;
  target_ = MonotonicTime();
  clockTarget_ = MonotonicTime();
}

// ---- creation ----------------------------------------------------------------------------

namespace {
uint64_t nextProcessSerial() {
  // Serials start at 1. Relaxed ordering is enough because callers need distinct numbers only and
  // no other data is published through the counter.
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

// ownedQueue_ is declared before waiterQueue_ and so is built first, which lets waiterQueue_ point
// into it. A queue passed in is kept as a raw pointer and must outlive the endpoint.
endpoint::endpoint(stack::Stack* s, protocol* p, NetworkProtocolNumber net, waiter::Queue* wq)
    : stack_(s),
      protocol_(p),
      ownedQueue_(wq == nullptr ? std::make_unique<waiter::Queue>() : nullptr),
      waiterQueue_(wq != nullptr ? wq : ownedQueue_.get()),
      uniqueID_(s->UniqueID()),
      processSerial_(nextProcessSerial()) {
  txHash = p->randomUint32();
  info.NetProto = net;
  info.TransProto = ProtocolNumber;
  static TCPStackHandler stackHandler;
  protocol* pr = p;
  // The two closures read the protocol's ranges each time they are asked, whereas the defaults set
  // further down are read once, at creation.
  ops.InitHandler(
      this, &stackHandler,
      [pr](StackHandler*) {
        auto r = pr->options().sendBufferSize();
        SendBufferSizeOption o;
        o.min = r.min;
        o.default_size = r.default_size;
        o.max = r.max;
        return o;
      },
      [pr](StackHandler*) {
        auto r = pr->options().recvBufferSize();
        ReceiveBufferSizeOption o;
        o.min = r.min;
        o.default_size = r.default_size;
        o.max = r.max;
        return o;
      });
  ops.SetMulticastLoop(true);
  ops.SetQuickAck(true);
  const protocolOptions& po = p->options();
  ops.SetSendBufferSize(po.sendBufferSize().default_size, false);
  ops.SetReceiveBufferSize(po.recvBufferSize().default_size, false);
  cc = po.congestionControl();
  if (po.delayEnabled()) ops.SetDelayOption(true);
  tcpLingerTimeout = po.lingerTimeout();
  maxSynRetries = po.synRetries();
  probe = s->GetTCPProbe();
  // Through this link the inbox can ask receiveBufferSizeForQueue, which answers with the
  // endpoint's current receive buffer size.
  segmentQueue.setOwner(this);
}

void endpoint::init() {
  keepalive.timer.init(
      clock(),
      [](endpoint* self) -> std::function<void()> {
        // The timer holds the endpoint weakly, so a pending firing does not keep it alive. Once
        // locked, ep holds it for the whole call, which is why the inner routine can use a raw
        // pointer.
        std::weak_ptr<endpoint> weak = self->weak_from_this();
        return [weak] {
          auto ep = weak.lock();
          if (!ep) return;
          ep->maybeFailTimerHandler([raw = ep.get()] { return raw->keepaliveTimerExpired(); })();
        };
      },
      this);
}

endpoint::~endpoint() {
  keepalive.timer.cleanup();
  sync::MutexLock l(&rcvQueueMu);
  // The list does not own its segments, so the reference held for each one is dropped by hand.
  // Removal comes first because DecRef may free the segment together with its list links.
  while (segment* s = rcvQueue.Front()) {
    rcvQueue.Remove(s);
    s->DecRef();
  }
}

// ---- the user lock -----------------------------------------------------------------------

void endpoint::LockUser() {
  // Tries the lock without yielding, for the case where a processor holds it briefly. ownedByUser
  // is set only after mu is taken, so reading 0 means a processor, a timer, or a user who has not
  // yet marked it.
  for (int i = 0; i < 5; i++) {
    if (mu.TryLock()) {
      ownedByUser.store(1);
      return;
    }
    // A user may hold the endpoint for long, so further attempts would waste time: block at once.
    if (ownedByUser.load() == 1) {
      mu.Lock();
      ownedByUser.store(1);
      return;
    }
  }
  // The holder still does not look like a user: give up the time slice between up to five more
  // tries, then block.
  for (int i = 0; i < 5; i++) {
    if (mu.TryLock()) {
      ownedByUser.store(1);
      return;
    }
    if (ownedByUser.load() == 1) break;
    std::this_thread::yield();
  }
  mu.Lock();
  ownedByUser.store(1);
}

void endpoint::UnlockUser() { releaseUser(/*serve_small=*/false); }

void endpoint::unlockUserAndServe() { releaseUser(/*serve_small=*/true); }

void endpoint::releaseUser(bool serve_small) {
  // The inbox must be checked before letting go: a processor that failed its TryLock has dropped
  // the endpoint and does not return by itself, so this release has to hand the waiting segments
  // on.
  segmentQueue.mu.Lock();
  if (segmentQueue.emptyLocked()) {
    // The mark is cleared while mu is still held; after the release it could wipe out the mark of
    // the next user. An old value other than 1 means that mu was not taken through LockUser.
    if (ownedByUser.exchange(0) != 1) Fatal("e.UnlockUser() called without calling e.LockUser()");
    mu.Unlock();
    segmentQueue.mu.Unlock();
    return;
  }
  const bool small = serve_small && segmentQueue.onlySmallLocked();
  segmentQueue.mu.Unlock();
  if (ownedByUser.exchange(0) != 1) Fatal("e.UnlockUser() called without calling e.LockUser()");
  dispatcher& d = protocol_->segmentDispatcher();
  if (!small) {
    // info.ID is read before the release, while no other holder of mu can change it.
    processor* p = d.selectProcessor(info.ID);
    mu.Unlock();
    // Queued after the release, since a processor that came earlier would find the lock taken and
    // move on. The endpoint is used here without its lock, so the caller must hold a reference to
    // it.
    p->queueEndpoint(this);
    return;
  }
  mu.Unlock();
  // Serving takes the endpoint lock again, so mu has to be free by now.
  d.serveInline(this);
}

// Leaves ownedByUser alone, because holders that took mu directly never set it. After LockUser
// this would leave the mark at 1; use UnlockUser there.
void endpoint::unlockAndHandOver() {
  segmentQueue.mu.Lock();
  if (segmentQueue.emptyLocked()) {
    // Holding the inbox lock across the release: a segment enqueued after this finds the
    // endpoint lock free when its processor tries it.
    mu.Unlock();
    segmentQueue.mu.Unlock();
    return;
  }
  segmentQueue.mu.Unlock();
  processor* p = protocol_->segmentDispatcher().selectProcessor(info.ID);
  mu.Unlock();
  p->queueEndpoint(this);
}

// ---- readiness ---------------------------------------------------------------------------

waiter::EventMask endpoint::Readiness(waiter::EventMask mask) {
  // Runs without mu: the atomic state is read once and the queues are looked at under their own
  // short locks. The result may hold hang-up bits that the mask did not ask for.
  waiter::EventMask result = 0;
  const tcp::EndpointState st = EndpointState();
  switch (st) {
    case tcp::EndpointState::StateTimeWait:
    case tcp::EndpointState::StateClose:
    case tcp::EndpointState::StateError:
      // An ended connection reports whatever was asked, so that no waiter sleeps on it; the call
      // that follows finds out why.
      result |= mask;
      break;
    case tcp::EndpointState::StateListen:
      if ((mask & waiter::ReadableMask) != 0) {
        sync::MutexLock l(&acceptMu);
        if (!acceptQueue.endpoints.empty()) result |= waiter::ReadableMask;
      }
      break;
    case tcp::EndpointState::StateInitial:
    case tcp::EndpointState::StateBound:
      result |= waiter::EventHUp;
      break;
    default:
      break;
  }
  if (connected(st)) {
    if ((mask & waiter::WritableMask) != 0) {
      sync::MutexLock l(&sndQueueMu);
      // One free byte is enough: with a 65536-byte buffer, 65535 used is writable and 65536 is
      // not, unless the send side is closed.
      if (SndClosed || SndBufUsed < ops.GetSendBufferSize()) result |= waiter::WritableMask;
      if (SndClosed) connectionDirectionState.fetch_or(2);
    }
    if ((mask & waiter::ReadableMask) != 0) {
      sync::MutexLock l(&rcvQueueMu);
      if (RcvBufUsed > 0 || RcvClosed) result |= waiter::ReadableMask;
      if (RcvClosed) connectionDirectionState.fetch_or(1);
    }
  }
  // Bit 0 stands for a closed receive side and bit 1 for a closed send side. The value 1 is a
  // half-close by the peer's direction alone; 3, both closed, does not raise EventRdHUp.
  if (connectionDirectionState.load() == 1) result |= waiter::EventRdHUp;
  return result;
}

// ---- closing -----------------------------------------------------------------------------

void endpoint::Abort() {
  LockUser();
  if (connected(EndpointState())) {
    resetConnectionLocked(ErrAborted);
    waiterQueue_->Notify(kAllEvents);
  } else {
    closeLocked();
  }
  purgeReadQueue();
  UnlockUser();
  // Draining must not run under mu, hence after the release.
  drainClosingSegmentQueue();
}

void endpoint::Close() {
  LockUser();
  if (closed) {
    UnlockUser();
    return;
  }
  closeLocked();
  purgeReadQueue();
  // Read again because closeLocked may have finished the endpoint already, as it does for a bound
  // socket or a listener. Otherwise the connection carries on without its owner until its closing
  // exchange ends.
  const tcp::EndpointState st = EndpointState();
  if (st == tcp::EndpointState::StateClose || st == tcp::EndpointState::StateError) {
    UnlockUser();
    drainClosingSegmentQueue();
    waiterQueue_->Notify(kAllEvents);
    return;
  }
  // Small segments that came in meanwhile (the answer to the FIN just sent) are served here, as
  // after a read, rather than by a processor's wake-up.
  unlockUserAndServe();
}

void endpoint::closeLocked() {
  LingerOption linger = ops.GetLinger();
  const tcp::EndpointState st = EndpointState();
  // Linger with a zero timeout asks for an abortive close: a reset in place of the orderly
  // shutdown. States outside the list below, such as LAST-ACK or SYN-SENT, take the ordinary path.
  if (linger.enabled && linger.timeout == Duration(0)) {
    if (st == tcp::EndpointState::StateEstablished || st == tcp::EndpointState::StateSynRecv ||
        st == tcp::EndpointState::StateFinWait1 || st == tcp::EndpointState::StateFinWait2 ||
        st == tcp::EndpointState::StateCloseWait) {
      resetConnectionLocked(ErrConnectionAborted);
      return;
    }
  }
  (void)shutdownLocked(ShutdownRead | ShutdownWrite);
  // Comes after the shutdown because it acts on the state that the shutdown leaves behind.
  closeNoShutdownLocked();
}

void endpoint::closeNoShutdownLocked() {
  const tcp::EndpointState st0 = EndpointState();
  // A listener gives up its registration and port first. Clearing both flags keeps cleanupLocked,
  // which runs for it further down, from releasing them a second time.
  if (st0 == tcp::EndpointState::StateListen && isPortReserved) {
    if (isRegistered) {
      stack_->UnregisterTransportEndpoint(effectiveNetProtos, ProtocolNumber, info.ID, self(),
                                          boundPortFlags, boundBindToDevice);
      isRegistered = false;
    }
    protocol_->portManager().ReleasePort({.Networks = effectiveNetProtos,
                                          .Transport = ProtocolNumber,
                                          .Addr = info.ID.LocalAddress,
                                          .Port = info.ID.LocalPort,
                                          .Flags = boundPortFlags,
                                          .BindToDevice = boundBindToDevice,
                                          .Dest = boundDest});
    isPortReserved = false;
    boundBindToDevice = 0;
    boundPortFlags = {};
    boundDest = {};
  }
  // Set before the switch: cleanupLocked purges unread data only when the endpoint is closed, and
  // a TIME-WAIT record is left only for a closed one.
  closed = true;
  // The dangling set keeps the endpoint alive without its owner. It must be joined before
  // cleanupLocked, which takes the endpoint out again.
  AddDanglingEndpoint(self());
  switch (EndpointState()) {
    case tcp::EndpointState::StateInitial:
    case tcp::EndpointState::StateBound:
    case tcp::EndpointState::StateListen:
      setEndpointState(tcp::EndpointState::StateClose);
      [[fallthrough]];
    case tcp::EndpointState::StateClose:
    case tcp::EndpointState::StateError:
      cleanupLocked();
      waiterQueue_->Notify(waiter::ReadableMask | waiter::WritableMask | waiter::EventHUp);
      break;
    case tcp::EndpointState::StateSynSent:
    case tcp::EndpointState::StateSynRecv:
    case tcp::EndpointState::StateConnecting:
      handshakeFailed(ErrAborted);
      waiterQueue_->Notify(waiter::ReadableMask | waiter::WritableMask | waiter::EventHUp);
      break;
    case tcp::EndpointState::StateTimeWait:
      // Once TIME-WAIT began (its timer runs), the record takes over from the endpoint; the
      // caller drains and announces the end.
      if (timeWaitTimer != nullptr && leaveTimeWaitRecordLocked()) break;
      waiterQueue_->Notify(waiter::ReadableMask | waiter::WritableMask);
      break;
    case tcp::EndpointState::StateFinWait2:
      // With its owner gone the endpoint waits for the peer's FIN for a limited time only. A timer
      // that already exists is not restarted.
      if (finWait2Timer == nullptr) {
        std::weak_ptr<endpoint> weak = weak_from_this();
        finWait2Timer = clock()->AfterFunc(tcpLingerTimeout, [weak] {
          if (auto ep = weak.lock()) ep->finWait2TimerExpired();
        });
      }
      waiterQueue_->Notify(waiter::ReadableMask | waiter::WritableMask);
      break;
    default:
      // No EventHUp here: the closing exchange is still going on, and Wait, which listens for that
      // event, must not return yet.
      waiterQueue_->Notify(waiter::ReadableMask | waiter::WritableMask);
      break;
  }
}

void endpoint::closePendingAcceptableConnectionsLocked() {
  std::set<std::shared_ptr<endpoint>> pending;
  std::list<std::shared_ptr<endpoint>> done;
  {
    // Both containers are emptied under acceptMu but aborted after its release. Abort takes each
    // connection's mu, and the lock order puts that before the listener's acceptMu.
    sync::MutexLock l(&acceptMu);
    pending.swap(acceptQueue.pendingEndpoints);
    done.swap(acceptQueue.endpoints);
    acceptQueue.capacity = 0;
  }
  for (auto& e : pending) e->Abort();
  for (auto& e : done) e->Abort();
}

// May run more than once, for example on a failure and again on Close: each release is guarded by
// a flag or a null check, or is harmless to repeat. The caller holds mu and a reference of its
// own.
void endpoint::cleanupLocked() {
  if (h != nullptr) h->stopTimer();
  if (finWait2Timer) finWait2Timer->Stop();
  if (timeWaitTimer) timeWaitTimer->Stop();
  closePendingAcceptableConnectionsLocked();
  {
    sync::MutexLock l(&keepalive.mu);
    keepalive.timer.cleanup();
  }
  if (isRegistered) {
    stack_->UnregisterTransportEndpoint(effectiveNetProtos, ProtocolNumber, info.ID, self(),
                                        boundPortFlags, boundBindToDevice);
    isRegistered = false;
  }
  if (isPortReserved) {
    protocol_->portManager().ReleasePort({.Networks = effectiveNetProtos,
                                          .Transport = ProtocolNumber,
                                          .Addr = info.ID.LocalAddress,
                                          .Port = info.ID.LocalPort,
                                          .Flags = boundPortFlags,
                                          .BindToDevice = boundBindToDevice,
                                          .Dest = boundDest});
    isPortReserved = false;
  }
  // Cleared only now, since unregistering and releasing the port both need the values they were
  // made with.
  boundBindToDevice = 0;
  boundPortFlags = {};
  boundDest = {};
  if (snd != nullptr) snd->cleanupTimers();
  route.reset();
  purgeWriteQueue();
  // After a failure unread data stays for the reader. The later Close runs this clean-up again
  // with closed set, and the data goes then.
  if (closed) purgeReadQueue();
  DeleteDanglingEndpoint(this);
}

void endpoint::purgeReadQueue() {
  sync::MutexLock l(&rcvQueueMu);
  while (segment* s = rcvQueue.Front()) {
    rcvQueue.Remove(s);
    s->DecRef();
  }
  // Without this, Readiness would go on reporting data that no longer exists.
  RcvBufUsed = 0;
}

void endpoint::purgeWriteQueue() {
  if (snd == nullptr) return;
  sync::MutexLock l(&sndQueueMu);
  // writeNext points into the list, so it is cleared before the segments are released.
  snd->writeNext = nullptr;
  while (segment* s = snd->writeList.Front()) {
    snd->writeList.Remove(s);
    s->DecRef();
  }
  SndBufUsed = 0;
  SndClosed = true;
}

// ---- errors ------------------------------------------------------------------------------

Error endpoint::LastError() {
  LockUser();
  // Each call consumes one error, the hard one first. When a failure has set both, the first call
  // returns hardError, the second lastError and the third none.
  Error err = hardError;
  if (err) {
    hardError = kNoError;
  } else {
    err = lastErrorLocked();
  }
  UnlockUser();
  return err;
}

Error endpoint::lastErrorLocked() {
  sync::MutexLock l(&lastErrorMu);
  Error e = lastError;
  lastError = kNoError;
  return e;
}

// Takes the user lock, so it must not be called with mu held.
void endpoint::UpdateLastError(Error err) {
  LockUser();
  {
    sync::MutexLock l(&lastErrorMu);
    lastError = err;
  }
  UnlockUser();
}

void endpoint::HandlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
  // Segments arrive through the protocol's queue; a demultiplexer that calls this directly still
  // reaches the dispatcher.
  protocol_->QueuePacket(self(), id, pkt);
}

namespace {

// The sequence number of the quoted TCP header that an ICMP error carries (its data starts at
// the quoted transport header), if the quote is long enough.
std::optional<seqnum::Value> quotedSequence(stack::PacketBuffer* pkt) {
  // Ports fill bytes 0 to 3 of a TCP header and the sequence number bytes 4 to 7, highest byte
  // first: 00 00 01 02 gives 258.
  auto [b, ok] = pkt->Data().PullUp(8);
  if (!ok) return std::nullopt;
  return seqnum::Value((uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) |
                       b[7]);
}

}  // namespace

bool endpoint::quotesOutstandingSequenceLocked(seqnum::Value seq) {
  // RFC 5927 section 4.1: an ICMP error acts on a connection only when it quotes a segment that
  // is still unacknowledged, so that a peer that cannot see the connection cannot end it.
  if (snd != nullptr) return seq.InRange(snd->SndUna, snd->SndNxt);
  // During the handshake the SYN is what awaits an acknowledgement, and it carries iss, so nothing
  // but an exact match counts.
  if (h != nullptr) return seq == h->iss;
  return false;
}

void endpoint::HandleError(const stack::TransportError& err, stack::PacketBuffer* pkt) {
  Error e;
  const std::optional<seqnum::Value> quoted = quotedSequence(pkt);
  switch (err.Kind()) {
    case stack::TransportErrorKind::PacketTooBigErrorKind: {
      if (!quoted) return;
      // Runs on the link's receive task: never wait for the endpoint lock here.
      std::weak_ptr<endpoint> weak = weak_from_this();
      // Clamped so that the conversion cannot turn negative and pass as a tiny MTU: 0xffffffff
      // becomes 2147483647, which is not below the initial SndMTU and changes nothing.
      const int mtu = static_cast<int>(std::min<uint32_t>(err.Info(), 0x7fffffff));
      const seqnum::Value seq = *quoted;
      clock()->AfterFunc(Duration(0), [weak, mtu, seq] {
        auto ep = weak.lock();
        if (!ep) return;
        ep->mu.Lock();
        // Checked under the lock when the task runs, because the quoted segment may have been
        // acknowledged in the meantime.
        if (ep->quotesOutstandingSequenceLocked(seq)) {
          bool changed = false;
          {
            sync::MutexLock l(&ep->sndQueueMu);
            // The path MTU only goes down here; an equal or larger value is ignored.
            if (mtu < ep->SndMTU) {
              ep->SndMTU = mtu;
              changed = true;
            }
          }
          if (changed && ep->snd != nullptr) ep->snd->updateMaxPayloadSize(mtu, 1);
        }
        ep->unlockAndHandOver();
      });
      return;
    }
    case stack::TransportErrorKind::HostUnreachableErrorKind:
      e = ErrHostUnreachable;
      break;
    case stack::TransportErrorKind::PortUnreachableErrorKind:
      e = ErrConnectionRefused;
      break;
    case stack::TransportErrorKind::NetworkUnreachableErrorKind:
      e = ErrNetworkUnreachable;
      break;
    case stack::TransportErrorKind::ProtocolUnreachableErrorKind:
      e = ErrUnknownProtocolOption;
      break;
    case stack::TransportErrorKind::SourceRouteFailedErrorKind:
      e = ErrNotSupported;
      break;
    case stack::TransportErrorKind::SourceHostIsolatedErrorKind:
      e = ErrNoNet;
      break;
    case stack::TransportErrorKind::HostUnknownErrorKind:
      e = ErrHostDown;
      break;
    default:
      return;
  }
  {
    sync::MutexLock l(&lastErrorMu);
    lastError = e;
  }
  const NetworkProtocolNumber np = pkt->NetworkProtocolNumber;
  bool recvErr;
  if (np == kIPv4) {
    recvErr = ops.GetIPv4RecvError();
  } else if (np == kIPv6) {
    recvErr = ops.GetIPv6RecvError();
  } else {
    Fatal("unhandled network protocol number = %d", static_cast<int>(np));
  }
  if (recvErr) {
    auto se = std::make_shared<SockError>();
    se->err = e;
    se->cause = {err.Code(), err.Info(), err.Origin(), err.Type()};
    se->payload = OwnedView(pkt->Data().AsRange().ToView());
    se->dst = {pkt->NICID, info.ID.RemoteAddress, info.ID.RemotePort, {}};
    se->offender = {pkt->NICID, info.ID.LocalAddress, info.ID.LocalPort, {}};
    se->net_proto = np;
    ops.QueueErr(std::move(se));
  }
  // An established connection stops here with the soft error recorded. So does an attempt whose
  // quote was too short to check.
  if (!connecting(EndpointState()) || !quoted) return;
  // Ending a connection attempt takes the endpoint lock, which the link's receive task must not
  // wait for: a clock task does it.
  std::weak_ptr<endpoint> weak = weak_from_this();
  const seqnum::Value seq = *quoted;
  clock()->AfterFunc(Duration(0), [weak, e, seq] {
    auto ep = weak.lock();
    if (!ep) return;
    ep->mu.Lock();
    // Both conditions are tested again, since the handshake may have completed or failed before
    // this task got the lock.
    if (!connecting(ep->EndpointState()) || !ep->quotesOutstandingSequenceLocked(seq)) {
      ep->unlockAndHandOver();
      return;
    }
    // A passive handshake also sits in its listener's pending set, which would otherwise keep the
    // failed endpoint.
    if (ep->h != nullptr && ep->h->listenEP != nullptr) {
      sync::MutexLock g(&ep->h->listenEP->acceptMu);
      ep->h->listenEP->acceptQueue.pendingEndpoints.erase(ep);
    }
    ep->cleanupLocked();
    ep->hardError = e;
    ep->setEndpointState(tcp::EndpointState::StateError);
    // A plain release is enough, because the drain that follows deals with whatever is still in
    // the inbox.
    ep->mu.Unlock();
    ep->drainClosingSegmentQueue();
    ep->waiterQueue()->Notify(kAllEvents);
  });
}

void endpoint::Wait() {
  waiter::ChannelEntry ce(waiter::EventHUp);
  // Registered before the state is read: an end that falls between the two is then still notified,
  // not missed.
  waiterQueue_->EventRegister(&ce.entry);
  const tcp::EndpointState st = EndpointState();
  if (st != tcp::EndpointState::StateClose && st != tcp::EndpointState::StateError) {
    ce.notifier.Wait();
  }
  waiterQueue_->EventUnregister(&ce.entry);
}

// The returned function holds a raw this, so whoever runs it must keep the endpoint alive. The
// routine runs under mu, and an error from it ends the connection.
std::function<void()> endpoint::maybeFailTimerHandler(std::function<Error()> routine) {
  return [this, routine] {
    mu.Lock();
    Error err = routine();
    if (err) {
      {
        sync::MutexLock l(&lastErrorMu);
        // An earlier soft error explains a timeout better. With ErrHostUnreachable recorded before
        // ErrTimeout, LastError returns host unreachable first and the timeout on the next call.
        if (err == ErrTimeout && lastError) {
          hardError = lastError;
        } else {
          hardError = err;
        }
        lastError = err;
      }
      cleanupLocked();
      setEndpointState(tcp::EndpointState::StateError);
      mu.Unlock();
      drainClosingSegmentQueue();
      waiterQueue_->Notify(kAllEvents);
      return;
    }
    unlockAndHandOver();
  };
}

}  // namespace pkg::tcpip::transport::tcp
