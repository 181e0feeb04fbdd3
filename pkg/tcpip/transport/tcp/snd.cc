// The send side of a connection: segmenting the write list into the windows, transmission and
// retransmission, acknowledgement processing with RTT and RTO, NewReno and SACK recovery, RACK
// loss detection and tail-loss probes, zero-window probing and the sender's three timers.
#include <algorithm>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"

namespace pkg::tcpip::transport::tcp {

namespace {
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;

header::SACKBlock sackBlockOf(const segment* s) {
  return makeSACKBlock(s->sequenceNumber, s->sequenceNumber.Add(s->logicalLen()));
}

uint16_t scoreboardSMSS(int maxPayloadSize) {
  return static_cast<uint16_t>(std::clamp(maxPayloadSize, 1, 0xffff));
}

// The clock callback of a sender timer: takes the endpoint lock (through the may-fail wrapper,
// so that an error ends the connection) and runs `f` on the endpoint's sender. Timers hold the
// endpoint weakly.
template <class F>
std::function<void()> senderTimerFire(endpoint* ep, F f) {
  std::weak_ptr<endpoint> weak = ep->weak_from_this();
  return [weak, f] {
    auto e = weak.lock();
    if (!e) return;
    e->maybeFailTimerHandler([raw = e.get(), f]() -> Error {
      if (raw->snd == nullptr) return kNoError;
      return f(raw->snd.get());
    })();
  };
}
}  // namespace

sender::sender(endpoint* ep, seqnum::Value iss, seqnum::Value irs, seqnum::Size sndWnd,
               uint16_t mss, int sndWndScale)
    : SndUna(iss.Add(1)),
      SndNxt(iss.Add(1)),
      SndWnd(sndWnd),
      MaxSentAck(irs.Add(1)),
      RTTMeasureSeqNum(iss.Add(1)),
      scoreboard(1, iss),
      rc(this, iss),
      ep_(ep) {
  LastSendTime = ep->clock()->NowMonotonic();
  MaxPayloadSize = std::max(1, static_cast<int>(mss) - ep->maxOptionSize());
  if (ep->gso.Type != stack::GSOType::kGSONone) {
    ep->gso.MSS = static_cast<uint16_t>(MaxPayloadSize);
  }
  FastRecovery.Last = iss;
  FastRecovery.HighRxt = iss;
  FastRecovery.RescueRxt = iss;
  initCongestionControl(ep->cc);
  if (ep->SACKPermitted) {
    lr_ = std::make_unique<sackRecovery>(this);
  } else {
    lr_ = std::make_unique<renoRecovery>(this);
  }
  if (sndWndScale > 0) SndWndScale = sndWndScale;
  initTimers();
  if (ep->route) updateMaxPayloadSize(static_cast<int>(routeMTU(ep->route.get())), 0);
  scoreboard.SetSMSS(scoreboardSMSS(MaxPayloadSize));
  const protocolOptions& po = ep->proto()->options();
  minRTO = po.minRTO();
  maxRTO = po.maxRTO();
  maxRetries = po.maxRetries();
}

void sender::initTimers() {
  cleanupTimers();
  resendTimer.init(
      ep_->clock(),
      [](endpoint* ep) {
        return senderTimerFire(ep, [](sender* s) { return s->retransmitTimerExpired(); });
      },
      ep_);
  reorderTimer.init(
      ep_->clock(),
      [](endpoint* ep) {
        return senderTimerFire(ep, [](sender* s) {
          s->reorderTimerExpired();
          return kNoError;
        });
      },
      ep_);
  probeTimer.init(
      ep_->clock(),
      [](endpoint* ep) {
        return senderTimerFire(ep, [](sender* s) {
          s->probeTimerExpired();
          return kNoError;
        });
      },
      ep_);
}

sender::~sender() {
  cleanupTimers();
  while (segment* s = writeList.Front()) {
    writeList.Remove(s);
    s->DecRef();
  }
}

void sender::initCongestionControl(std::string_view name) {
  cs.SndCwnd = kInitialCwnd;
  cs.Ssthresh = std::numeric_limits<int64_t>::max();
  cc = newCongestionControl(name, &cs, &rtt, ep_->clock());
}

bool sender::sackPermitted() const { return ep_->SACKPermitted; }

bool sender::rackEnabled() const { return (ep_->tcpRecovery & kTCPRACKLossDetection) != 0; }

MonotonicTime sender::nowMonotonic() { return ep_->clock()->NowMonotonic(); }

uint32_t sender::tsValAt(MonotonicTime t) { return ep_->TSOffset.TSVal(t); }

std::optional<MonotonicTime> sender::resendTimerTarget() const {
  if (!resendTimer.enabled()) return std::nullopt;
  return resendTimer.target();
}

int64_t sender::pCount(const segment* s) const {
  const int size = s->payloadSize();
  if (size == 0) return 1;
  return (size + MaxPayloadSize - 1) / MaxPayloadSize;
}

void sender::updateMaxPayloadSize(int mtu, int count) {
  // A path MTU from an ICMP message is floored (at Linux's 552 for IPv4, the IPv6 minimum 1280),
  // so that one forged message cannot make the connection send tiny segments.
  if (count > 0) mtu = std::max(mtu, ep_->info.NetProto == kIPv6 ? 1280 : 552);
  int m = mtu - 20 - ep_->maxOptionSize();
  if (m >= MaxPayloadSize) return;
  if (m <= 0) m = 1;
  MaxPayloadSize = m;
  if (ep_->gso.Type != stack::GSOType::kGSONone) ep_->gso.MSS = static_cast<uint16_t>(m);
  if (count == 0) return;
  scoreboard.SetSMSS(scoreboardSMSS(m));
  cs.Outstanding = std::max<int64_t>(cs.Outstanding - count, 0);
  // SACKed packets are counted at the new payload size.
  SackedOut = 0;
  for (segment* s = writeList.Front(); s != nullptr && s->xmitCount != 0; s = s->Next()) {
    if (s->acked) SackedOut += pCount(s);
  }
  // Resend from the first sent segment that no longer fits.
  segment* rewind = writeNext;
  for (segment* s = writeList.Front(); s != nullptr && s != writeNext; s = s->Next()) {
    if (s->payloadSize() > m) {
      rewind = s;
      break;
    }
  }
  updateWriteNext(rewind);
  sendData();
}

void sender::updateRTO(Duration r) {
  if (auto rto = rtt.update(r, ep_->SendTSOk, cs.Outstanding, minRTO, maxRTO)) RTO = *rto;
}

// ---- sending ------------------------------------------------------------------------------

void sender::sendData() {
  // With offload a packet may carry many segments' worth, up to what the offload takes less
  // room for the headers.
  // A link that offers offload without a size leaves the segments at the payload size.
  const int64_t offloadLimit = static_cast<int64_t>(ep_->gso.MaxSize) - 60;
  const bool offload = ep_->gso.Type != stack::GSOType::kGSONone && offloadLimit > 0;
  int64_t limit = offload ? offloadLimit : MaxPayloadSize;
  const seqnum::Value end = SndUna.Add(SndWnd);
  const MonotonicTime now = ep_->clock()->NowMonotonic();
  // RFC 5681 restart after idle.
  if (!FastRecovery.Active && state != sndState::RTORecovery && now.Sub(LastSendTime) > RTO) {
    cs.SndCwnd = std::min<int64_t>(cs.SndCwnd, kInitialCwnd);
  }
  bool dataSent = false;
  for (segment* seg = writeNext; seg != nullptr && cs.Outstanding < cs.SndCwnd; seg = seg->Next()) {
    const int64_t room = (cs.SndCwnd - cs.Outstanding) * MaxPayloadSize;
    if (room < limit) limit = room;
    // Data the peer already holds (a timeout rewound writeNext over it) is not sent again.
    if (ep_->SACKPermitted && seg->flags != 0 && scoreboard.IsSACKED(sackBlockOf(seg))) {
      updateWriteNext(seg->Next());
      continue;
    }
    if (!maybeSendSegment(seg, limit, end)) break;
    dataSent = true;
    cs.Outstanding += pCount(seg);
    updateWriteNext(seg->Next());
  }
  postXmit(dataSent, true);
}

bool sender::maybeSendSegment(segment* seg, int64_t limit, seqnum::Value end) {
  seqnum::Value segEnd;
  const bool first = seg->flags == 0;
  if (first) {
    if (seg->payloadSize() > 0) {
      const int32_t wnd = static_cast<int32_t>(end.raw() - SndNxt.raw());
      const int64_t available = std::min<int64_t>(limit, std::max<int32_t>(wnd, 0));
      // Merge small queued writes into this one while the whole of the next fits; a write is
      // never split to fill space.
      bool tooBig = false;
      for (segment* next = seg->Next(); next != nullptr && next->payloadSize() > 0;
           next = seg->Next()) {
        if (seg->payloadSize() + next->payloadSize() > available) {
          tooBig = true;
          break;
        }
        seg->merge(next);
        {
          sync::MutexLock l(&ep_->sndQueueMu);
          writeList.Remove(next);
        }
        next->DecRef();
      }
      if (!tooBig && seg->payloadSize() < available) {
        // Nagle: hold a small segment while data is unacknowledged; cork: hold it until full.
        if (cs.Outstanding > 0 && ep_->ops.GetDelayOption()) return false;
        if (seg->payloadSize() < MaxPayloadSize && ep_->ops.GetCorkOption()) return false;
      }
    }
    seg->sequenceNumber = SndNxt;
    seg->flags = header::TCPFlagAck | header::TCPFlagPsh;
  }
  if (seg->payloadSize() == 0) {
    if (seg->Next() != nullptr) Fatal("FIN segments must be the final segment in the write list.");
    seg->flags = header::TCPFlagAck | header::TCPFlagFin;
    segEnd = seg->sequenceNumber.Add(1);
    ep_->connectionDirectionState.fetch_or(2);
    // Only the first transmission changes the state: a FIN resent in CLOSING or LAST-ACK keeps
    // the state the peer's FIN or our close gave the connection.
    switch (ep_->EndpointState()) {
      case EndpointState::StateCloseWait:
        ep_->setEndpointState(EndpointState::StateLastAck);
        break;
      case EndpointState::StateEstablished:
        ep_->setEndpointState(EndpointState::StateFinWait1);
        break;
      default:
        break;
    }
  } else {
    if (seg->flagIsSet(header::TCPFlagFin)) Fatal("FIN segments are queued without data");
    if (!seg->sequenceNumber.LessThan(end)) return false;
    int64_t available = seg->sequenceNumber.Size(end);
    if (available == 0) return false;
    // With data in flight only a whole segment or a full-sized piece goes into the window.
    if (SndUna != SndNxt && available < seg->payloadSize() && available < MaxPayloadSize) {
      return false;
    }
    available = std::min(available, limit);
    if (ep_->gso.Type == stack::GSOType::kGSONone) {
      available = std::min<int64_t>(available, MaxPayloadSize);
    }
    if (seg->payloadSize() > available) splitSeg(seg, static_cast<int>(available));
    segEnd = seg->sequenceNumber.Add(static_cast<seqnum::Size>(seg->payloadSize()));
  }
  (void)sendSegment(seg);
  if (SndNxt.LessThan(segEnd)) SndNxt = segEnd;
  return true;
}

void sender::splitSeg(segment* seg, int size) {
  if (size < 0) Fatal("length < 0");
  const int payload = seg->payloadSize();
  if (payload <= size) return;
  segment* n = seg->clone();
  n->TrimFront(size);
  n->sequenceNumber = n->sequenceNumber.Add(static_cast<seqnum::Size>(size));
  n->firstTSVal = seg->firstTSVal;
  // Both halves keep what SACK and RACK know of the whole.
  n->acked = seg->acked;
  n->lost = seg->lost;
  {
    sync::MutexLock l(&ep_->sndQueueMu);
    writeList.InsertAfter(seg, n);
  }
  if (payload > MaxPayloadSize) seg->flags ^= header::TCPFlagPsh;
  seg->pkt->Data().CapLength(size);
}

Error sender::sendSegment(segment* seg) {
  seg->xmitTime = ep_->clock()->NowMonotonic();
  if (seg->xmitCount == 0) seg->firstTSVal = ep_->tsValNow();
  seg->xmitCount++;
  seg->lost = false;
  dataTransferStats& st = ep_->mutableDataStats();
  st.segmentsSent.fetch_add(1, std::memory_order_relaxed);
  if (seg->xmitCount > 1) st.retransmits.fetch_add(1, std::memory_order_relaxed);
  Error err = sendSegmentFromPacketBuffer(seg->pkt, seg->flags, seg->sequenceNumber);
  if (err && seg->payloadSize() > 0 && !resendTimer.enabled()) resendTimer.enable(RTO);
  return err;
}

Error sender::sendSegmentFromPacketBuffer(stack::PacketBuffer* pkt, uint8_t flags,
                                          seqnum::Value seq) {
  LastSendTime = ep_->clock()->NowMonotonic();
  if (seq == RTTMeasureSeqNum) RTTMeasureTime = LastSendTime;
  auto [ack, wnd] = ep_->rcv->getSendParams();
  MaxSentAck = ack;
  // The write list keeps its packet; the clone shares the bytes.
  stack::PacketBuffer* c = pkt->Clone();
  const int room = static_cast<int>(header::TCPMinimumSize + kMaxOptionSize +
                                    (ep_->route ? routeMaxHeaderLength(ep_->route.get()) : 0));
  c->ReserveHeaderBytes(room);
  Error err = ep_->sendRaw(c, flags, seq, ack, wnd);
  c->DecRef();
  return err;
}

void sender::sendEmptySegment(uint8_t flags, seqnum::Value seq) {
  LastSendTime = ep_->clock()->NowMonotonic();
  if (seq == RTTMeasureSeqNum) RTTMeasureTime = LastSendTime;
  auto [ack, wnd] = ep_->rcv->getSendParams();
  MaxSentAck = ack;
  (void)ep_->sendEmptyRaw(flags, seq, ack, wnd);
}

void sender::maybeSendOutOfWindowAck(segment* s) {
  if (s->payloadSize() > 0 || ep_->allowOutOfWindowAck()) {
    sendEmptySegment(header::TCPFlagAck, SndNxt);
  }
}

bool sender::shouldSchedulePTO() const { return !zeroWindowProbing && rc.shouldSchedulePTO(); }

void sender::postXmit(bool dataSent, bool shouldScheduleProbe) {
  if (dataSent) ep_->disableKeepaliveTimer();
  if (writeNext != nullptr && SndWnd == 0) enableZeroWindowProbing();
  if (SndUna == SndNxt) {
    ep_->resetKeepaliveTimer(false);
    return;
  }
  if (shouldScheduleProbe && shouldSchedulePTO()) {
    // The probe replaces the retransmission timer. A round that sent nothing leaves a pending
    // probe where it is: pushing it out on every such call could postpone it (and the
    // retransmission it replaces) for as long as the calls keep coming.
    if (dataSent || !probeTimer.enabled()) rc.schedulePTO();
    return;
  }
  if (!resendTimer.enabled()) {
    probeTimer.disable();
    if (cs.Outstanding > 0) resendTimer.enable(RTO);
  }
}

void sender::resendSegment() {
  // Nothing sent so far is timed any more (Karn).
  RTTMeasureSeqNum = SndNxt;
  segment* head = writeList.Front();
  if (head == nullptr) return;
  splitSeg(head, MaxPayloadSize);
  const seqnum::Value last =
      head->sequenceNumber.Add(static_cast<seqnum::Size>(head->payloadSize())).Add(-1u);
  FastRecovery.HighRxt = last;
  FastRecovery.RescueRxt = last;
  (void)sendSegment(head);
  setPipe(*this);
}

// ---- acknowledgements and loss ---------------------------------------------------------------

bool sender::isDupAck(segment* s) const {
  // With SACK only an ACK that reports something new says that a segment left the network.
  if (ep_->SACKPermitted && !s->hasNewSACKInfo) return false;
  return SndUna != SndNxt && s->logicalLen() == 0 && !s->flagIsSet(header::TCPFlagSyn) &&
         !s->flagIsSet(header::TCPFlagFin) && s->ackNumber == SndUna && s->window == SndWnd;
}

bool sender::shouldEnterRecovery() const {
  // RFC 6675: three duplicates, or (without RACK) SACK information that shows SndUna lost.
  return DupAckCount >= 3 || (ep_->SACKPermitted && !rackEnabled() && scoreboard.IsLost(SndUna));
}

bool sender::detectLoss(segment* s) {
  // Once reordering was seen, RACK alone decides what is lost.
  if (ep_->SACKPermitted && rackEnabled() && rc.Reord) return false;
  if (!isDupAck(s)) {
    DupAckCount = 0;
    return false;
  }
  DupAckCount++;
  if (!shouldEnterRecovery()) {
    FastRecovery.HighRxt = SndUna.Add(-1u);
    state = sndState::Disorder;
    return false;
  }
  // RFC 6582: only data beyond the previous recovery point may start a new episode.
  if (FastRecovery.Last.LessThan(s->ackNumber.Add(-1u))) {
    cc->HandleLossDetected();
    enterRecovery();
    return true;
  }
  DupAckCount = 0;
  return false;
}

void sender::recordRetransmitTS() {
  if (state == sndState::RTORecovery || state == sndState::FastRecovery ||
      state == sndState::SACKRecovery) {
    return;
  }
  retransmitTS = ep_->tsValNow();
}

void sender::detectSpuriousRecovery(bool hasDSACK, uint32_t tsEcr) {
  if (state != sndState::RTORecovery && state != sndState::FastRecovery &&
      state != sndState::SACKRecovery) {
    return;
  }
  // Only an echoed time stamp can tell that the original transmission was acknowledged: without
  // time stamps on the connection there is nothing to compare.
  if (spuriousRecovery || !ep_->SendTSOk || tsEcr == 0 || hasDSACK) return;
  if (retransmitTS <= tsEcr) return;  // the ACK answers a retransmission
  // The stack's counter of segments acknowledged with a DSACK counts nothing here, so only
  // data still outstanding tells the episode apart from one that simply finished.
  if (SndUna != SndNxt) spuriousRecovery = true;
}

void sender::enterRecovery() {
  spuriousRecovery = false;
  retransmitTS = 0;
  FastRecovery.Active = true;
  cs.SndCwnd = cs.Ssthresh + 3;
  SackedOut = 0;
  DupAckCount = 0;
  FastRecovery.First = SndUna;
  FastRecovery.Last = SndNxt.Add(-1u);
  FastRecovery.MaxCwnd = cs.SndCwnd + cs.Outstanding;
  FastRecovery.HighRxt = SndUna;
  FastRecovery.RescueRxt = SndUna;
  recordRetransmitTS();
  if (ep_->SACKPermitted) {
    state = sndState::SACKRecovery;
    rc.tlpRxtOut = false;  // recovery takes over from a probe
  } else {
    state = sndState::FastRecovery;
  }
  ep_->mutableDataStats().fastRecoveries.fetch_add(1, std::memory_order_relaxed);
}

void sender::leaveRecovery() {
  FastRecovery.Active = false;
  FastRecovery.MaxCwnd = 0;
  DupAckCount = 0;
  cs.SndCwnd = cs.Ssthresh;
  cc->PostRecovery();
}

void sender::handleRcvdSegment(segment* s) {
  const MonotonicTime now = ep_->clock()->NowMonotonic();
  // RTT without timestamps: the timed segment is acknowledged.
  if (!s->parsedOptions.TS && RTTMeasureSeqNum.LessThan(s->ackNumber)) {
    updateRTO(now.Sub(RTTMeasureTime));
    RTTMeasureSeqNum = SndNxt;
  }
  if (ep_->SendTSOk && s->parsedOptions.TS) {
    ep_->updateRecentTimestamp(s->parsedOptions.TSVal, MaxSentAck, s->sequenceNumber);
  }
  bool hasDSACK = false;
  if (ep_->SACKPermitted) {
    // Only blocks inside [SndUna, SndNxt] are taken, so the scoreboard stays bounded.
    s->hasNewSACKInfo = insertReceivedSACKBlocks(&scoreboard, s->parsedOptions.SACKBlocks,
                                                 s->ackNumber, SndUna, SndNxt);
    // RACK learns from the newly SACKed segments; a DSACK widens its reorder window.
    if (rackEnabled()) hasDSACK = rc.walkSACK(s);
    setPipe(*this);
  }
  const seqnum::Value ack = s->ackNumber;
  const bool newData = ack.Add(-1u).InRange(SndUna, SndNxt);
  bool fastRetransmit = false;
  if (FastRecovery.Active) {
    if (newData && FastRecovery.Last.LessThan(ack)) leaveRecovery();
  } else {
    fastRetransmit = detectLoss(s);
  }
  if (rackEnabled()) rc.detectTLPRecovery(ack, s);
  SndWnd = s->window;

  if (zeroWindowProbing && SndWnd != 0 && (ack == SndUna || newData)) disableZeroWindowProbing();
  if (zeroWindowProbing && unackZeroWindowProbes > 0 && ack == SndUna) {
    // The answer to a probe, with the window still closed: nothing to send.
    unackZeroWindowProbes--;
    return;
  }

  if (newData) {
    DupAckCount = 0;
    if (ep_->SendTSOk && s->parsedOptions.TSEcr != 0) {
      ep_->mu.AssertHeld();  // acknowledgements are handled under the endpoint lock
      // Only an echo of a timestamp we sent for the data acknowledged here is a sample: a bogus
      // echo would otherwise pin the RTO at its maximum.
      const segment* head = writeList.Front();
      const uint32_t oldest =
          head != nullptr && head->xmitCount > 0 ? head->firstTSVal : ep_->lastTSValSent;
      if (auto r = echoedRTT(ep_->tsValNow(), s->parsedOptions.TSEcr, oldest, ep_->lastTSValSent)) {
        updateRTO(*r);
      }
    }
    // RFC 6298 5.3: every new ACK restarts the retransmission timer, or the probe that
    // replaces it.
    if (shouldSchedulePTO()) {
      rc.schedulePTO();
    } else {
      probeTimer.disable();
      resendTimer.enable(RTO);
    }
    seqnum::Size acked = SndUna.Size(ack);
    const seqnum::Value oldUna = SndUna;
    SndUna = ack;
    const int64_t origOutstanding = cs.Outstanding;
    while (acked > 0) {
      segment* seg = writeList.Front();
      if (seg == nullptr) break;
      if (acked < seg->logicalLen()) {
        const int64_t before = pCount(seg);
        seg->TrimFront(static_cast<int>(acked));
        seg->sequenceNumber = seg->sequenceNumber.Add(acked);
        cs.Outstanding -= before - pCount(seg);
        break;
      }
      if (seg == writeNext) updateWriteNext(seg->Next());
      if (ep_->SACKPermitted && !seg->acked && rackEnabled()) {
        rc.update(seg, s);
        rc.detectReorder(seg);
      }
      {
        sync::MutexLock l(&ep_->sndQueueMu);
        writeList.Remove(seg);
      }
      // A SACKed segment left SackedOut now; Outstanding counted it all along (outside
      // recovery nothing takes SACKed packets out of it, and in recovery setPipe recounts).
      if (seg->acked) SackedOut = std::max<int64_t>(SackedOut - pCount(seg), 0);
      cs.Outstanding -= pCount(seg);
      acked -= seg->logicalLen();
      seg->DecRef();
    }
    if (ep_->SACKPermitted) scoreboard.Delete(SndUna);
    detectSpuriousRecovery(hasDSACK, s->parsedOptions.TSEcr);
    if (!FastRecovery.Active) {
      cc->Update(origOutstanding - cs.Outstanding);
      if (FastRecovery.Last.LessThan(SndUna)) {
        // The recovery point is passed: an episode (if one ran) is over.
        if (rackEnabled() && state != sndState::Open && state != sndState::Disorder) {
          rc.exitedRecovery = true;
        }
        state = sndState::Open;
        reorderTimer.disable();
      }
    }
    ep_->updateSndBufferUsage(oldUna.Size(ack));
    if (cs.Outstanding < 0) cs.Outstanding = 0;
    setPipe(*this);
    if (SndUna == SndNxt) {
      cs.Outstanding = 0;
      firstRetransmittedSegXmitTime = MonotonicTime();
      resendTimer.disable();
      probeTimer.disable();
    }
  }
  if (ep_->SACKPermitted && rackEnabled()) {
    // RACK: segments sent well before the most recently delivered one are lost.
    rc.updateRACKReorderWindow();
    if (rc.detectLoss(s->rcvdTime) > 0 && !FastRecovery.Active) {
      cc->HandleLossDetected();
      enterRecovery();
      fastRetransmit = true;
    }
    if (FastRecovery.Active) rc.DoRecovery(nullptr, fastRetransmit);
  } else if (FastRecovery.Active) {
    lr_->DoRecovery(s, fastRetransmit);
    // With SACK the recovery round decides what is sent for this ACK (RFC 6675).
    if (ep_->SACKPermitted) return;
  }
  sendData();
}

// ---- zero window and the retransmission timer ------------------------------------------------

void sender::enableZeroWindowProbing() {
  if (!zeroWindowProbing) {
    dataTransferStats& st = ep_->mutableDataStats();
    st.zeroWindowEpisodes.fetch_add(1, std::memory_order_relaxed);
    st.zeroWindowSinceNs.store(ep_->clock()->NowMonotonic().Nanoseconds(),
                               std::memory_order_relaxed);
  }
  zeroWindowProbing = true;
  if (firstRetransmittedSegXmitTime == MonotonicTime()) {
    firstRetransmittedSegXmitTime = ep_->clock()->NowMonotonic();
  }
  resendTimer.enable(RTO);
}

void sender::disableZeroWindowProbing() {
  zeroWindowProbing = false;
  unackZeroWindowProbes = 0;
  firstRetransmittedSegXmitTime = MonotonicTime();
  resendTimer.disable();
  ep_->mutableDataStats().zeroWindowSinceNs.store(-1, std::memory_order_relaxed);
}

void sender::sendZeroWindowProbe() {
  unackZeroWindowProbes++;
  ep_->mutableDataStats().zeroWindowProbes.fetch_add(1, std::memory_order_relaxed);
  // An old byte: the peer must answer with its window.
  sendEmptySegment(header::TCPFlagAck, SndUna.Add(-1u));
  resendTimer.enable(RTO);
}

Error sender::retransmitTimerExpired() {
  if (!resendTimer.isInit() || !resendTimer.checkExpiration()) return kNoError;
  spuriousRecovery = false;
  retransmitTS = 0;
  segment* head = writeList.Front();
  if (head == nullptr) return kNoError;
  // The timeout ends a probe episode; no probe is armed in RTO recovery.
  rc.tlpRxtOut = false;
  probeTimer.disable();
  const MonotonicTime now = ep_->clock()->NowMonotonic();
  if (firstRetransmittedSegXmitTime == MonotonicTime()) {
    firstRetransmittedSegXmitTime = head->xmitTime;
  }
  const Duration elapsed = now.Sub(firstRetransmittedSegXmitTime);
  const Duration remaining = ep_->userTimeout != Duration(0) ? ep_->userTimeout - elapsed : maxRTO;
  if (remaining <= Duration(0) || unackZeroWindowProbes >= maxRetries) return ErrTimeout;
  RTO = std::min({2 * RTO, maxRTO, remaining});
  FastRecovery.Last = SndNxt.Add(-1u);
  if (FastRecovery.Active) leaveRecovery();
  recordRetransmitTS();
  state = sndState::RTORecovery;
  cc->HandleRTOExpired();
  cs.Outstanding = 0;
  // RFC 6675 5.1: SACK information is discarded; everything from SndUna goes again.
  scoreboard.Reset();
  // What the segments knew of SACK went with the scoreboard; a block the peer reports again
  // counts again.
  for (segment* seg = head; seg != nullptr; seg = seg->Next()) seg->acked = false;
  SackedOut = 0;
  updateWriteNext(head);
  if (zeroWindowProbing) {
    sendZeroWindowProbe();
    return kNoError;
  }
  if (writeNext->xmitCount > maxRetries) return ErrTimeout;
  ep_->mutableDataStats().rtoExpiries.fetch_add(1, std::memory_order_relaxed);
  sendData();
  return kNoError;
}

// ---- RACK and tail-loss probe timers --------------------------------------------------------

void sender::reorderTimerExpired() {
  if (!reorderTimer.isInit() || !reorderTimer.checkExpiration()) return;
  rc.reorderTimerExpired();
}

void sender::probeTimerExpired() {
  if (!probeTimer.isInit() || !probeTimer.checkExpiration()) return;
  dataTransferStats& st = ep_->mutableDataStats();
  const uint64_t before = st.segmentsSent.load(std::memory_order_relaxed);
  rc.probeTimerExpired();
  if (st.segmentsSent.load(std::memory_order_relaxed) != before) {
    st.tailLossProbes.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace pkg::tcpip::transport::tcp
