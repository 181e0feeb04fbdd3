// The receive side of a connection: acceptance, delivery in order, the out-of-order store, FIN
// handling, the advertised window and the receiver's round-trip estimate.
#include <algorithm>

#include "pkg/tcpip/transport/tcp/endpoint.h"

namespace pkg::tcpip::transport::tcp {

namespace {

// The per-segment memory overhead (segment record, packet record, largest IPv4 header): once
// this much arrived unacknowledged, a grown window is worth advertising.
constexpr seqnum::Size kWindowGrowThreshold = 248 + 320 + 60;

// The window that a header can carry at `scale`, in bytes.
seqnum::Size advertisable(seqnum::Size wnd, uint8_t scale) {
  if (scale >= 32) return 0;
  return std::min<seqnum::Size>(wnd >> scale, 0xffff) << scale;
}

// a comes after b in the heap order (the heap's top is the lowest sequence number).
bool laterSeq(const segment* a, const segment* b) {
  return b->sequenceNumber.LessThan(a->sequenceNumber);
}

}  // namespace

// ---- segmentHeap --------------------------------------------------------------------------

void segmentHeap::push(segment* s) {
  v_.push_back(s);
  std::push_heap(v_.begin(), v_.end(), laterSeq);
}

segment* segmentHeap::pop() {
  std::pop_heap(v_.begin(), v_.end(), laterSeq);
  segment* s = v_.back();
  v_.pop_back();
  return s;
}

void segmentHeap::clear(segment* keep) {
  const bool keepTop = keep != nullptr && !v_.empty() && v_.front() == keep;
  for (size_t i = keepTop ? 1 : 0; i < v_.size(); i++) v_[i]->DecRef();
  v_.resize(keepTop ? 1 : 0);
}

// ---- receiver -----------------------------------------------------------------------------

receiver::receiver(endpoint* ep, seqnum::Value irs, seqnum::Size wnd, uint8_t scale)
    : RcvNxt(irs.Add(1)),
      RcvAcc(irs.Add(1 + wnd)),
      RcvWndScale(scale),
      rcvWnd(wnd),
      rcvWUP(irs.Add(1)),
      lastRcvdAckTime(ep->clock()->NowMonotonic()),
      ep_(ep) {}

receiver::~receiver() { pending_.clear(); }

void endpoint::purgePendingRcvQueue() {
  if (rcv == nullptr) return;
  rcv->PendingBufUsed = 0;
  rcv->pendingClear();
}

bool receiver::acceptable(seqnum::Value seq, seqnum::Size len) const {
  const seqnum::Size w = advertisable(rcvWnd, RcvWndScale);
  const seqnum::Value acc = RcvNxt.Add(w);
  if (acc == RcvNxt) return len == 0 && seq == RcvNxt;
  if (len == 0) return RcvNxt.Size(seq) < w + 1 && RcvNxt.LessThanEq(seq);
  return RcvNxt.LessThan(seq.Add(len)) && seq.LessThanEq(acc);
}

seqnum::Size receiver::currentWindow() const {
  const int32_t cur = static_cast<int32_t>(rcvWnd - rcvWUP.Size(RcvNxt));
  return cur < 0 ? 0 : static_cast<seqnum::Size>(cur);
}

std::pair<seqnum::Value, uint16_t> receiver::getSendParams() {
  seqnum::Size newWnd = ep_->selectWindow();
  const seqnum::Size curWnd = currentWindow();
  const seqnum::Size unackLen = ep_->snd != nullptr ? ep_->snd->MaxSentAck.Size(RcvNxt) : 0;
  const int bufUsed = ep_->receiveBufferUsed();
  // Grow the window only when it pays: enough arrived to be worth an update, or the reader is
  // draining the buffer. The right edge never moves left.
  const bool toGrow = unackLen >= kWindowGrowThreshold || bufUsed <= prevBufUsed;
  if (newWnd > curWnd && toGrow) {
    // Capped at what a header can say, so that the edge stays where the peer believes it is.
    newWnd = std::min<seqnum::Size>(newWnd, seqnum::Size{0xffff} << std::min<int>(RcvWndScale, 16));
    RcvAcc = RcvNxt.Add(newWnd);
  } else {
    newWnd = curWnd;
  }
  // Silly-window avoidance: a closed window reopens only once it passed the update threshold.
  if (rcvWnd == 0 && newWnd != 0) {
    sync::MutexLock l(&ep_->rcvQueueMu);
    auto [crossed, above] =
        ep_->windowCrossedACKThresholdLocked(newWnd, ep_->ops.GetReceiveBufferSize());
    if (!crossed && !above) newWnd = 0;
  }
  rcvWnd = newWnd;
  rcvWUP = RcvNxt;
  prevBufUsed = bufUsed;
  uint32_t field = RcvWndScale >= 32 ? 0 : newWnd >> RcvWndScale;
  if (field > 0xffff) {
    field = 0xffff;
    rcvWnd = seqnum::Size{0xffff} << RcvWndScale;
  }
  return {RcvNxt, static_cast<uint16_t>(field)};
}

void receiver::updateRTT() {
  sync::MutexLock l(&ep_->rcvQueueMu);
  auto& p = ep_->RcvAutoParams;
  const MonotonicTime now = ep_->clock()->NowMonotonic();
  if (p.RTTMeasureTime == MonotonicTime()) {
    p.RTTMeasureTime = now;
    p.RTTMeasureSeqNumber = RcvNxt.Add(rcvWnd);
    return;
  }
  if (RcvNxt.LessThan(p.RTTMeasureSeqNumber)) return;
  const Duration rtt = now.Sub(p.RTTMeasureTime);
  if (p.RTT == Duration(0) || rtt < p.RTT) p.RTT = rtt;
  p.RTTMeasureTime = ep_->clock()->NowMonotonic();
  p.RTTMeasureSeqNumber = RcvNxt.Add(rcvWnd);
}

bool receiver::consumeSegment(segment* s, seqnum::Value segSeq, seqnum::Size segLen) {
  if (segLen > 0) {
    // The segment must contain RcvNxt.
    if (segSeq.Size(RcvNxt) >= segLen) return false;
    if (segSeq.LessThan(RcvNxt)) {
      const seqnum::Size diff = segSeq.Size(RcvNxt);
      segLen -= diff;
      s->sequenceNumber = s->sequenceNumber.Add(diff);
      s->TrimFront(static_cast<int>(diff));
      segSeq = RcvNxt;
    }
    ep_->readyToRead(s);
  } else if (segSeq != RcvNxt) {
    return false;
  }
  RcvNxt = segSeq.Add(segLen);
  // A sender that overran the window: keep the bytes and count the window as closed.
  if (RcvAcc.LessThan(RcvNxt)) RcvAcc = RcvNxt;
  TrimSACKBlockList(&ep_->sack, RcvNxt);

  if (s->flagIsSet(header::TCPFlagFin)) {
    RcvNxt = RcvNxt.Add(1);
    ep_->snd->sendEmptySegment(header::TCPFlagAck, ep_->snd->SndNxt);
    closed = true;
    ep_->readyToRead(nullptr);
    switch (ep_->EndpointState()) {
      case EndpointState::StateEstablished:
        ep_->setEndpointState(EndpointState::StateCloseWait);
        break;
      case EndpointState::StateFinWait1:
        if (s->flagIsSet(header::TCPFlagAck) && s->ackNumber == ep_->snd->SndNxt) {
          ep_->setEndpointState(EndpointState::StateTimeWait);
        } else {
          ep_->setEndpointState(EndpointState::StateClosing);
        }
        break;
      case EndpointState::StateFinWait2:
        ep_->setEndpointState(EndpointState::StateTimeWait);
        break;
      default:
        break;
    }
    // Nothing after the FIN is wanted; the caller may still use s when it is the top.
    pending_.clear(s);
    PendingBufUsed = pending_.empty() ? 0 : pending_.top()->segMemSize();
    ep_->connectionDirectionState.fetch_or(1);
    return true;
  }

  if (s->flagIsSet(header::TCPFlagAck) && s->ackNumber == ep_->snd->SndNxt) {
    switch (ep_->EndpointState()) {
      case EndpointState::StateFinWait1:
        ep_->setEndpointState(EndpointState::StateFinWait2);
        if (ep_->closed && ep_->finWait2Timer == nullptr) {
          std::weak_ptr<endpoint> weak = ep_->weak_from_this();
          ep_->finWait2Timer = ep_->clock()->AfterFunc(ep_->tcpLingerTimeout, [weak] {
            if (auto e = weak.lock()) e->finWait2TimerExpired();
          });
        }
        break;
      case EndpointState::StateClosing:
        ep_->setEndpointState(EndpointState::StateTimeWait);
        break;
      case EndpointState::StateLastAck:
        ep_->transitionToStateCloseLocked();
        break;
      default:
        break;
    }
  }
  return true;
}

ErrorOr<bool> receiver::handleRcvdSegmentClosing(segment* s, EndpointState st, bool epClosed) {
  bool rcvClosed;
  {
    sync::MutexLock l(&ep_->rcvQueueMu);
    rcvClosed = ep_->RcvClosed || closed;
  }
  const bool finReceived = st == EndpointState::StateCloseWait ||
                           st == EndpointState::StateLastAck || st == EndpointState::StateClosing;
  if (finReceived && RcvNxt.LessThan(s->sequenceNumber)) return true;
  const seqnum::Size payload = static_cast<seqnum::Size>(s->payloadSize());
  if (finReceived || st == EndpointState::StateFinWait1 || st == EndpointState::StateFinWait2) {
    if (ep_->snd->SndNxt.LessThan(s->ackNumber)) {
      ep_->snd->maybeSendOutOfWindowAck(s);
      return true;
    }
    const seqnum::Value endData = s->sequenceNumber.Add(payload);
    if (st != EndpointState::StateCloseWait && rcvClosed && RcvNxt.LessThan(endData)) {
      return ErrConnectionAborted;
    }
    const seqnum::Size segLen = s->logicalLen();
    const bool old = s->sequenceNumber.Add(segLen).LessThanEq(RcvNxt) || segLen == 0;
    if (st != EndpointState::StateFinWait1 && !old && epClosed) {
      // After the owner closed, only the peer's FIN ending exactly at RcvNxt + 1 is wanted.
      if (!s->flagIsSet(header::TCPFlagFin) || s->sequenceNumber.Add(segLen) != RcvNxt.Add(1)) {
        return ErrConnectionAborted;
      }
    }
  }
  if (rcvClosed && RcvNxt.LessThan(s->sequenceNumber.Add(payload))) return true;
  return false;
}

ErrorOr<bool> receiver::handleRcvdSegment(segment* s) {
  const seqnum::Value segSeq = s->sequenceNumber;
  const seqnum::Size segLen = static_cast<seqnum::Size>(s->payloadSize());
  const EndpointState st = ep_->EndpointState();
  if (!acceptable(segSeq, segLen)) {
    ep_->snd->maybeSendOutOfWindowAck(s);
    // The payload is refused, but the acknowledgement a segment carries still counts when it
    // lies inside the furthest window we ever offered (RcvAcc): a window that closed, or lost
    // a few bytes to scale rounding, while the peer was sending into it leaves the peer's
    // sequence number past RcvNxt, and dropping its ACKs as well would stall both directions
    // for good (our sender waits for them, our reader for room to write its reply).
    const bool ackCounts = st == EndpointState::StateEstablished && RcvNxt.LessThanEq(segSeq) &&
                           segSeq.LessThanEq(RcvAcc);
    return !ackCounts;
  }
  if (st != EndpointState::StateEstablished) {
    ErrorOr<bool> drop = handleRcvdSegmentClosing(s, st, ep_->closed);
    if (!drop || *drop) return drop;
  }
  lastRcvdAckTime = ep_->clock()->NowMonotonic();

  if (consumeSegment(s, segSeq, segLen)) {
    if (segLen > 0) updateRTT();
    // Deliver what the filled hole made contiguous.
    while (!closed && !pending_.empty()) {
      segment* p = pending_.top();
      const seqnum::Size plen = static_cast<seqnum::Size>(p->payloadSize());
      const bool old = plen > 0 ? p->sequenceNumber.Add(plen - 1).LessThan(RcvNxt)
                                : p->sequenceNumber.LessThan(RcvNxt);
      if (!old && !consumeSegment(p, p->sequenceNumber, plen)) break;
      // consumeSegment of a FIN may have emptied the store but for p itself.
      if (pending_.empty() || pending_.top() != p) break;
      pending_.pop();
      {
        sync::MutexLock l(&ep_->rcvQueueMu);
        PendingBufUsed -= p->segMemSize();
      }
      p->DecRef();
    }
    return false;
  }

  if (segLen > 0 || s->flagIsSet(header::TCPFlagFin)) {
    const int64_t size = ep_->ops.GetReceiveBufferSize();
    if (size > 0 && PendingBufUsed + static_cast<int64_t>(segLen) < size - (size >> 2)) {
      {
        sync::MutexLock l(&ep_->rcvQueueMu);
        PendingBufUsed += s->segMemSize();
      }
      s->IncRef();
      pending_.push(s);
      UpdateSACKBlocks(&ep_->sack, segSeq, segSeq.Add(segLen), RcvNxt);
      ep_->mutableDataStats().outOfOrderKept.fetch_add(1, std::memory_order_relaxed);
    }
    // A duplicate ACK at once, so that the peer learns of the hole.
    ep_->snd->sendEmptySegment(header::TCPFlagAck, ep_->snd->SndNxt);
  }
  return false;
}

std::pair<bool, bool> receiver::handleTimeWaitSegment(segment* s) {
  if (s->flagIsSet(header::TCPFlagRst)) return {false, false};
  if (s->flagIsSet(header::TCPFlagSyn) && RcvNxt.LessThan(s->sequenceNumber)) {
    return {false, true};
  }
  if (!s->flagIsSet(header::TCPFlagAck)) return {false, false};
  if (ep_->SendTSOk && s->parsedOptions.TS) {
    ep_->updateRecentTimestamp(s->parsedOptions.TSVal, ep_->snd->MaxSentAck, s->sequenceNumber);
  }
  if (s->sequenceNumber.Add(1) == RcvNxt && s->flagIsSet(header::TCPFlagFin)) {
    // A retransmitted FIN: our last ACK may be lost.
    ep_->snd->sendEmptySegment(header::TCPFlagAck, ep_->snd->SndNxt);
    return {true, false};
  }
  if (s->sequenceNumber != RcvNxt || s->payloadSize() != 0) {
    ep_->snd->sendEmptySegment(header::TCPFlagAck, ep_->snd->SndNxt);
  }
  return {false, false};
}

}  // namespace pkg::tcpip::transport::tcp
