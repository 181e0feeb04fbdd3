#include "pkg/tcpip/transport/tcp/reno_recovery.h"

#include "pkg/tcpip/transport/tcp/segment.h"

namespace pkg::tcpip::transport::tcp {

void renoRecovery::DoRecovery(segment* seg, bool fastRetransmit) {
  const seqnum::Value ack = seg->ackNumber;
  if (!ack.InRange(s_->sndUna(), s_->sndNxt().Add(1))) return;
  // Only a pure duplicate (no data, same window) says that a segment left the network.
  if (seg->logicalLen() != 0 || s_->sndWnd() != seg->window) return;
  fastRecoveryState& fr = s_->fastRecovery();
  congestionState& cs = s_->cwnd();
  if (!fastRetransmit && ack == fr.First) {
    // Another duplicate for the segment already retransmitted: inflate the window.
    if (cs.SndCwnd < fr.MaxCwnd) cs.SndCwnd++;
    return;
  }
  // The ACK that began the episode or a partial ACK: retransmit the next hole.
  fr.First = ack;
  s_->dupAckCount() = 0;
  s_->resendSegment();
  s_->sendData();
}

}  // namespace pkg::tcpip::transport::tcp
