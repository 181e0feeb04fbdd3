/*
 * Judges the segments of a tracked TCP connection by running them through a pair of handlers, one
 * per direction, that a TCB holds as member pointers. Init seeds both streams from the first SYN
 * and installs the handshake handlers; an acceptable SYN from the reply side swaps in the
 * established pair. From then on both directions share update(), which checks a segment against
 * its sender's window and lets its ACK move the other stream. Init has to run first, since without
 * handlers the update calls return TrackDrop.
 */
#include "pkg/tcpip/transport/tcpconntrack/tcpconntrack.h"

namespace pkg::tcpip::transport::tcpconntrack {

namespace {

using header::TCPFlagAck;
using header::TCPFlagFin;
using header::TCPFlagRst;
using header::TCPFlagSyn;

// Payload plus one for SYN and one for FIN, limited to `window`.
uint32_t logicalLen(const header::TCP& tcp, uint32_t payload_len, uint32_t window) {
  uint32_t l = payload_len;
  uint8_t f = tcp.Flags();
  if (f & TCPFlagSyn) l++;
  if (f & TCPFlagFin) l++;
  return l < window ? l : window;
}

// C++ leaves a shift of a 32-bit value by 32 or more undefined, and a negative count means an
// unknown scale, so both give 0.
uint32_t shl(uint32_t v, int n) { return n < 0 || n >= 32 ? 0 : v << n; }

seqnum::Value Seq(uint32_t v) { return seqnum::Value(v); }

int windowScale(const header::TCP& tcp, bool is_ack) {
  return header::ParseSynOptions(tcp.Options(), is_ack).WS;
}

}  // namespace

bool stream::empty() const {
  return una.raw() == 0 && nxt.raw() == 0 && end.raw() == 0 && !finSeen && fin.raw() == 0 &&
         !rstSeen && shiftCnt == 0;
}

TCB& TCB::operator=(const TCB& o) {
  if (this == &o) return *this;
  reply_ = o.reply_;
  original_ = o.original_;
  handlerReply_ = o.handlerReply_;
  handlerOriginal_ = o.handlerOriginal_;
  // firstFin_ names a side by address, so the copy must point at its own stream; a pointer into
  // `o` would match neither side here.
  firstFin_ = o.firstFin_ == &o.original_ ? &original_
              : o.firstFin_ == &o.reply_  ? &reply_
                                          : nullptr;
  state_ = o.state_;
  return *this;
}

Result TCB::Init(const header::TCP& syn, uint32_t payload_len) {
  handlerReply_ = &TCB::handleSynSentReply;
  handlerOriginal_ = &TCB::handleSynSentOriginal;

  uint32_t iss = syn.SequenceNumber();
  original_.una = Seq(iss);
  // The SYN takes one sequence number: an iss of 1000 without payload gives una 1000 and nxt 1001.
  original_.nxt = original_.una.Add(logicalLen(syn, payload_len, UINT32_MAX));
  original_.end = original_.nxt;

  reply_.shiftCnt = windowScale(syn, false);
  reply_.una = Seq(0);
  reply_.nxt = Seq(0);
  // The reply side's sequence numbers are unknown until its SYN arrives, so until then reply_.end
  // holds the plain window size, counted from 0.
  reply_.end = Seq(syn.WindowSize());

  state_ = TrackConnecting;
  return state_;
}

Result TCB::UpdateStateOriginal(const header::TCP& tcp, uint32_t payload_len) {
  // An uninitialised TCB has no handler; nothing is acceptable to it.
  if (handlerOriginal_ == nullptr) return TrackDrop;
  Result r = (this->*handlerOriginal_)(tcp, payload_len);
  if (r != TrackDrop) state_ = r;
  return r;
}

Result TCB::UpdateStateReply(const header::TCP& tcp, uint32_t payload_len) {
  if (handlerReply_ == nullptr) return TrackDrop;
  Result r = (this->*handlerReply_)(tcp, payload_len);
  if (r != TrackDrop) state_ = r;
  return r;
}

bool TCB::IsAlive() const {
  // Reads the streams and not state_, because a segment ignored after a reset writes TrackAlive
  // over TrackReset.
  if (reply_.rstSeen || original_.rstSeen) return false;
  if (reply_.closed() && original_.closed()) return false;
  return true;
}

bool TCB::IsEmpty() const {
  return reply_.empty() && original_.empty() && firstFin_ == nullptr && state_ == TrackDrop;
}

Result TCB::handleSynSentOriginal(const header::TCP& tcp, uint32_t) {
  // Only a retransmission of the very first SYN is acceptable.
  if (tcp.Flags() != TCPFlagSyn || Seq(tcp.SequenceNumber()) != original_.una) return TrackDrop;
  // reply_.end is still a window size here; it can grow but not shrink.
  if (tcp.WindowSize() > reply_.end.raw()) reply_.end = Seq(tcp.WindowSize());
  return TrackConnecting;
}

Result TCB::handleSynSentReply(const header::TCP& tcp, uint32_t payload_len) {
  uint8_t flags = tcp.Flags();
  bool ack = flags & TCPFlagAck;
  if (ack) {
    // Unsigned wrap-around turns una < ack <= nxt into one comparison. With una 1000 and nxt 1001,
    // ack 1001 gives 0 and passes, while ack 1000 wraps to 4294967295 and ack 1002 gives 1, so
    // both are ignored.
    uint32_t a = tcp.AckNumber() - original_.una.raw() - 1;
    if (a >= original_.nxt.raw() - original_.una.raw()) return TrackConnecting;
  }
  if (flags & TCPFlagRst) {
    if (!ack) return TrackConnecting;
    reply_.rstSeen = true;
    return TrackReset;
  }
  if (!(flags & TCPFlagSyn)) return TrackConnecting;

  original_.shiftCnt = windowScale(tcp, ack);
  // Scaling counts only if both SYNs carried the option; 14 is the largest shift TCP allows.
  if (original_.shiftCnt == -1 || reply_.shiftCnt == -1) {
    original_.shiftCnt = 0;
    reply_.shiftCnt = 0;
  } else {
    if (original_.shiftCnt > 14) original_.shiftCnt = 14;
    if (reply_.shiftCnt > 14) reply_.shiftCnt = 14;
  }

  reply_.una = Seq(tcp.SequenceNumber());
  // This line and the next need reply_.end as a window size; the next then makes it a sequence
  // number. A SYN at 50000 with window 1000 and shift 2 ends at 54000.
  reply_.nxt = reply_.una.Add(logicalLen(tcp, payload_len, reply_.end.raw()));
  reply_.end = reply_.una.Add(shl(reply_.end.raw(), reply_.shiftCnt));

  uint32_t wnd = shl(tcp.WindowSize(), original_.shiftCnt);
  original_.end = original_.una.Add(wnd);
  if (ack) {
    seqnum::Value a = Seq(tcp.AckNumber());
    if (original_.una.LessThan(a)) original_.una = a;
    if (original_.end.LessThan(a.Add(wnd))) original_.end = a.Add(wnd);
  }

  handlerReply_ = &TCB::handleEstablishedReply;
  handlerOriginal_ = &TCB::handleEstablishedOriginal;
  return TrackAlive;
}

Result TCB::handleEstablishedOriginal(const header::TCP& tcp, uint32_t payload_len) {
  return established(tcp, payload_len, &original_, &reply_);
}

Result TCB::handleEstablishedReply(const header::TCP& tcp, uint32_t payload_len) {
  return established(tcp, payload_len, &reply_, &original_);
}

Result TCB::established(const header::TCP& tcp, uint32_t payload_len, stream* s, stream* r) {
  Result res = update(tcp, payload_len, s, r);
  if (res == TrackAlive && original_.closed() && reply_.closed()) {
    return firstFin_ == &original_ ? TrackClosedOriginalFirst : TrackClosedReplyFirst;
  }
  return res;
}

Result TCB::update(const header::TCP& tcp, uint32_t payload_len, stream* s, stream* r) {
  seqnum::Value seq = Seq(tcp.SequenceNumber());
  bool acceptable;
  // A shut window passes only an empty segment at una. Otherwise data need only overlap the
  // window, and a start exactly at `end` still counts.
  if (s->una == s->end) {
    acceptable = payload_len == 0 && seq == s->una;
  } else if (payload_len == 0) {
    acceptable = s->una.LessThanEq(seq) && seq.LessThanEq(s->end);
  } else {
    acceptable = s->una.LessThan(seq.Add(payload_len)) && seq.LessThanEq(s->end);
  }
  // Ignored segments report TrackAlive, not TrackDrop, and leave both streams untouched.
  if (!acceptable) return TrackAlive;

  uint8_t flags = tcp.Flags();
  if (flags & TCPFlagRst) {
    s->rstSeen = true;
    return TrackReset;
  }
  if (!(flags & TCPFlagAck) || (flags & TCPFlagSyn)) return TrackAlive;

  seqnum::Value ack = Seq(tcp.AckNumber());
  // An ACK beyond what the other side was seen to send voids the whole segment, its window and FIN
  // included.
  if (r->nxt.LessThan(ack)) return TrackAlive;
  if (r->una.LessThan(ack)) r->una = ack;
  seqnum::Value end = ack.Add(shl(tcp.WindowSize(), r->shiftCnt));
  if (r->end.LessThan(end)) r->end = end;

  uint32_t len = logicalLen(tcp, payload_len, s->una.Size(s->end));
  seqnum::Value nxt = seq.Add(len);
  if (s->nxt.LessThan(nxt)) s->nxt = nxt;

  if ((flags & TCPFlagFin) && !s->finSeen) {
    s->finSeen = true;
    // The FIN takes the last number of the segment: 100 bytes at 50001 plus a FIN give len 101 and
    // fin 50101.
    s->fin = seq.Add(len - 1);
    if (firstFin_ == nullptr) firstFin_ = s;
  }
  return TrackAlive;
}

}  // namespace pkg::tcpip::transport::tcpconntrack
