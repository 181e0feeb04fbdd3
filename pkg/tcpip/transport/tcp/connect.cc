// The handshake, connected-segment processing, failure and closing, the keep-alive, FIN-WAIT-2
// and TIME-WAIT timers, and segment output of an endpoint.
#include <algorithm>
#include <cstring>

#include "pkg/fatal/fatal.h"
#include "pkg/rand/rand.h"
#include "pkg/tcpip/transport/tcp/accept.h"
#include "pkg/tcpip/transport/tcp/dispatcher.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"

namespace pkg::tcpip::transport::tcp {

namespace {
constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;
// Bounds one pass over a segment queue, so that a busy connection cannot keep its lock and its
// processor without limit.
constexpr int kMaxSegmentsPerWake = 100;
constexpr Duration kInitialSynTimeout = std::chrono::seconds(1);
// Doubling from 1 s gives waits of 1, 2, 4, 8, 16, 32 and 64 s; the next, 128 s, exceeds this
// limit. An unanswered handshake therefore fails after about 127 s and six retransmissions.
constexpr Duration kMaxSynTimeout = std::chrono::seconds(120);
constexpr Duration kOutOfWindowAckInterval = std::chrono::milliseconds(500);
// The largest shift RFC 7323 allows.
constexpr int kMaxWndScale = 14;
}  // namespace

// ---- initial sequence numbers -------------------------------------------------------------

seqnum::Value generateSecureISN(const stack::TransportEndpointID& id, Clock* clock, uint32_t seed) {
  // RFC 6528: a keyed pseudo-random function of the 4-tuple plus a clock. The function is
  // SipHash keyed with the per-stack secret and a per-process secret: a 32-bit key for a
  // non-cryptographic hash could be recovered from a few observed ISNs and every later ISN
  // predicted.
  uint8_t buf[4 + 16 + 16 + 4];
  size_t n = 0;
  std::memcpy(buf + n, &seed, 4);
  n += 4;
  auto la = id.LocalAddress.AsSlice();
  std::memcpy(buf + n, la.data(), la.size());
  n += la.size();
  auto ra = id.RemoteAddress.AsSlice();
  std::memcpy(buf + n, ra.data(), ra.size());
  n += ra.size();
  buf[n++] = static_cast<uint8_t>(id.LocalPort);
  buf[n++] = static_cast<uint8_t>(id.LocalPort >> 8);
  buf[n++] = static_cast<uint8_t>(id.RemotePort);
  buf[n++] = static_cast<uint8_t>(id.RemotePort >> 8);
  const uint32_t h = static_cast<uint32_t>(rand::SipHash13(rand::ProcessHashKey(), buf, n));
  // One tick is 64 ns, so the 32-bit value wraps after about 275 s. A 4-tuple reused within that
  // time starts at a later number, because its hash stays the same and the clock part has grown.
  const uint32_t t = static_cast<uint32_t>(clock->NowMonotonic().Nanoseconds() >> 6);
  return seqnum::Value(h + t);
}

// ---- endpoint helpers of the data path ------------------------------------------------------

void endpoint::maybeEnableTimestamp(const header::TCPSynOptions& o) {
  if (!o.TS) return;
  SendTSOk = true;
  RecentTS = o.TSVal;
  recentTSTime = clock()->NowMonotonic();
}

void endpoint::maybeEnableSACKPermitted(const header::TCPSynOptions& o) {
  if (o.SACKPermitted && protocol_->options().sackEnabled()) {
    SACKPermitted = true;
    tcpRecovery = protocol_->options().recovery();
  }
}

void endpoint::updateRecentTimestamp(uint32_t tsVal, seqnum::Value maxSentAck,
                                     seqnum::Value segSeq) {
  // A segment that starts beyond the last acknowledgement sent lies past a hole and must not
  // advance the echo value. The second comparison, modulo 2^32, keeps a delayed duplicate from
  // moving it back.
  if (SendTSOk && segSeq.LessThanEq(maxSentAck) &&
      seqnum::Value(RecentTS).LessThanEq(seqnum::Value(tsVal))) {
    RecentTS = tsVal;
    recentTSTime = clock()->NowMonotonic();
  }
}

bool endpoint::allowOutOfWindowAck() {
  const MonotonicTime now = clock()->NowMonotonic();
  // The zero time means that no such ACK has gone out yet, so the first request passes. A refusal
  // leaves the stamp alone; otherwise a steady stream of bad segments would postpone the next ACK
  // for ever.
  if (lastOutOfWindowAckTime != MonotonicTime() &&
      now.Sub(lastOutOfWindowAckTime) < kOutOfWindowAckInterval) {
    return false;
  }
  lastOutOfWindowAckTime = now;
  return true;
}

int endpoint::rcvWndScaleForHandshake() {
  uint32_t size = static_cast<uint32_t>(ops.GetReceiveBufferSize());
  if (protocol_->options().moderateReceiveBuffer()) {
    // The scale is announced in the SYN and cannot change later, so with moderation it is chosen
    // for the size the buffer may grow to, not for its present size.
    size = static_cast<uint32_t>(protocol_->options().recvBufferSize().max);
  }
  if (size < 65536) return 0;
  // Finds the smallest shift with which a 16-bit field covers the buffer. For 4 MiB it is 7, since
  // 65535 << 6 = 4194240 falls 64 bytes short of 4194304.
  int s = 0;
  while (s < kMaxWndScale && (uint64_t{65535} << s) < size) s++;
  return s;
}

uint32_t endpoint::initialReceiveWindow() {
  int64_t avail;
  {
    sync::MutexLock l(&rcvQueueMu);
    avail = ops.GetReceiveBufferSize() - RcvBufUsed;
  }
  int64_t w = std::max<int64_t>(avail, 0) / 2;
  // The window field of a SYN is 16 bits wide and is not scaled, hence this limit.
  w = std::min<int64_t>(w, 65535);
  const uint16_t mss = route ? calculateAdvertisedMSS(userMSS, route.get()) : 536;
  w = std::min<int64_t>(w, int64_t{20} * mss);
  const int scale = rcvWndScaleForHandshake();
  // Rounds down to a multiple of the scale, so that the window promised in the SYN loses nothing
  // when later segments carry it shifted: 29200 with scale 7 becomes 228 x 128 = 29184. A result
  // of 0 is raised to 1.
  w = (w >> scale) << scale;
  return w == 0 ? 1 : static_cast<uint32_t>(w);
}

uint16_t endpoint::calculateAdvertisedMSS(uint16_t user, stack::Route* r) {
  const uint32_t mtu = routeMTU(r);
  // The 20 bytes are the TCP header without options; an MTU that small gives 0 instead of wrapping
  // around.
  uint16_t mss = static_cast<uint16_t>(mtu > 20 ? mtu - 20 : 0);
  if (user != 0 && user < mss) mss = user;
  return mss;
}

// ---- output ------------------------------------------------------------------------------

Error endpoint::sendTCPOut(stack::Route* r, outgoingFields f, stack::PacketBuffer* pkt,
                           const stack::GSO& g) {
  f.txHash = txHash;
  return sendTCP(r, f, pkt, g, owner);
}

void endpoint::sendSynTCP(stack::Route* r, outgoingFields f, const header::TCPSynOptions& opts) {
  optionBuffer ob;
  makeSynOptions(opts, &ob);
  f.opts = ob.bytes();
  PacketRef p = PacketRef::Adopt(stack::NewPacketBuffer(
      {.ReserveHeaderBytes = static_cast<int>(header::TCPMinimumSize + routeMaxHeaderLength(r) +
                                              ob.bytes().size())}));
  (void)sendTCPOut(r, f, p.get(), stack::GSO{});  // the retransmission timer retries
}

Error endpoint::sendRaw(stack::PacketBuffer* pkt, uint8_t flags, seqnum::Value seq,
                        seqnum::Value ack, uint32_t rcvWnd) {
  if (!route) return ErrInvalidEndpointState;
  optionBuffer ob;
  const uint32_t tsVal = tsValNow();
  mu.AssertHeld();  // every send runs under the endpoint lock
  if (SendTSOk) lastTSValSent = tsVal;
  makeOptions(SendTSOk, tsVal, RecentTS, SACKPermitted, sack.blocks(), &ob);
  outgoingFields f;
  f.id = info.ID;
  f.ttl = calculateTTL(route.get(), ipv4TTL, ipv6HopLimit);
  f.tos = sendTOS;
  f.flags = flags;
  f.seq = seq.raw();
  f.ack = ack.raw();
  f.rcvWnd = rcvWnd;
  f.opts = ob.bytes();
  // Recording the acknowledgement with the send lets handleSegmentsLocked skip its own ACK when a
  // data segment has already carried it. The value moves forward only, and there is no sender to
  // record it in before the handshake completes.
  if ((flags & header::TCPFlagAck) != 0 && snd != nullptr && snd->MaxSentAck.LessThan(ack)) {
    snd->MaxSentAck = ack;
  }
  return sendTCPOut(route.get(), f, pkt, gso);
}

Error endpoint::sendEmptyRaw(uint8_t flags, seqnum::Value seq, seqnum::Value ack, uint32_t rcvWnd) {
  const int room = static_cast<int>(header::TCPMinimumSize + kMaxOptionSize +
                                    (route ? routeMaxHeaderLength(route.get()) : 0));
  PacketRef p = PacketRef::Adopt(stack::NewPacketBuffer({.ReserveHeaderBytes = room}));
  return sendRaw(p.get(), flags, seq, ack, rcvWnd);
}

void endpoint::sendData(segment* s) {
  if (snd == nullptr) return;
  // With unsent segments pending, writeNext stays on the oldest of them, so new data goes out
  // behind it.
  if (snd->writeNext == nullptr && s != nullptr) snd->writeNext = s;
  snd->sendData();
}

// ---- handshake ---------------------------------------------------------------------------

handshake::handshake(endpoint* e) : ep(e) {
  // Window and scale are fixed before a SYN is built, since both are announced in it. The
  // retransmission timer is armed below as well, so its first wait counts from construction and
  // not from start().
  rcvWnd = ep->initialReceiveWindow();
  rcvWndScale = ep->rcvWndScaleForHandshake();
  resetState();
  ep->TSOffset = internal::tcp::TSOffset(
      ep->proto()->tsOffset(ep->info.ID.LocalAddress, ep->info.ID.RemoteAddress));
  retransmitTimer.timeout = kInitialSynTimeout;
  retransmitTimer.maxTimeout = kMaxSynTimeout;
  // The weak pointer keeps the timer from holding the endpoint alive. The handshake may also be
  // gone by the time the timer fires, so `h` is checked again in the handler.
  std::weak_ptr<endpoint> weak = ep->weak_from_this();
  retransmitTimer.t = ep->clock()->AfterFunc(retransmitTimer.timeout, [weak] {
    auto e = weak.lock();
    if (!e) return;
    e->maybeFailTimerHandler([raw = e.get()]() -> Error {
      if (raw->h == nullptr) return kNoError;
      return raw->h->retransmitHandlerLocked();
    })();
  });
}

handshake::handshake(endpoint* e, completedTag) : ep(e) { state = handshakeState::Completed; }

handshake::~handshake() { stopTimer(); }

void handshake::stopTimer() {
  // The timer is null in a handshake made with `completedTag`, which arms none.
  if (retransmitTimer.t) retransmitTimer.t->Stop();
}

void handshake::resetState() {
  state = handshakeState::SynSent;
  flags = header::TCPFlagSyn;
  ackNum = seqnum::Value(0);
  mss = 0;
  iss = generateSecureISN(ep->info.ID, ep->clock(), ep->proto()->seqnumSecret());
}

void handshake::resetToSynRcvd(seqnum::Value i, seqnum::Value irs,
                               const header::TCPSynOptions& opts, Duration defer) {
  active = false;
  state = handshakeState::SynRcvd;
  flags = header::TCPFlagSyn | header::TCPFlagAck;
  iss = i;
  // A SYN takes one sequence number, so the next one expected is irs + 1.
  // transitionToStateEstablishedLocked subtracts the 1 again to give the sender and the receiver
  // the peer's initial number.
  ackNum = irs.Add(1);
  mss = opts.MSS;
  sndWndScale = opts.WS;
  deferAccept = defer;
  ep->setEndpointState(EndpointState::StateSynRecv);
}

void handshake::sendSyn(const header::TCPSynOptions& opts) {
  outgoingFields f;
  f.id = ep->info.ID;
  f.ttl = calculateTTL(ep->route.get(), ep->ipv4TTL, ep->ipv6HopLimit);
  f.tos = ep->sendTOS;
  f.flags = flags;
  f.seq = iss.raw();
  f.ack = ackNum.raw();
  f.rcvWnd = rcvWnd;
  ep->sendSynTCP(ep->route.get(), f, opts);
}

void handshake::start() {
  startTime = ep->clock()->NowMonotonic();
  ep->amss = ep->calculateAdvertisedMSS(ep->userMSS, ep->route.get());
  const bool sack = ep->proto()->options().sackEnabled();
  header::TCPSynOptions o;
  o.MSS = ep->amss;
  o.WS = rcvWndScale;
  o.TS = true;
  o.TSVal = ep->tsValNow();
  o.TSEcr = ep->RecentTS;
  o.SACKPermitted = sack;
  // A SYN-ACK may agree only to options the peer's SYN offered. A negative sndWndScale records
  // that no window scale came, and -1 then leaves ours out too.
  if (state == handshakeState::SynRcvd) {
    o.TS = ep->SendTSOk;
    o.SACKPermitted = ep->SACKPermitted && sack;
    if (sndWndScale < 0) o.WS = -1;
  }
  // Kept so that retransmitHandlerLocked repeats the same options.
  sendSYNOpts = o;
  sendSyn(o);
}

Error handshake::processSegments() {
  for (int i = 0; i < kMaxSegmentsPerWake; i++) {
    segmentPtr s = ep->segmentQueue.dequeue();
    if (!s) break;
    if (Error err = handleSegment(s.get()); err) return err;
    // Segments behind the one that completed the handshake stay queued for connected processing.
    if (state == handshakeState::Completed) break;
  }
  return kNoError;
}

Error handshake::handleSegment(segment* s) {
  // The window in a SYN is unscaled, in other segments it is shifted. The result goes to sndWnd
  // while `s->window` keeps its raw value, because a final ACK with data is queued again and
  // handleSegmentInnerLocked scales it there.
  sndWnd = s->window;
  if (!s->flagIsSet(header::TCPFlagSyn) && sndWndScale > 0) sndWnd <<= sndWndScale;
  switch (state) {
    case handshakeState::SynSent:
      return synSentState(s);
    case handshakeState::SynRcvd:
      return synRcvdState(s);
    case handshakeState::Completed:
      return kNoError;
  }
  return kNoError;
}

bool handshake::checkAck(segment* s) {
  // Our SYN is all that has been sent, so the one valid acknowledgement is iss + 1. The RST
  // borrows the wrong acknowledgement number as its sequence number, which is where the peer
  // expects our next byte. A segment without ACK passes.
  if (s->flagIsSet(header::TCPFlagAck) && s->ackNumber != iss.Add(1)) {
    (void)ep->sendEmptyRaw(header::TCPFlagRst, s->ackNumber, seqnum::Value(0), 0);
    return false;
  }
  return true;
}

Error handshake::synSentState(segment* s) {
  if (s->flagIsSet(header::TCPFlagRst)) {
    // A reset counts only if it acknowledges our SYN; others are ignored and the handshake keeps
    // waiting.
    if (s->flagIsSet(header::TCPFlagAck) && s->ackNumber == iss.Add(1)) {
      return ErrConnectionRefused;
    }
    return kNoError;
  }
  if (!checkAck(s) || !s->flagIsSet(header::TCPFlagSyn)) return kNoError;
  header::TCPSynOptions rcvd =
      header::ParseSynOptions(s->options, s->flagIsSet(header::TCPFlagAck));
  if (rcvd.TS) {
    s->parsedOptions.TS = true;
    s->parsedOptions.TSVal = rcvd.TSVal;
    s->parsedOptions.TSEcr = rcvd.TSEcr;
  }
  // Both options must be settled before the transition below, which reads SendTSOk for the first
  // RTT sample, and before the ACK, whose options depend on them.
  ep->maybeEnableTimestamp(rcvd);
  ep->maybeEnableSACKPermitted(rcvd);
  ackNum = s->sequenceNumber.Add(1);
  flags |= header::TCPFlagAck;
  mss = rcvd.MSS;
  sndWndScale = rcvd.WS;
  if (s->flagIsSet(header::TCPFlagAck)) {
    state = handshakeState::Completed;
    // The transition comes before the ACK because it creates the sender in which sendRaw records
    // the acknowledgement.
    transitionToStateEstablishedLocked(s);
    (void)ep->sendEmptyRaw(header::TCPFlagAck, iss.Add(1), ackNum,
                           rcvWnd >> effectiveRcvWndScale());
    return kNoError;
  }
  // A bare SYN: simultaneous open.
  state = handshakeState::SynRcvd;
  // `flags` gained ACK above, so the sendSyn below answers with a SYN-ACK; the peer's ACK of it
  // then completes the handshake in synRcvdState.
  ep->setEndpointState(EndpointState::StateSynRecv);
  header::TCPSynOptions o;
  o.MSS = ep->amss;
  o.WS = effectiveRcvWndScale();
  o.TS = rcvd.TS;
  o.TSVal = ep->tsValNow();
  o.TSEcr = ep->RecentTS;
  o.SACKPermitted = rcvd.SACKPermitted && ep->SACKPermitted;
  sendSyn(o);
  return kNoError;
}

Error handshake::synRcvdState(segment* s) {
  if (s->flagIsSet(header::TCPFlagRst)) {
    if (s->sequenceNumber.InWindow(ackNum, rcvWnd)) return ErrConnectionRefused;
    return kNoError;
  }
  if (!checkAck(s)) return kNoError;
  if (!s->sequenceNumber.InWindow(ackNum, rcvWnd)) {
    // A repeated SYN carries ackNum - 1, just below the window, and so lands here too. The reply
    // is limited to one per 500 ms.
    if (ep->allowOutOfWindowAck()) {
      (void)ep->sendEmptyRaw(header::TCPFlagAck, iss.Add(1), ackNum, rcvWnd);
    }
    return kNoError;
  }
  if (s->flagIsSet(header::TCPFlagSyn) && s->sequenceNumber != ackNum.Add(-1u)) {
    const seqnum::Value rseq = s->flagIsSet(header::TCPFlagAck) ? s->ackNumber : seqnum::Value(0);
    (void)ep->sendEmptyRaw(header::TCPFlagRst | header::TCPFlagAck, rseq,
                           s->sequenceNumber.Add(s->logicalLen()), 0);
    // A passive open gives up here; an active one starts over with a fresh initial sequence number
    // and a bare SYN.
    if (!active) return ErrInvalidEndpointState;
    resetState();
    header::TCPSynOptions o;
    o.MSS = ep->amss;
    o.WS = rcvWndScale;
    o.TS = ep->SendTSOk;
    o.TSVal = ep->tsValNow();
    o.TSEcr = ep->RecentTS;
    o.SACKPermitted = ep->SACKPermitted;
    sendSyn(o);
    return kNoError;
  }
  if (s->flagIsSet(header::TCPFlagAck)) {
    // While acceptance is deferred, an ACK without payload is noted but does not complete the
    // handshake; `acked` keeps the retransmission handler quiet until the deferral has run out.
    if (deferAccept != Duration(0) && s->payloadSize() == 0 &&
        ep->clock()->NowMonotonic().Sub(startTime) < deferAccept) {
      acked = true;
      return kNoError;
    }
    if (ep->SendTSOk && !s->parsedOptions.TS) return kNoError;
    // Dropping the ACK leaves the handshake in SYN-RCVD with its timer running. The repeated
    // SYN-ACK draws another ACK, by which time the accept queue may have room.
    if (listenEP != nullptr && listenEP->acceptQueueIsFull()) return kNoError;
    if (ep->SendTSOk) ep->updateRecentTimestamp(s->parsedOptions.TSVal, ackNum, s->sequenceNumber);
    state = handshakeState::Completed;
    transitionToStateEstablishedLocked(s);
    // The handshake uses up the ACK but not the data or FIN that came with it, so the segment goes
    // back to the queue for the receiver just created, and a processor is told about it.
    if (s->flagIsSet(header::TCPFlagFin) || s->payloadSize() > 0) {
      if (ep->enqueueSegment(s)) {
        ep->proto()->segmentDispatcher().selectProcessor(ep->info.ID)->queueEndpoint(ep);
      }
    }
  }
  return kNoError;
}

Error handshake::retransmitHandlerLocked() {
  if (!connecting(ep->EndpointState())) return kNoError;
  retransmitTimer.timeout *= 2;
  if (retransmitTimer.timeout > retransmitTimer.maxTimeout) return ErrTimeout;
  // Re-armed before the deferral check, so that a round which sends nothing still leads to the
  // next one.
  retransmitTimer.t->Reset(retransmitTimer.timeout);
  if (acked) {
    // Once the deferral has passed, the SYN-ACK goes out again although it was acknowledged, to
    // draw an ACK that synRcvdState will now accept.
    if (deferAccept == Duration(0) || ep->clock()->NowMonotonic().Sub(startTime) <= deferAccept) {
      return kNoError;
    }
  }
  sendSyn(sendSYNOpts);
  // After a retransmission an ACK may answer either copy, so the time since start() no longer
  // measures a round trip; an echoed timestamp still does.
  sampleRTTWithTSOnly = true;
  return kNoError;
}

void handshake::transitionToStateEstablishedLocked(segment* s) {
  stopTimer();
  ep->snd = std::make_unique<sender>(ep, iss, ackNum.Add(-1u), sndWnd, mss, sndWndScale);
  Duration rtt{0};
  if (ep->SendTSOk && s->parsedOptions.TSEcr != 0) {
    rtt = ep->elapsed(s->parsedOptions.TSEcr);
  } else if (!sampleRTTWithTSOnly) {
    rtt = ep->clock()->NowMonotonic().Sub(startTime);
  }
  if (rtt > Duration(0)) ep->snd->updateRTO(rtt);
  {
    sync::MutexLock l(&ep->rcvQueueMu);
    ep->rcv = std::make_unique<receiver>(ep, ackNum.Add(-1u), rcvWnd,
                                         static_cast<uint8_t>(effectiveRcvWndScale()));
    ep->RcvAutoParams.PrevCopiedBytes = static_cast<int64_t>(rcvWnd);
    ep->RcvAutoParams.Disabled = !ep->proto()->options().moderateReceiveBuffer();
  }
  // The state changes after `snd` and `rcv` exist, because connected processing uses both without
  // checking them.
  ep->setEndpointState(EndpointState::StateEstablished);
  ep->waiterQueue()->Notify(waiter::WritableMask);
}

// ---- connected processing ----------------------------------------------------------------

Error endpoint::handleSegmentsLocked() {
  const seqnum::Value una = snd->SndUna;
  for (int i = 0; i < kMaxSegmentsPerWake; i++) {
    // Read anew for each segment, because the one before may have ended the connection.
    const tcp::EndpointState st = EndpointState();
    if (st == tcp::EndpointState::StateTimeWait || st == tcp::EndpointState::StateClose ||
        st == tcp::EndpointState::StateError) {
      return kNoError;
    }
    segmentPtr s = segmentQueue.dequeue();
    if (!s) break;
    ErrorOr<bool> goOn = handleSegmentLocked(s.get());
    if (!goOn) return goOn.error();
    if (!*goOn) return kNoError;
  }
  (void)una;  // the neighbour confirmation comes with the route's neighbour cache
  // One ACK answers the whole batch, and none is sent if a segment sent meanwhile already
  // acknowledged up to RcvNxt.
  if (rcv->RcvNxt != snd->MaxSentAck && !deferAck(this)) {
    snd->sendEmptySegment(header::TCPFlagAck, snd->SndNxt);
  }
  resetKeepaliveTimer(true);
  return kNoError;
}

void endpoint::sendPendingAck() {
  LockUser();
  // Checked again under the lock: by now the connection may have ended or another segment may have
  // carried the ACK.
  if (connected(EndpointState()) && rcv != nullptr && snd != nullptr &&
      rcv->RcvNxt != snd->MaxSentAck) {
    snd->sendEmptySegment(header::TCPFlagAck, snd->SndNxt);
  }
  UnlockUser();
}

ErrorOr<bool> endpoint::handleSegmentLocked(segment* s) {
  ErrorOr<bool> r = handleSegmentInnerLocked(s);
  if (probe != nullptr) probeSegmentLocked();
  return r;
}

ErrorOr<bool> endpoint::handleSegmentInnerLocked(segment* s) {
  if (s->flagIsSet(header::TCPFlagRst)) {
    return handleReset(s);
  }
  if (s->flagIsSet(header::TCPFlagSyn)) {
    // RFC 5961 section 4.1: a SYN on a synchronised connection draws a challenge ACK.
    snd->maybeSendOutOfWindowAck(s);
    return true;
  }
  if (s->flagIsSet(header::TCPFlagAck)) {
    // Scaled in place, so a segment may pass through here only once; 500 with scale 7 becomes
    // 64000.
    s->window <<= snd->SndWndScale;
    ErrorOr<bool> dropped = rcv->handleRcvdSegment(s);
    if (!dropped) return dropped.error();
    if (*dropped) return true;
    // If the receiver has closed the connection, the sender must not see the segment; false ends
    // the batch without a final ACK.
    if (EndpointState() == tcp::EndpointState::StateClose) return false;
    snd->handleRcvdSegment(s);
    return true;
  }
  return true;
}

ErrorOr<bool> endpoint::handleReset(segment* s) {
  if (!rcv->acceptable(s->sequenceNumber, 0)) return true;
  // In CLOSE-WAIT the peer has already sent its FIN, so a reset closes the endpoint at once and
  // leaves ErrAborted in hardError. False stops the batch without reporting an error; in other
  // states the caller gets ErrConnectionReset.
  if (EndpointState() == tcp::EndpointState::StateCloseWait) {
    transitionToStateCloseLocked();
    hardError = ErrAborted;
    return false;
  }
  return ErrConnectionReset;
}

void endpoint::resetConnectionLocked(Error err) {
  hardError = err;
  // A peer that sent a reset itself, or that stopped answering, gets no RST.
  if (err != ErrConnectionReset && err != ErrTimeout && snd != nullptr && rcv != nullptr) {
    seqnum::Value seq = snd->SndNxt;
    // The RST must not lie beyond the window the peer granted, or it may be ignored: with SndUna
    // 1000, a window of 500 and SndNxt 2000 it goes out at 1500.
    const seqnum::Value end = snd->SndUna.Add(snd->SndWnd);
    if (end.LessThan(seq)) seq = end;
    (void)sendEmptyRaw(header::TCPFlagRst | header::TCPFlagAck, seq, rcv->RcvNxt, 0);
  }
  purgeWriteQueue();
  purgePendingRcvQueue();
  cleanupLocked();
  setEndpointState(tcp::EndpointState::StateError);
}

void endpoint::transitionToStateCloseLocked() {
  // Makes a repeated call harmless, so cleanupLocked does not run again for an endpoint already
  // closed.
  if (EndpointState() == tcp::EndpointState::StateClose) return;
  cleanupLocked();
  setEndpointState(tcp::EndpointState::StateClose);
}

void endpoint::handshakeFailed(Error err) {
  {
    sync::MutexLock l(&lastErrorMu);
    lastError = err;
  }
  if (h != nullptr) h->stopTimer();
  hardError = err;
  cleanupLocked();
  setEndpointState(tcp::EndpointState::StateError);
}

// The endpoint has to be out of the demuxer first, which the timer handlers ensure by closing it
// before they call this. Otherwise the lookup for each leftover segment would find this same
// endpoint and end in the Fatal below.
void endpoint::drainClosingSegmentQueue() {
  while (segmentPtr s = segmentQueue.dequeue()) tryDeliverSegmentFromClosedEndpoint(s.get());
}

void endpoint::tryDeliverSegmentFromClosedEndpoint(segment* s) {
  const NICID nic = s->pkt->NICID;
  auto found = stack_->FindTransportEndpoint(info.NetProto, ProtocolNumber, s->id, nic);
  // An IPv6 endpoint can carry IPv4 traffic through mapped addresses, while the new owner of the
  // 4-tuple may be registered under plain IPv4, so the lookup is repeated with the short
  // addresses.
  if (!found && info.NetProto == kIPv6 && s->id.LocalAddress.To4().Len() == 4) {
    stack::TransportEndpointID id4 = s->id;
    id4.LocalAddress = s->id.LocalAddress.To4();
    id4.RemoteAddress = s->id.RemoteAddress.To4();
    found = stack_->FindTransportEndpoint(kIPv4, ProtocolNumber, id4, nic);
  }
  if (found) {
    auto ep = std::static_pointer_cast<endpoint>(found);
    if (ep.get() == this) {
      Fatal(
          "current endpoint not removed from demuxer, enqueing segments to itself, endpoint "
          "in state %s",
          std::string(String(EndpointState())).c_str());
    }
    if (ep->enqueueSegment(s)) ep->notifyProcessor();
    return;
  }
  // A reset is not answered with a reset, which could otherwise bounce between two hosts without
  // end.
  if (!s->flagIsSet(header::TCPFlagRst)) (void)replyWithReset(stack_, s, 0, 0, -1);
}

void endpoint::notifyProcessor() {
  if (!mu.TryLock()) return;  // the holder hands queued segments on when it lets go
  processor* p = protocol_->segmentDispatcher().selectProcessor(info.ID);
  // Released before the endpoint is queued, so that the processor can take the lock.
  mu.Unlock();
  p->queueEndpoint(this);
}

// ---- keep-alive --------------------------------------------------------------------------

Error endpoint::keepaliveTimerExpired() {
  {
    sync::MutexLock l(&keepalive.mu);
    if (!keepalive.timer.isInit() || !keepalive.timer.checkExpiration() || !ops.GetKeepAlive()) {
      return kNoError;
    }
    if (userTimeout != Duration(0) && rcv != nullptr &&
        clock()->NowMonotonic().Sub(rcv->lastRcvdAckTime) >= userTimeout && keepalive.unacked > 0) {
      return ErrTimeout;
    }
    // With a count of 9, nine probes go out and the tenth expiry fails the connection.
    // resetKeepaliveTimer(true) sets the number back to 0.
    if (keepalive.unacked >= keepalive.count) return ErrTimeout;
    keepalive.unacked++;
  }
  // The probe carries the sequence number before SndNxt, which the peer already has, so a live
  // peer answers with an ACK. `keepalive.mu` is free again here because resetKeepaliveTimer takes
  // it.
  if (snd != nullptr) snd->sendEmptySegment(header::TCPFlagAck, snd->SndNxt.Add(-1u));
  resetKeepaliveTimer(false);
  return kNoError;
}

void endpoint::resetKeepaliveTimer(bool receivedData) {
  sync::MutexLock l(&keepalive.mu);
  if (!keepalive.timer.isInit()) {
    const tcp::EndpointState st = EndpointState();
    if (st != tcp::EndpointState::StateClose && st != tcp::EndpointState::StateError) {
      Fatal("Unexpected state when the keepalive time is cleaned up, got %s, want %s or %s",
            std::string(String(st)).c_str(), "CLOSED", "ERROR");
    }
    return;
  }
  if (receivedData) keepalive.unacked = 0;
  // The timer runs only with nothing in flight; otherwise the sender's retransmissions already
  // test the peer. The first wait is `idle`, and `interval` applies once a probe is unanswered.
  if (ops.GetKeepAlive() && snd != nullptr && snd->SndUna == snd->SndNxt) {
    keepalive.timer.enable(keepalive.unacked > 0 ? keepalive.interval : keepalive.idle);
  } else {
    keepalive.timer.disable();
  }
}

void endpoint::disableKeepaliveTimer() {
  sync::MutexLock l(&keepalive.mu);
  keepalive.timer.disable();
}

// ---- FIN-WAIT-2 and TIME-WAIT ------------------------------------------------------------

void endpoint::finWait2TimerExpired() {
  mu.Lock();
  // Only an endpoint still in FIN-WAIT-2 is closed: a firing that was already waiting for the
  // lock when TIME-WAIT began (and stopped this timer) must not cut TIME-WAIT short, nor clean up
  // an endpoint that ended otherwise meanwhile.
  if (EndpointState() != tcp::EndpointState::StateFinWait2) {
    unlockAndHandOver();
    return;
  }
  transitionToStateCloseLocked();
  // A plain Unlock will do, because the drain that follows passes on whatever was queued while the
  // lock was held.
  mu.Unlock();
  drainClosingSegmentQueue();
  waiterQueue_->Notify(kAllEvents);
}

Duration endpoint::getTimeWaitDuration() { return protocol_->options().timeWaitTimeout(); }

bool endpoint::leaveTimeWaitRecordLocked() {
  // The record replaces the endpoint altogether, so this needs the `closed` flag as well as the
  // sender, receiver and route its fields are read from. On false nothing has changed and the
  // caller goes on with a timer.
  if (!closed || EndpointState() != tcp::EndpointState::StateTimeWait || snd == nullptr ||
      rcv == nullptr || !route) {
    return false;
  }
  // A connect's own ephemeral reservation names its destination; one that the user bound does not.
  if (isPortReserved && boundDest.addr.Len() == 0) return false;
  timeWaitTable& table = protocol_->timeWaitRecords();
  if (!table.enabled()) return false;
  timeWaitRecord r;
  r.id = info.ID;
  r.net = route->NetProto();
  r.nic = route->NICID();
  r.rcvNxt = rcv->RcvNxt;
  r.sndNxt = snd->SndNxt;
  r.rcvWnd = rcv->getSendParams().second;
  r.ttl = calculateTTL(route.get(), ipv4TTL, ipv6HopLimit);
  r.tos = sendTOS;
  r.ts = SendTSOk;
  r.tsRecent = RecentTS;
  r.tsOffset = TSOffset;
  r.tsRecentTime = recentTSTime;
  // Added before the endpoint is cleaned up, so that the 4-tuple has an owner throughout.
  table.add(r);
  transitionToStateCloseLocked();
  return true;
}

void endpoint::startTimeWait() {
  if (finWait2Timer) finWait2Timer->Stop();
  finWait2Timer.reset();
  // With a record left, the endpoint is already closed and needs no TIME-WAIT timer of its own.
  if (leaveTimeWaitRecordLocked()) return;
  // Everything sent has been acknowledged, and TIME-WAIT sends nothing but the ACK of a repeated
  // FIN: the sender's and the keep-alive timers go now rather than a minute later, with the
  // endpoint (a churn of short connections keeps tens of thousands of endpoints here). A timer
  // enabled after its clean-up stays off.
  if (snd != nullptr) snd->cleanupTimers();
  {
    sync::MutexLock l(&keepalive.mu);
    keepalive.timer.cleanup();
  }
  waiterQueue_->Notify(kAllEvents);
  std::weak_ptr<endpoint> weak = weak_from_this();
  timeWaitTimer = clock()->AfterFunc(getTimeWaitDuration(), [weak] {
    if (auto ep = weak.lock()) ep->timeWaitTimerExpired();
  });
}

void endpoint::timeWaitTimerExpired() {
  mu.Lock();
  // TIME-WAIT may have ended in another way while this firing waited for the lock.
  if (EndpointState() != tcp::EndpointState::StateTimeWait) {
    unlockAndHandOver();
    return;
  }
  transitionToStateCloseLocked();
  mu.Unlock();
  drainClosingSegmentQueue();
  waiterQueue_->Notify(kAllEvents);
}

std::pair<bool, std::function<void()>> endpoint::handleTimeWaitSegments() {
  // The first result says whether a segment asked for TIME-WAIT to be extended. The second, if
  // set, passes a new SYN to a listener; the loop then returns at once, leaving later segments in
  // the queue.
  bool extend = false;
  for (int i = 0; i < kMaxSegmentsPerWake; i++) {
    segmentPtr s = segmentQueue.dequeue();
    if (!s) break;
    auto [ext, newSyn] = rcv->handleTimeWaitSegment(s.get());
    if (newSyn) {
      // Remote port 0 and an empty remote address make this the ID of a listener, not of a
      // connection.
      stack::TransportEndpointID lid{info.ID.LocalPort, info.ID.LocalAddress, 0, Address()};
      std::shared_ptr<stack::TransportEndpoint> found =
          stack_->FindTransportEndpoint(info.NetProto, ProtocolNumber, lid, s->pkt->NICID);
      if (!found && info.ID.LocalAddress.To4().Len() == 4 && info.NetProto == kIPv6) {
        lid.LocalAddress = info.ID.LocalAddress.To4();
        found = stack_->FindTransportEndpoint(kIPv4, ProtocolNumber, lid, s->pkt->NICID);
      }
      auto l = std::static_pointer_cast<endpoint>(found);
      if (l && l.get() != this && l->EndpointState() == tcp::EndpointState::StateListen) {
        // A std::function must be copyable, which the owning pointer may not be, so the reference
        // travels as a raw pointer and is adopted again when the function runs. It must therefore
        // be called exactly once: skipping it leaks the segment, and a second call releases it
        // twice.
        segment* raw = s.release();
        return {false, [l, raw] {
                  segmentPtr held(raw);
                  if (l->enqueueSegment(raw)) l->notifyProcessor();
                }};
      }
    }
    // A new SYN for which no listener was found is dropped here, and the loop carries on.
    extend = extend || ext;
  }
  return {extend, nullptr};
}

}  // namespace pkg::tcpip::transport::tcp
