// File: pkg/tcpip/stack/tcp_state.h
//
// Plain records of TCP connection state, and the TCP probe that receives them. TCP keeps some of
// them as its own live state (the receive auto-tuning parameters, the fast-recovery record, the
// CUBIC and RACK records); the others it fills from its endpoint, receiver and sender. A probe
// installed on the stack (`Stack::AddTCPProbe`) gets one `TCPEndpointState` snapshot of a
// connection after each segment the connection handled:
//
//   s->AddTCPProbe([](const stack::TCPEndpointState& st) {
//     log(st.ID.LocalPort, st.Sender.SndCwnd, st.Sender.RTTState.SRTT);
//   });
//
// Contract:
// - Plain values: copying a snapshot copies everything (the SACK lists included).
// - Sequence numbers are `seqnum::Value`, durations `Duration` (nanoseconds), times
//   `MonotonicTime` of the stack clock.
// - A probe runs on the task that handles the connection's segments, with the endpoint lock
//   held: it must not call into that endpoint, and should be quick. Endpoints read the probe once,
//   when they are made; one made while no probe was installed never calls one.
#ifndef TAMS_PKG_TCPIP_STACK_TCP_STATE_H_
#define TAMS_PKG_TCPIP_STACK_TCP_STATE_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/internal/tcp/tsoffset.h"
#include "pkg/tcpip/seqnum/seqnum.h"

namespace pkg::tcpip::stack {

// What both sides agreed in the handshake, and the peer's latest timestamp.
struct TCPEndpointStateInner {
  internal::tcp::TSOffset TSOffset;  // added to the clock's milliseconds for timestamp values
  bool SACKPermitted = false;
  bool SendTSOk = false;  // timestamps were agreed
  uint32_t RecentTS = 0;  // the latest timestamp value accepted from the peer
};

// The connection's 4-tuple; ports in host byte order.
struct TCPEndpointID {
  uint16_t LocalPort = 0;
  Address LocalAddress;
  uint16_t RemotePort = 0;
  Address RemoteAddress;
};

struct TCPRTTState {
  Duration SRTT{0};
  Duration RTTVar{0};
  bool SRTTInited = false;
};

// NewReno's (and SACK recovery's) fast-recovery episode.
struct TCPFastRecoveryState {
  bool Active = false;
  seqnum::Value First;  // the first sequence number retransmitted in this episode
  seqnum::Value Last;   // the recovery point: SndNxt when the episode began
  int64_t MaxCwnd = 0;  // the window may be inflated up to this
  seqnum::Value HighRxt;
  seqnum::Value RescueRxt;
};

// CUBIC's own state.
struct TCPCubicState {
  double WLastMax = 0;                  // packets: the window before the previous reduction
  double WMax = 0;                      // packets: the window just before the last reduction
  MonotonicTime T;                      // start of the current epoch
  Duration TimeSinceLastCongestion{0};  // filled only by snapshots
  double C = 0.4;
  double K = 0;  // seconds from T until the curve is back at WMax
  double Beta = 0.7;
  double WC = 0;    // the last cubic window computed
  double WEst = 0;  // the last TCP-friendly estimate computed
};

// RACK's record of the most recently delivered segment and its reorder window.
struct TCPRACKState {
  MonotonicTime XmitTime;     // send time of the most recently sent segment that was delivered
  seqnum::Value EndSequence;  // its end
  seqnum::Value FACK;         // highest end acknowledged, cumulatively or selectively
  Duration RTT{0};            // the last RACK RTT sample
  bool Reord = false;         // reordering has been seen (stays set)
  bool DSACKSeen = false;     // the last ACK carried a DSACK
  Duration ReoWnd{0};         // the reorder window
  uint8_t ReoWndIncr = 1;     // multiplier of the window
  int8_t ReoWndPersist = 0;   // recoveries left before the multiplier resets
  seqnum::Value RTTSeq;       // end of the round trip in which a DSACK last widened the window
};

struct TCPReceiverState {
  seqnum::Value RcvNxt;  // the next sequence number expected
  seqnum::Value RcvAcc;  // the right edge of the window last advertised
  uint8_t RcvWndScale = 0;
  int64_t PendingBufUsed = 0;  // memory held by out-of-order segments
};

struct TCPSenderState {
  MonotonicTime LastSendTime;
  int64_t DupAckCount = 0;
  int64_t SndCwnd = 0;  // packets
  int64_t Ssthresh = 0;
  int64_t SndCAAckCount = 0;
  int64_t Outstanding = 0;  // packets in flight
  int64_t SackedOut = 0;
  seqnum::Size SndWnd = 0;
  seqnum::Value SndUna;
  seqnum::Value SndNxt;
  seqnum::Value RTTMeasureSeqNum;
  MonotonicTime RTTMeasureTime;
  bool Closed = false;
  Duration RTO{0};
  TCPRTTState RTTState;
  int64_t MaxPayloadSize = 0;
  uint8_t SndWndScale = 0;
  seqnum::Value MaxSentAck;
  TCPFastRecoveryState FastRecovery;
  TCPCubicState Cubic;  // meaningful only while the sender uses CUBIC
  TCPRACKState RACKState;
  uint32_t RetransmitTS = 0;      // the timestamp value of the first retransmission
  bool SpuriousRecovery = false;  // the current recovery was found needless
};

struct TCPSACKInfo {
  std::vector<header::SACKBlock> Blocks;          // what this side reports, most recent first
  std::vector<header::SACKBlock> ReceivedBlocks;  // the peer's, ascending
  seqnum::Value MaxSACKED;
};

// Receive-buffer auto-tuning: a measurement round of what the reader consumed against the
// receiver's round trip.
struct RcvBufAutoTuneParams {
  MonotonicTime MeasureTime;    // start of the current measurement round
  int64_t CopiedBytes = 0;      // bytes read in the current round
  int64_t PrevCopiedBytes = 0;  // bytes read in the last round that grew the buffer
  int64_t RcvBufSize = 0;
  Duration RTT{0};  // the receiver's smallest round trip; 0 until measured
  Duration RTTVar{0};
  seqnum::Value RTTMeasureSeqNumber;
  MonotonicTime RTTMeasureTime;
  bool Disabled = false;
};

struct TCPRcvBufState {
  int64_t RcvBufUsed = 0;  // payload bytes waiting to be read
  RcvBufAutoTuneParams RcvAutoParams;
  bool RcvClosed = false;
};

struct TCPSndBufState {
  int64_t SndBufSize = 0;
  int64_t SndBufUsed = 0;  // queued and not yet acknowledged
  bool SndClosed = false;
  int64_t PacketTooBigCount = 0;
  int64_t SndMTU = 0;                   // path MTU learnt from packet-too-big errors
  uint32_t AutoTuneSndBufDisabled = 0;  // 1 once the user set the send buffer size
};

// One snapshot of a connection.
struct TCPEndpointState : TCPEndpointStateInner {
  TCPEndpointID ID;
  MonotonicTime SegTime;  // when the snapshot was taken
  TCPRcvBufState RcvBufState;
  TCPSndBufState SndBufState;
  TCPSACKInfo SACK;
  TCPReceiverState Receiver;
  TCPSenderState Sender;
};

// Receives a snapshot after each segment a connection handled.
using TCPProbeFunc = std::function<void(const TCPEndpointState&)>;

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_TCP_STATE_H_
