/*
 * Describes each TCP state record to the state package, so that connection state can be written to
 * bytes and read back. A definition pairs a stable string name with a list of fields, each a
 * string and a member pointer, and the order of that list gives the slots. Records nest: the
 * endpoint snapshot holds the sender's, receiver's and buffers' records, and the sender holds
 * those of its algorithms. Definitions alone do not make a record findable by name; the
 * registration function at the end enters them, after the types of other packages that their
 * fields use.
 */
#include "pkg/tcpip/stack/tcp_state_state.h"

#include <mutex>

#include "pkg/tcpip/header/tcp_state.h"
#include "pkg/tcpip/internal/tcp/tsoffset_state.h"
#include "pkg/tcpip/seqnum/seqnum_state.h"
#include "pkg/tcpip/tcpip_state.h"

namespace st = pkg::tcpip::stack;

// In this definition `T::T` reads twice: the first T is the local alias for the record, the second
// its member T, the start of the epoch. The elapsed time is saved as well, although only snapshots
// fill it, so a live CUBIC record carries its zero default there.
TAMS_STATE_DEFINE(st::TCPCubicState, b) {
  using T = st::TCPCubicState;
  b.Name("pkg/tcpip/stack.TCPCubicState")
      .Field("WLastMax", &T::WLastMax)
      .Field("WMax", &T::WMax)
      .Field("T", &T::T)
      .Field("TimeSinceLastCongestion", &T::TimeSinceLastCongestion)
      .Field("C", &T::C)
      .Field("K", &T::K)
      .Field("Beta", &T::Beta)
      .Field("WC", &T::WC)
      .Field("WEst", &T::WEst);
}

// The window multiplier and the recoveries left are saved beside the window itself, so a restored
// connection goes on with its widened window and its countdown.
TAMS_STATE_DEFINE(st::TCPRACKState, b) {
  using T = st::TCPRACKState;
  b.Name("pkg/tcpip/stack.TCPRACKState")
      .Field("XmitTime", &T::XmitTime)
      .Field("EndSequence", &T::EndSequence)
      .Field("FACK", &T::FACK)
      .Field("RTT", &T::RTT)
      .Field("Reord", &T::Reord)
      .Field("DSACKSeen", &T::DSACKSeen)
      .Field("ReoWnd", &T::ReoWnd)
      .Field("ReoWndIncr", &T::ReoWndIncr)
      .Field("ReoWndPersist", &T::ReoWndPersist)
      .Field("RTTSeq", &T::RTTSeq);
}

// Both addresses are of the `Address` type from the tcpip package, which is why that package's
// types are registered before this record.
TAMS_STATE_DEFINE(st::TCPEndpointID, b) {
  using T = st::TCPEndpointID;
  b.Name("pkg/tcpip/stack.TCPEndpointID")
      .Field("LocalPort", &T::LocalPort)
      .Field("LocalAddress", &T::LocalAddress)
      .Field("RemotePort", &T::RemotePort)
      .Field("RemoteAddress", &T::RemoteAddress);
}

TAMS_STATE_DEFINE(st::TCPFastRecoveryState, b) {
  using T = st::TCPFastRecoveryState;
  b.Name("pkg/tcpip/stack.TCPFastRecoveryState")
      .Field("Active", &T::Active)
      .Field("First", &T::First)
      .Field("Last", &T::Last)
      .Field("MaxCwnd", &T::MaxCwnd)
      .Field("HighRxt", &T::HighRxt)
      .Field("RescueRxt", &T::RescueRxt);
}

TAMS_STATE_DEFINE(st::TCPReceiverState, b) {
  using T = st::TCPReceiverState;
  b.Name("pkg/tcpip/stack.TCPReceiverState")
      .Field("RcvNxt", &T::RcvNxt)
      .Field("RcvAcc", &T::RcvAcc)
      .Field("RcvWndScale", &T::RcvWndScale)
      .Field("PendingBufUsed", &T::PendingBufUsed);
}

TAMS_STATE_DEFINE(st::TCPRTTState, b) {
  using T = st::TCPRTTState;
  b.Name("pkg/tcpip/stack.TCPRTTState")
      .Field("SRTT", &T::SRTT)
      .Field("RTTVar", &T::RTTVar)
      .Field("SRTTInited", &T::SRTTInited);
}

// Four of these fields are records with definitions of their own: RTTState, FastRecovery, Cubic
// and RACKState. A new member in one of them belongs in that record's definition, and the list
// here stays as it is.
TAMS_STATE_DEFINE(st::TCPSenderState, b) {
  using T = st::TCPSenderState;
  b.Name("pkg/tcpip/stack.TCPSenderState")
      .Field("LastSendTime", &T::LastSendTime)
      .Field("DupAckCount", &T::DupAckCount)
      .Field("SndCwnd", &T::SndCwnd)
      .Field("Ssthresh", &T::Ssthresh)
      .Field("SndCAAckCount", &T::SndCAAckCount)
      .Field("Outstanding", &T::Outstanding)
      .Field("SackedOut", &T::SackedOut)
      .Field("SndWnd", &T::SndWnd)
      .Field("SndUna", &T::SndUna)
      .Field("SndNxt", &T::SndNxt)
      .Field("RTTMeasureSeqNum", &T::RTTMeasureSeqNum)
      .Field("RTTMeasureTime", &T::RTTMeasureTime)
      .Field("Closed", &T::Closed)
      .Field("RTO", &T::RTO)
      .Field("RTTState", &T::RTTState)
      .Field("MaxPayloadSize", &T::MaxPayloadSize)
      .Field("SndWndScale", &T::SndWndScale)
      .Field("MaxSentAck", &T::MaxSentAck)
      .Field("FastRecovery", &T::FastRecovery)
      .Field("Cubic", &T::Cubic)
      .Field("RACKState", &T::RACKState)
      .Field("RetransmitTS", &T::RetransmitTS)
      .Field("SpuriousRecovery", &T::SpuriousRecovery);
}

// The two lists hold `header::SACKBlock` elements, whose type comes from the header package's
// registration. Their order carries meaning (most recent first in one, ascending in the other), so
// it has to survive a save.
TAMS_STATE_DEFINE(st::TCPSACKInfo, b) {
  using T = st::TCPSACKInfo;
  b.Name("pkg/tcpip/stack.TCPSACKInfo")
      .Field("Blocks", &T::Blocks)
      .Field("ReceivedBlocks", &T::ReceivedBlocks)
      .Field("MaxSACKED", &T::MaxSACKED);
}

TAMS_STATE_DEFINE(st::RcvBufAutoTuneParams, b) {
  using T = st::RcvBufAutoTuneParams;
  b.Name("pkg/tcpip/stack.RcvBufAutoTuneParams")
      .Field("MeasureTime", &T::MeasureTime)
      .Field("CopiedBytes", &T::CopiedBytes)
      .Field("PrevCopiedBytes", &T::PrevCopiedBytes)
      .Field("RcvBufSize", &T::RcvBufSize)
      .Field("RTT", &T::RTT)
      .Field("RTTVar", &T::RTTVar)
      .Field("RTTMeasureSeqNumber", &T::RTTMeasureSeqNumber)
      .Field("RTTMeasureTime", &T::RTTMeasureTime)
      .Field("Disabled", &T::Disabled);
}

// The auto-tuning parameters nest here as one field, so their nine values take a single slot of
// this record.
TAMS_STATE_DEFINE(st::TCPRcvBufState, b) {
  using T = st::TCPRcvBufState;
  b.Name("pkg/tcpip/stack.TCPRcvBufState")
      .Field("RcvBufUsed", &T::RcvBufUsed)
      .Field("RcvAutoParams", &T::RcvAutoParams)
      .Field("RcvClosed", &T::RcvClosed);
}

TAMS_STATE_DEFINE(st::TCPSndBufState, b) {
  using T = st::TCPSndBufState;
  b.Name("pkg/tcpip/stack.TCPSndBufState")
      .Field("SndBufSize", &T::SndBufSize)
      .Field("SndBufUsed", &T::SndBufUsed)
      .Field("SndClosed", &T::SndClosed)
      .Field("PacketTooBigCount", &T::PacketTooBigCount)
      .Field("SndMTU", &T::SndMTU)
      .Field("AutoTuneSndBufDisabled", &T::AutoTuneSndBufDisabled);
}

// Has a definition of its own because the endpoint snapshot saves its base part as a complete
// record.
TAMS_STATE_DEFINE(st::TCPEndpointStateInner, b) {
  using T = st::TCPEndpointStateInner;
  b.Name("pkg/tcpip/stack.TCPEndpointStateInner")
      .Field("TSOffset", &T::TSOffset)
      .Field("SACKPermitted", &T::SACKPermitted)
      .Field("SendTSOk", &T::SendTSOk)
      .Field("RecentTS", &T::RecentTS);
}

// The part it extends is no member a field can name: it is saved and loaded by hand, in slot 0.
TAMS_STATE_DEFINE(st::TCPEndpointState, b) {
  using T = st::TCPEndpointState;
  // `Slot` gives a name and a type without a member pointer, and it comes first, so the base part
  // takes slot 0 and the snapshot's own fields start at 1: ID is 1, SegTime 2, and so on to Sender
  // at 7. The numbers in the two functions below must follow this list; a field inserted in the
  // middle shifts each number after it in both.
  b.Name("pkg/tcpip/stack.TCPEndpointState")
      .Slot<st::TCPEndpointStateInner>("TCPEndpointStateInner")
      .Field("ID", &T::ID)
      .Field("SegTime", &T::SegTime)
      .Field("RcvBufState", &T::RcvBufState)
      .Field("SndBufState", &T::SndBufState)
      .Field("SACK", &T::SACK)
      .Field("Receiver", &T::Receiver)
      .Field("Sender", &T::Sender);
  b.Save([](pkg::state::Sink& s, const T& e) {
    // The cast binds a reference to the base part inside `e`, so only the four inherited members
    // go into this slot, not the whole snapshot.
    s.SaveValue(0, static_cast<const st::TCPEndpointStateInner&>(e));
    s.Save(1, &e.ID);
    s.Save(2, &e.SegTime);
    s.Save(3, &e.RcvBufState);
    s.Save(4, &e.SndBufState);
    s.Save(5, &e.SACK);
    s.Save(6, &e.Receiver);
    s.Save(7, &e.Sender);
  });
  b.Load([](pkg::state::Source& s, T& e) {
    // The pointer to the base part lets the load write the inherited members directly into `e`.
    // Each slot is read into the member that was saved under the same number.
    s.Load(0, static_cast<st::TCPEndpointStateInner*>(&e));
    s.Load(1, &e.ID);
    s.Load(2, &e.SegTime);
    s.Load(3, &e.RcvBufState);
    s.Load(4, &e.SndBufState);
    s.Load(5, &e.SACK);
    s.Load(6, &e.Receiver);
    s.Load(7, &e.Sender);
  });
}

namespace pkg::tcpip::stack {

// A call made while another thread is registering waits until that is done, so on return the
// records are entered whichever thread did the work. A new record needs a line here besides its
// declaration and definition.
void RegisterTCPStateTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // These packages supply types that the records below use as fields, such as addresses, SACK
    // blocks and the timestamp offset.
    tcpip::RegisterStateTypes();
    header::RegisterStateTypes();
    internal::tcp::RegisterStateTypes();
    using pkg::state::Register;
    // Records come before those that contain them: the CUBIC, RACK, fast-recovery and RTT records
    // precede the sender's, and the endpoint snapshot, which holds the rest directly or through
    // another record, is last.
    Register<TCPCubicState>();
    Register<TCPRACKState>();
    Register<TCPEndpointID>();
    Register<TCPFastRecoveryState>();
    Register<TCPReceiverState>();
    Register<TCPRTTState>();
    Register<TCPSenderState>();
    Register<TCPSACKInfo>();
    Register<RcvBufAutoTuneParams>();
    Register<TCPRcvBufState>();
    Register<TCPSndBufState>();
    Register<TCPEndpointStateInner>();
    Register<TCPEndpointState>();
  });
}

}  // namespace pkg::tcpip::stack
