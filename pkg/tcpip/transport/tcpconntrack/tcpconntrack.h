// A passive observer of one TCP connection. It sees every segment of the connection in both
// directions without taking part, and tells the connection tracker whether the connection is still
// being set up, alive, reset or closed, and whether a segment is to be dropped.
//
// The two directions are "original" (from the side that sent the first SYN) and "reply".
//
//   tcpconntrack::TCB tcb;
//   tcb.Init(syn, 0);                                  // TrackConnecting
//   tcb.UpdateStateReply(syn_ack, 0);                  // TrackAlive
//   if (tcb.UpdateStateOriginal(seg, n) == tcpconntrack::TrackDrop) drop(seg);
//
// Contract:
// - Callers pass TCP headers they have validated: at least 20 bytes, with a data offset of at
//   least 5 words that lies within the given bytes; `payload_len` is the segment's data length.
// - A TCB is a plain value owned by its caller; it takes no lock (the connection tracker keeps it
//   under the connection's state lock). Copying a TCB keeps it consistent.
// - Sequence numbers compare with wrap-around (seqnum::Value); windows are in bytes after scaling.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCPCONNTRACK_TCPCONNTRACK_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCPCONNTRACK_TCPCONNTRACK_H_

#include <cstdint>

#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/seqnum/seqnum.h"

namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::tcpip::transport::tcpconntrack {

// What a segment did to the connection.
enum Result : int {
  TrackDrop = 0,              // not acceptable in the connection's state; the caller drops it
  TrackConnecting = 1,        // the handshake is not complete
  TrackAlive = 2,             // established (also for segments that are ignored once established)
  TrackReset = 3,             // a side sent an accepted reset
  TrackClosedReplyFirst = 4,  // both FINs acknowledged; the reply side sent its FIN first
  TrackClosedOriginalFirst = 5,  // as above, the original side first
};

// One direction as the observer sees it.
struct stream {
  seqnum::Value una;  // oldest sequence number not yet acknowledged by the other side
  seqnum::Value nxt;  // next sequence number this direction is expected to send
  seqnum::Value end;  // end of the window the other side opened for this direction
  bool finSeen = false;
  seqnum::Value fin;  // sequence number of this direction's FIN
  bool rstSeen = false;
  int shiftCnt = 0;  // scale for windows the other side advertises for this direction; -1 unknown

  // The FIN was sent and acknowledged.
  bool closed() const { return finSeen && fin.LessThan(una); }
  bool empty() const;
};

class TCB {
 public:
  TCB() = default;
  TCB(const TCB& o) { *this = o; }
  TCB& operator=(const TCB& o);

  // Starts tracking from the connection's first SYN. Returns TrackConnecting.
  Result Init(const header::TCP& syn, uint32_t payload_len);

  // Feed a segment of the given direction. When the result is not TrackDrop it becomes State().
  Result UpdateStateOriginal(const header::TCP& tcp, uint32_t payload_len);
  Result UpdateStateReply(const header::TCP& tcp, uint32_t payload_len);

  Result State() const { return state_; }
  // False once either side sent an accepted RST or both sides are closed.
  bool IsAlive() const;
  // True for a TCB that was never initialised.
  bool IsEmpty() const;

  seqnum::Value OriginalSendSequenceNumber() const { return original_.nxt; }
  seqnum::Value ReplySendSequenceNumber() const { return reply_.nxt; }

  const stream& OriginalForTesting() const { return original_; }
  const stream& ReplyForTesting() const { return reply_; }

 private:
  friend struct pkg::state::TypeOfImpl<TCB>;  // its saved-state record
  using Handler = Result (TCB::*)(const header::TCP&, uint32_t);

  Result handleSynSentOriginal(const header::TCP& tcp, uint32_t payload_len);
  Result handleSynSentReply(const header::TCP& tcp, uint32_t payload_len);
  Result handleEstablishedOriginal(const header::TCP& tcp, uint32_t payload_len);
  Result handleEstablishedReply(const header::TCP& tcp, uint32_t payload_len);
  Result established(const header::TCP& tcp, uint32_t payload_len, stream* s, stream* r);
  Result update(const header::TCP& tcp, uint32_t payload_len, stream* s, stream* r);

  stream reply_;
  stream original_;
  Handler handlerReply_ = nullptr;
  Handler handlerOriginal_ = nullptr;
  const stream* firstFin_ = nullptr;  // points into this TCB; fixed up on copy
  Result state_ = TrackDrop;
};

}  // namespace pkg::tcpip::transport::tcpconntrack

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCPCONNTRACK_TCPCONNTRACK_H_
