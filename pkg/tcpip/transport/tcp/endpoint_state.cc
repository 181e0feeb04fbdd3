// Saved-state records of TCP endpoints, the checks before a save, and the resume of a loaded
// endpoint in a new stack.
#include "pkg/tcpip/transport/tcp/endpoint_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/task.h"
#include "pkg/fatal/fatal.h"
#include "pkg/log/log.h"
#include "pkg/tcpip/header/tcp_state.h"
#include "pkg/tcpip/internal/tcp/tsoffset_state.h"
#include "pkg/tcpip/ports/ports_state.h"
#include "pkg/tcpip/seqnum/seqnum_state.h"
#include "pkg/tcpip/stack/packet_buffer_state.h"
#include "pkg/tcpip/stack/stack_state.h"
#include "pkg/tcpip/tcpip_state.h"
#include "pkg/tcpip/transport/tcp/accept.h"

using pkg::state::Refuse;
using pkg::state::Sink;
using pkg::state::Source;
using namespace pkg::tcpip;                  // NOLINT: the records below name many types of these
using namespace pkg::tcpip::transport::tcp;  // NOLINT

namespace pkg::tcpip::transport::tcp {

// ---- wait groups -------------------------------------------------------------------------

namespace {

// A counting barrier. Wait lets callers through whenever the count is zero or below, so a group
// that nobody was added to never blocks.
class waitGroup {
 public:
  // Does not wake waiters, so only Done can let them go. Members must be counted before anyone
  // waits: a Wait that runs before the first Add returns at once.
  void Add(int n) {
    std::lock_guard l(mu_);
    count_ += n;
  }
  // With two members, the first Done leaves 1 and wakes nobody, and the second leaves 0 and wakes
  // every waiter. A count that drops below zero is accepted, which Resume relies on for an
  // endpoint that has no batch.
  void Done() {
    std::lock_guard l(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  // The condition is tested before the first sleep, so a Wait that comes after the last Done
  // returns immediately instead of missing the notification.
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The restore tasks that Resume starts.
waitGroup& asyncLoading() {
  // Allocated once and never deleted, so a restore task that is still running while the process
  // exits does not use a destroyed mutex.
  static waitGroup* wg = new waitGroup;
  return *wg;
}

}  // namespace

// One load's endpoints wait for each other in three groups: listeners come up once the
// connections are up, handshakes and connecting endpoints once connections and listeners are,
// bound endpoints last. The groups belong to the load, so endpoints of two loads, or of a load
// that failed, never wait for each other.
struct restoreBatch {
  // Counted when an endpoint in a connected state is loaded, and given back at the end of the
  // connected branch of Resume, whether or not the connection came up.
  waitGroup connected;
  // Given back by the handshake and connecting tasks. Only bound endpoints wait for it; a listener
  // must not, since those tasks themselves wait for listeners.
  waitGroup connecting;
  // Given back by the listen task once listen has succeeded or the endpoint has been put in the
  // error state.
  waitGroup listening;
};

// Waits for the restore tasks of the whole process, not of one load. Tasks are counted inside
// Resume, so a call made before the endpoints are resumed finds nothing to wait for and returns.
void AsyncLoadingWait() { asyncLoading().Wait(); }

namespace {

// These are the EtherType numbers of the two protocols. A loaded endpoint must name one of them as
// its network protocol, and each entry of its effectiveNetProtos must be one of them too.
constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;

// What a load in progress makes its endpoints in (the stack restored endpoints are registered
// into), and what it made.
struct restoreEnv {
  // Both pointers are set by LoadEndpoints before decoding starts and are passed to the
  // constructor of each endpoint that the factory makes.
  stack::Stack* stack = nullptr;
  protocol* proto = nullptr;
  std::shared_ptr<restoreBatch> batch = std::make_shared<restoreBatch>();
  // The owning references of the endpoints made so far. The arena's release function for endpoints
  // does nothing, so without this list a new endpoint would be destroyed as soon as the factory
  // returned its raw pointer.
  std::vector<std::shared_ptr<endpoint>> made;
  std::vector<endpoint*> loaded;  // in the order their loads completed
  // Filled by the segment factory. A pointer found in a saved list is looked up here before it is
  // followed.
  std::unordered_set<const segment*> segments;
  std::unordered_set<const segment*> placed;  // segments already on a list of some endpoint
};
// Set only while LoadEndpoints runs the decoder, and per thread, so loads on different threads
// each see their own environment. The factories and the after-load steps depend on running on the
// thread that called LoadEndpoints.
thread_local restoreEnv* tEnv = nullptr;

// Turns a load started in some other way into a refusal instead of a null dereference.
restoreEnv& env() {
  if (tEnv == nullptr) Refuse("a TCP endpoint can only be loaded through LoadEndpoints");
  return *tEnv;
}

// ---- the records that are not C++ types of their own ---------------------------------------

struct segmentEntrySaved {
  // A list is saved as its two ends plus these links in each segment. On load they are
  // provisional: loadList walks next from the head, checks the chain, and then builds the list
  // anew.
  segment* next = nullptr;
  segment* prev = nullptr;
};
struct segmentListSaved {
  segment* head = nullptr;
  segment* tail = nullptr;
};
struct segmentRefsSaved {
  // Only checked to be positive on load. The count itself is not put back: a loaded segment gets
  // its references afresh from the factory and from the list or store that takes it.
  int64_t refCount = 0;
};
struct endpointEntrySaved {
  endpoint* next = nullptr;
  endpoint* prev = nullptr;
};
struct endpointListSaved {
  endpoint* head = nullptr;
  endpoint* tail = nullptr;
};

struct acceptQueueSaved {
  // Connections are kept in queue order, so after a load they are accepted in the same order as
  // before.
  std::vector<endpoint*> endpoints;
  std::vector<endpoint*> pendingEndpoints;
  // Becomes the backlog that Resume hands to listen. A negative saved value is raised to 0 on
  // load.
  int32_t capacity = 0;
};

struct handshakeSaved {
  // The saver fills this record with a positional braced list, so the order of the fields here
  // must match the order of the values there. Swapping two fields of the same type would compile
  // and mix up their values.
  endpoint* listenEP = nullptr;
  // A handshakeState as a number. The load accepts 0 up to Completed and refuses anything else
  // before converting it back.
  int32_t state = 0;
  bool active = true;
  uint8_t flags = 0;
  seqnum::Value ackNum;
  seqnum::Value iss;
  uint32_t rcvWnd = 0;
  uint32_t sndWnd = 0;
  uint16_t mss = 0;
  // Clamped to -1..14 on load, while rcvWndScale is clamped to 0..14. The default of -1 lies
  // outside the possible shift counts, so it stays distinct from a scale of 0.
  int32_t sndWndScale = -1;
  int32_t rcvWndScale = 0;
  MonotonicTime startTime;
  Duration deferAccept{0};
  bool acked = false;
  header::TCPSynOptions sendSYNOpts;
  bool sampleRTTWithTSOnly = false;
};

struct cubicSaved {
  // Filled from, and copied back into, TCPCubicState by positional lists, so the field order here
  // is tied to the lists in both the saver and the loader.
  double WLastMax = 0;
  double WMax = 0;
  MonotonicTime T;
  Duration TimeSinceLastCongestion{0};
  double C = 0;
  double K = 0;
  double Beta = 0;
  double WC = 0;
  double WEst = 0;
};

struct receiveErrorsSaved {
  uint64_t ReceiveErrors = 0;
  uint64_t SegmentQueueDropped = 0;
  uint64_t ChecksumErrors = 0;
  uint64_t ListenOverflowSynDrop = 0;
  uint64_t ListenOverflowAckDrop = 0;
  uint64_t ZeroRcvWindowState = 0;
  uint64_t WantZeroRcvWindow = 0;
};
struct sendErrorsSaved {
  uint64_t SendErrors = 0;
  uint64_t SegmentSendToNetworkFailed = 0;
  uint64_t SynSendToNetworkFailed = 0;
  uint64_t Retransmits = 0;
  uint64_t FastRetransmit = 0;
  uint64_t Timeouts = 0;
};
struct statsSaved {
  // The saver writes a default-made record and the loader reads it into a local that it drops. The
  // fields keep the record's shape and carry no counts across a save.
  uint64_t SegmentsReceived = 0;
  uint64_t SegmentsSent = 0;
  uint64_t FailedConnectionAttempts = 0;
  receiveErrorsSaved ReceiveErrors;
  uint64_t ReadErrors = 0;
  sendErrorsSaved SendErrors;
  uint64_t WriteErrors = 0;
};

struct sndQueueInfoSaved {
  // Copied under the endpoint's sndQueueMu, and filled by position in the saver, so keep this
  // order in step with it.
  int32_t SndBufUsed = 0;
  bool SndClosed = false;
  int32_t SndMTU = 0;
  bool AutoTuneSndBufDisabled = false;
};

struct keepaliveSaved {
  Duration idle{0};
  Duration interval{0};
  int32_t count = 0;
  int32_t unacked = 0;
};

struct rackSaved {
  // Filled by a positional list in the saver, but copied back field by field in the loader. A
  // field inserted in the middle here needs its value at the same place in that list.
  MonotonicTime XmitTime;
  seqnum::Value EndSequence;
  seqnum::Value FACK;
  Duration RTT{0};
  bool Reord = false;
  bool DSACKSeen = false;
  Duration ReoWnd{0};
  // Raised to at least 1 on load, so a saved 0 comes back as 1.
  uint8_t ReoWndIncr = 1;
  // Signed, and a negative value is raised to 0 on load.
  int8_t ReoWndPersist = 0;
  seqnum::Value RTTSeq;
  bool exitedRecovery = false;
  Duration minRTT{0};
  bool tlpRxtOut = false;
  seqnum::Value tlpHighRxt;
};

struct receiverSaved {
  seqnum::Value RcvNxt;
  seqnum::Value RcvAcc;
  uint8_t RcvWndScale = 0;
  // Saved, but not used on load: the loader adds up the memory size of the out-of-order segments
  // it accepts and stores that sum instead.
  int32_t PendingBufUsed = 0;
  uint32_t rcvWnd = 0;
  seqnum::Value rcvWUP;
  int32_t prevBufUsed = 0;
  bool closed = false;
  MonotonicTime lastRcvdAckTime;
  // The out-of-order store, as plain pointers. These segments are on no linked list, so this
  // vector is the only thing that ties them to the receiver.
  std::vector<segment*> pendingRcvdSegments;
};

// Loss recovery and Reno keep nothing of their own: they work on the sender's state.
struct renoSaved {};
struct renoRecoverySaved {};
struct sackRecoverySaved {};

struct scoreboardSaved {
  // The scoreboard is rebuilt from these two values alone; the ranges it held are not part of the
  // record.
  uint16_t smss = 1;
  seqnum::Value maxSACKED;
};

struct segmentQueueSaved {
  segmentListSaved list;
  // Recorded as it was, but the loader freezes the inbox whatever this says, and Resume thaws it.
  bool frozen = false;
};

struct rttSaved {
  Duration SRTT{0};
  Duration RTTVar{0};
  bool SRTTInited = false;
};

struct senderSaved {
  MonotonicTime LastSendTime;
  int32_t DupAckCount = 0;
  int64_t SndCwnd = 0;
  int64_t Ssthresh = 0;
  int64_t SndCAAckCount = 0;
  int64_t Outstanding = 0;
  int64_t SackedOut = 0;
  uint32_t SndWnd = 0;
  // SndUna and SndNxt together tell whether data was in flight. If they differ, Resume starts the
  // retransmission timer of a connected endpoint.
  seqnum::Value SndUna;
  seqnum::Value SndNxt;
  seqnum::Value RTTMeasureSeqNum;
  MonotonicTime RTTMeasureTime;
  bool Closed = false;
  Duration RTO{0};
  int32_t MaxPayloadSize = 0;
  int32_t SndWndScale = 0;
  seqnum::Value MaxSentAck;
  // The fr fields are the sender's FastRecovery structure laid flat. In the record they carry the
  // longer FastRecovery names given in the definition below.
  bool frActive = false;
  seqnum::Value frFirst;
  seqnum::Value frLast;
  int64_t frMaxCwnd = 0;
  seqnum::Value frHighRxt;
  seqnum::Value frRescueRxt;
  // Stays at its zero defaults when the sender's congestion control is not cubicState. The loader
  // copies it only into a sender whose own control is cubicState.
  cubicSaved Cubic;
  rackSaved rc;
  uint32_t RetransmitTS = 0;
  bool SpuriousRecovery = false;
  MonotonicTime firstRetransmittedSegXmitTime;
  segmentListSaved writeList;
  // Null, or a segment that is also on writeList. The loader refuses any other value, because the
  // sender goes on from this position within the list.
  segment* writeNext = nullptr;
  rttSaved rtt;
  // A sndState as a number, accepted from 0 up to Disorder.
  int32_t state = 0;
  Duration minRTO{0};
  Duration maxRTO{0};
  uint32_t maxRetries = 0;
  scoreboardSaved scoreboard;
  renoSaved reno;
  renoRecoverySaved renoRecovery;
  sackRecoverySaved sackRecovery;
};

}  // namespace
}  // namespace pkg::tcpip::transport::tcp

namespace tcpns = pkg::tcpip::transport::tcp;
// These macros stand at global scope, outside the namespace that holds the records, hence the
// alias in front of each name.
TAMS_STATE_DECLARE(tcpns::segmentEntrySaved);
TAMS_STATE_DECLARE(tcpns::segmentListSaved);
TAMS_STATE_DECLARE(tcpns::segmentRefsSaved);
TAMS_STATE_DECLARE(tcpns::endpointEntrySaved);
TAMS_STATE_DECLARE(tcpns::endpointListSaved);
TAMS_STATE_DECLARE(tcpns::acceptQueueSaved);
TAMS_STATE_DECLARE(tcpns::handshakeSaved);
TAMS_STATE_DECLARE(tcpns::cubicSaved);
TAMS_STATE_DECLARE(tcpns::receiveErrorsSaved);
TAMS_STATE_DECLARE(tcpns::sendErrorsSaved);
TAMS_STATE_DECLARE(tcpns::statsSaved);
TAMS_STATE_DECLARE(tcpns::sndQueueInfoSaved);
TAMS_STATE_DECLARE(tcpns::keepaliveSaved);
TAMS_STATE_DECLARE(tcpns::rackSaved);
TAMS_STATE_DECLARE(tcpns::receiverSaved);
TAMS_STATE_DECLARE(tcpns::renoSaved);
TAMS_STATE_DECLARE(tcpns::renoRecoverySaved);
TAMS_STATE_DECLARE(tcpns::sackRecoverySaved);
TAMS_STATE_DECLARE(tcpns::scoreboardSaved);
TAMS_STATE_DECLARE(tcpns::segmentQueueSaved);
TAMS_STATE_DECLARE(tcpns::rttSaved);
TAMS_STATE_DECLARE(tcpns::senderSaved);

// Joins two string literals at compile time, so n must itself be a literal. TCP_NAME("sender")
// gives "pkg/tcpip/transport/tcp.sender". The name of a record is independent of its C++ type,
// which here is senderSaved.
#define TCP_NAME(n) "pkg/tcpip/transport/tcp." n

TAMS_STATE_DEFINE(segmentEntrySaved, b) {
  b.Name(TCP_NAME("segmentEntry"))
      .Field("next", &segmentEntrySaved::next)
      .Field("prev", &segmentEntrySaved::prev);
}
TAMS_STATE_DEFINE(segmentListSaved, b) {
  b.Name(TCP_NAME("segmentList"))
      .Field("head", &segmentListSaved::head)
      .Field("tail", &segmentListSaved::tail);
}
TAMS_STATE_DEFINE(segmentRefsSaved, b) {
  b.Name(TCP_NAME("segmentRefs")).Field("refCount", &segmentRefsSaved::refCount);
}
TAMS_STATE_DEFINE(endpointEntrySaved, b) {
  b.Name(TCP_NAME("endpointEntry"))
      .Field("next", &endpointEntrySaved::next)
      .Field("prev", &endpointEntrySaved::prev);
}
TAMS_STATE_DEFINE(endpointListSaved, b) {
  b.Name(TCP_NAME("endpointList"))
      .Field("head", &endpointListSaved::head)
      .Field("tail", &endpointListSaved::tail);
}
TAMS_STATE_DEFINE(acceptQueueSaved, b) {
  b.Name(TCP_NAME("acceptQueue"))
      .Field("endpoints", &acceptQueueSaved::endpoints)
      .Field("pendingEndpoints", &acceptQueueSaved::pendingEndpoints)
      .Field("capacity", &acceptQueueSaved::capacity);
}
TAMS_STATE_DEFINE(handshakeSaved, b) {
  using H = handshakeSaved;
  b.Name(TCP_NAME("handshake"))
      .Field("listenEP", &H::listenEP)
      .Field("state", &H::state)
      .Field("active", &H::active)
      .Field("flags", &H::flags)
      .Field("ackNum", &H::ackNum)
      .Field("iss", &H::iss)
      .Field("rcvWnd", &H::rcvWnd)
      .Field("sndWnd", &H::sndWnd)
      .Field("mss", &H::mss)
      .Field("sndWndScale", &H::sndWndScale)
      .Field("rcvWndScale", &H::rcvWndScale)
      .Field("startTime", &H::startTime)
      .Field("deferAccept", &H::deferAccept)
      .Field("acked", &H::acked)
      .Field("sendSYNOpts", &H::sendSYNOpts)
      .Field("sampleRTTWithTSOnly", &H::sampleRTTWithTSOnly);
}
TAMS_STATE_DEFINE(cubicSaved, b) {
  using C = cubicSaved;
  b.Name(TCP_NAME("cubicState"))
      .Field("WLastMax", &C::WLastMax)
      .Field("WMax", &C::WMax)
      .Field("T", &C::T)
      .Field("TimeSinceLastCongestion", &C::TimeSinceLastCongestion)
      .Field("C", &C::C)
      .Field("K", &C::K)
      .Field("Beta", &C::Beta)
      .Field("WC", &C::WC)
      .Field("WEst", &C::WEst);
}
TAMS_STATE_DEFINE(SACKInfo, b) {
  b.Name(TCP_NAME("SACKInfo"))
      .Field("Blocks", &SACKInfo::Blocks)
      .Field("NumBlocks", &SACKInfo::NumBlocks);
  // NumBlocks says how many entries of the fixed array Blocks are in use, so a value outside
  // 0..kMaxSACKBlocks would lead readers past its end. The count is set to 0 before the refusal,
  // so the object left behind holds no bad count, and the message reports the copy in n.
  b.AfterLoad([](SACKInfo& s) {
    if (s.NumBlocks < 0 || s.NumBlocks > kMaxSACKBlocks) {
      const int n = s.NumBlocks;
      s.NumBlocks = 0;
      Refuse(fmt::format("SACK block list of {} blocks", n));
    }
  });
}
TAMS_STATE_DEFINE(receiveErrorsSaved, b) {
  using R = receiveErrorsSaved;
  b.Name(TCP_NAME("ReceiveErrors"))
      .Field("ReceiveErrors", &R::ReceiveErrors)
      .Field("SegmentQueueDropped", &R::SegmentQueueDropped)
      .Field("ChecksumErrors", &R::ChecksumErrors)
      .Field("ListenOverflowSynDrop", &R::ListenOverflowSynDrop)
      .Field("ListenOverflowAckDrop", &R::ListenOverflowAckDrop)
      .Field("ZeroRcvWindowState", &R::ZeroRcvWindowState)
      .Field("WantZeroRcvWindow", &R::WantZeroRcvWindow);
}
TAMS_STATE_DEFINE(sendErrorsSaved, b) {
  using S = sendErrorsSaved;
  b.Name(TCP_NAME("SendErrors"))
      .Field("SendErrors", &S::SendErrors)
      .Field("SegmentSendToNetworkFailed", &S::SegmentSendToNetworkFailed)
      .Field("SynSendToNetworkFailed", &S::SynSendToNetworkFailed)
      .Field("Retransmits", &S::Retransmits)
      .Field("FastRetransmit", &S::FastRetransmit)
      .Field("Timeouts", &S::Timeouts);
}
TAMS_STATE_DEFINE(statsSaved, b) {
  using S = statsSaved;
  b.Name(TCP_NAME("Stats"))
      .Field("SegmentsReceived", &S::SegmentsReceived)
      .Field("SegmentsSent", &S::SegmentsSent)
      .Field("FailedConnectionAttempts", &S::FailedConnectionAttempts)
      .Field("ReceiveErrors", &S::ReceiveErrors)
      .Field("ReadErrors", &S::ReadErrors)
      .Field("SendErrors", &S::SendErrors)
      .Field("WriteErrors", &S::WriteErrors);
}
TAMS_STATE_DEFINE(sndQueueInfoSaved, b) {
  using S = sndQueueInfoSaved;
  b.Name(TCP_NAME("sndQueueInfo"))
      .Field("SndBufUsed", &S::SndBufUsed)
      .Field("SndClosed", &S::SndClosed)
      .Field("SndMTU", &S::SndMTU)
      .Field("AutoTuneSndBufDisabled", &S::AutoTuneSndBufDisabled);
}
TAMS_STATE_DEFINE(keepaliveSaved, b) {
  b.Name(TCP_NAME("keepalive"))
      .Field("idle", &keepaliveSaved::idle)
      .Field("interval", &keepaliveSaved::interval)
      .Field("count", &keepaliveSaved::count)
      .Field("unacked", &keepaliveSaved::unacked);
}
TAMS_STATE_DEFINE(rackSaved, b) {
  using R = rackSaved;
  b.Name(TCP_NAME("rackControl"))
      .Field("XmitTime", &R::XmitTime)
      .Field("EndSequence", &R::EndSequence)
      .Field("FACK", &R::FACK)
      .Field("RTT", &R::RTT)
      .Field("Reord", &R::Reord)
      .Field("DSACKSeen", &R::DSACKSeen)
      .Field("ReoWnd", &R::ReoWnd)
      .Field("ReoWndIncr", &R::ReoWndIncr)
      .Field("ReoWndPersist", &R::ReoWndPersist)
      .Field("RTTSeq", &R::RTTSeq)
      .Field("exitedRecovery", &R::exitedRecovery)
      .Field("minRTT", &R::minRTT)
      .Field("tlpRxtOut", &R::tlpRxtOut)
      .Field("tlpHighRxt", &R::tlpHighRxt);
}
TAMS_STATE_DEFINE(receiverSaved, b) {
  using R = receiverSaved;
  b.Name(TCP_NAME("receiver"))
      .Field("RcvNxt", &R::RcvNxt)
      .Field("RcvAcc", &R::RcvAcc)
      .Field("RcvWndScale", &R::RcvWndScale)
      .Field("PendingBufUsed", &R::PendingBufUsed)
      .Field("rcvWnd", &R::rcvWnd)
      .Field("rcvWUP", &R::rcvWUP)
      .Field("prevBufUsed", &R::prevBufUsed)
      .Field("closed", &R::closed)
      .Field("lastRcvdAckTime", &R::lastRcvdAckTime)
      .Field("pendingRcvdSegments", &R::pendingRcvdSegments);
}
// Records without fields. They still have a name, because the sender record has a field of each of
// these types.
TAMS_STATE_DEFINE(renoSaved, b) { b.Name(TCP_NAME("renoState")); }
TAMS_STATE_DEFINE(renoRecoverySaved, b) { b.Name(TCP_NAME("renoRecovery")); }
TAMS_STATE_DEFINE(sackRecoverySaved, b) { b.Name(TCP_NAME("sackRecovery")); }
TAMS_STATE_DEFINE(scoreboardSaved, b) {
  b.Name(TCP_NAME("SACKScoreboard"))
      .Field("smss", &scoreboardSaved::smss)
      .Field("maxSACKED", &scoreboardSaved::maxSACKED);
}
TAMS_STATE_DEFINE(segmentQueueSaved, b) {
  b.Name(TCP_NAME("segmentQueue"))
      .Field("list", &segmentQueueSaved::list)
      .Field("frozen", &segmentQueueSaved::frozen);
}
TAMS_STATE_DEFINE(rttSaved, b) {
  b.Name(TCP_NAME("rtt"))
      .Field("SRTT", &rttSaved::SRTT)
      .Field("RTTVar", &rttSaved::RTTVar)
      .Field("SRTTInited", &rttSaved::SRTTInited);
}
TAMS_STATE_DEFINE(senderSaved, b) {
  using S = senderSaved;
  b.Name(TCP_NAME("sender"))
      .Field("LastSendTime", &S::LastSendTime)
      .Field("DupAckCount", &S::DupAckCount)
      .Field("SndCwnd", &S::SndCwnd)
      .Field("Ssthresh", &S::Ssthresh)
      .Field("SndCAAckCount", &S::SndCAAckCount)
      .Field("Outstanding", &S::Outstanding)
      .Field("SackedOut", &S::SackedOut)
      .Field("SndWnd", &S::SndWnd)
      .Field("SndUna", &S::SndUna)
      .Field("SndNxt", &S::SndNxt)
      .Field("RTTMeasureSeqNum", &S::RTTMeasureSeqNum)
      .Field("RTTMeasureTime", &S::RTTMeasureTime)
      .Field("Closed", &S::Closed)
      .Field("RTO", &S::RTO)
      .Field("MaxPayloadSize", &S::MaxPayloadSize)
      .Field("SndWndScale", &S::SndWndScale)
      .Field("MaxSentAck", &S::MaxSentAck)
      .Field("FastRecoveryActive", &S::frActive)
      .Field("FastRecoveryFirst", &S::frFirst)
      .Field("FastRecoveryLast", &S::frLast)
      .Field("FastRecoveryMaxCwnd", &S::frMaxCwnd)
      .Field("FastRecoveryHighRxt", &S::frHighRxt)
      .Field("FastRecoveryRescueRxt", &S::frRescueRxt)
      .Field("Cubic", &S::Cubic)
      .Field("rc", &S::rc)
      .Field("RetransmitTS", &S::RetransmitTS)
      .Field("SpuriousRecovery", &S::SpuriousRecovery)
      .Field("firstRetransmittedSegXmitTime", &S::firstRetransmittedSegXmitTime)
      .Field("writeList", &S::writeList)
      .Field("writeNext", &S::writeNext)
      .Field("rtt", &S::rtt)
      .Field("state", &S::state)
      .Field("minRTO", &S::minRTO)
      .Field("maxRTO", &S::maxRTO)
      .Field("maxRetries", &S::maxRetries)
      .Field("scoreboard", &S::scoreboard)
      .Field("reno", &S::reno)
      .Field("renoRecovery", &S::renoRecovery)
      .Field("sackRecovery", &S::sackRecovery);
}

// ---- segment -------------------------------------------------------------------------------

namespace pkg::tcpip::transport::tcp {
namespace {
// Positions of the entries that the segment definition declares, counted from 0: kSegEntry is 0
// and kSegLost is 20. Both sequences must stay the same length and in the same order. A new field
// goes into the definition and into this list at the same place, or later values would be stored
// under the wrong names.
enum segmentSlot : size_t {
  kSegEntry,
  kSegRefs,
  kSegEp,
  kSegQFlags,
  kSegPkt,
  kSegSeq,
  kSegAck,
  kSegFlags,
  kSegWindow,
  kSegCsum,
  kSegCsumValid,
  kSegParsedOptions,
  kSegOptions,
  kSegHasNewSACKInfo,
  kSegRcvdTime,
  kSegXmitTime,
  kSegXmitCount,
  kSegFirstTSVal,
  kSegAcked,
  kSegDataMemSize,
  kSegLost,
};
}  // namespace
}  // namespace pkg::tcpip::transport::tcp

TAMS_STATE_DEFINE(segment, b) {
  // Field entries name a member of segment directly. Slot entries have no member of that type: the
  // saver computes their value, and the loader reads it into a local and rebuilds the real member
  // from it.
  b.Name(TCP_NAME("segment"))
      .Slot<segmentEntrySaved>("segmentEntry")
      .Slot<segmentRefsSaved>("segmentRefs")
      .Slot<bool>("ep")
      .Field("qFlags", &segment::qFlags)
      .Field("pkt", &segment::pkt)
      .Field("sequenceNumber", &segment::sequenceNumber)
      .Field("ackNumber", &segment::ackNumber)
      .Field("flags", &segment::flags)
      .Field("window", &segment::window)
      .Field("csum", &segment::csum)
      .Field("csumValid", &segment::csumValid)
      .Field("parsedOptions", &segment::parsedOptions)
      .Slot<int32_t>("options")
      .Field("hasNewSACKInfo", &segment::hasNewSACKInfo)
      .Field("rcvdTime", &segment::rcvdTime)
      .Field("xmitTime", &segment::xmitTime)
      .Field("xmitCount", &segment::xmitCount)
      .Field("firstTSVal", &segment::firstTSVal)
      .Field("acked", &segment::acked)
      .Field("dataMemSize", &segment::dataMemSize)
      .Field("lost", &segment::lost);
  // A load takes its segments from the pool; the arena drops its reference when it goes.
  b.Factory(
      []() -> void* {
        // The segment starts with the reference that the arena's release function later drops. It
        // is also noted in the environment, so that list loading can tell segments of this load
        // from any other pointer.
        segment* s = newSegment();
        if (tEnv != nullptr) tEnv->segments.insert(s);
        return s;
      },
      [](void* p) { static_cast<segment*>(p)->DecRef(); });
  b.LoadOnly();
  b.Save([](Sink& s, const segment& seg) {
    // Saves the neighbours rather than a position, which is why segments that are on no list must
    // have their links cleared before they are encoded.
    s.SaveValue(kSegEntry, segmentEntrySaved{seg.Next(), seg.Prev()});
    s.SaveValue(kSegRefs, segmentRefsSaved{seg.ReadRefs()});
    // Only whether the segment had an owner is recorded, not which one. The loader does not read
    // this entry, because ownership is set again by the endpoint that takes the segment.
    s.SaveValue(kSegEp, seg.ep != nullptr);
    s.Save(kSegQFlags, &seg.qFlags);
    s.Save(kSegPkt, &seg.pkt);
    s.Save(kSegSeq, &seg.sequenceNumber);
    s.Save(kSegAck, &seg.ackNumber);
    s.Save(kSegFlags, &seg.flags);
    s.Save(kSegWindow, &seg.window);
    s.Save(kSegCsum, &seg.csum);
    s.Save(kSegCsumValid, &seg.csumValid);
    s.Save(kSegParsedOptions, &seg.parsedOptions);
    // The options are a view into the packet's transport header, so their length is enough to find
    // them again once the packet is loaded.
    s.SaveValue(kSegOptions, static_cast<int32_t>(seg.options.size()));
    s.Save(kSegHasNewSACKInfo, &seg.hasNewSACKInfo);
    s.Save(kSegRcvdTime, &seg.rcvdTime);
    s.Save(kSegXmitTime, &seg.xmitTime);
    s.Save(kSegXmitCount, &seg.xmitCount);
    s.Save(kSegFirstTSVal, &seg.firstTSVal);
    s.Save(kSegAcked, &seg.acked);
    s.Save(kSegDataMemSize, &seg.dataMemSize);
    s.Save(kSegLost, &seg.lost);
  });
  b.Load([](Source& s, segment& seg) {
    segmentEntrySaved e;
    s.Load(kSegEntry, &e);
    // Raw links from the saved data, not yet checked. They are trusted for nothing until loadList
    // has compared each target with the segments this load made.
    seg.SetNext(e.next);
    seg.SetPrev(e.prev);
    segmentRefsSaved r;
    s.Load(kSegRefs, &r);
    // A live segment has at least one reference, so zero or less marks damaged data. The number
    // has no other use here.
    if (r.refCount <= 0) Refuse(fmt::format("segment with reference count {}", r.refCount));
    // The owner is the endpoint whose list takes the segment (it charges it again).
    seg.ep = nullptr;
    uint8_t q = 0;
    s.Load(kSegQFlags, &q);
    // A segment was marked for the receive side, for the send side, or not at all; a combination
    // of marks is refused. The mark is then cleared, and chargeReceive sets it again for received
    // segments. Segments of a write list stay unmarked.
    if (q != 0 && q != recvQ && q != sendQ) Refuse(fmt::format("segment queue mark {}", q));
    seg.qFlags = 0;
    // The segment holds a reference of its own to its packet; it waits for the packet to be
    // complete (checked) before its options are attached to the packet's header.
    stack::PacketBuffer* pkt = nullptr;
    s.LoadWait(kSegPkt, &pkt);
    // Taken in addition to the reference through which the packet was loaded, so the packet
    // outlives that one for as long as the segment holds it.
    if (pkt != nullptr) pkt->IncRef();
    seg.pkt = pkt;
    s.Load(kSegSeq, &seg.sequenceNumber);
    s.Load(kSegAck, &seg.ackNumber);
    s.Load(kSegFlags, &seg.flags);
    s.Load(kSegWindow, &seg.window);
    s.Load(kSegCsum, &seg.csum);
    s.Load(kSegCsumValid, &seg.csumValid);
    s.Load(kSegParsedOptions, &seg.parsedOptions);
    int32_t optLen = 0;
    s.Load(kSegOptions, &optLen);
    s.Load(kSegHasNewSACKInfo, &seg.hasNewSACKInfo);
    s.Load(kSegRcvdTime, &seg.rcvdTime);
    s.Load(kSegXmitTime, &seg.xmitTime);
    s.Load(kSegXmitCount, &seg.xmitCount);
    s.Load(kSegFirstTSVal, &seg.firstTSVal);
    s.Load(kSegAcked, &seg.acked);
    s.Load(kSegDataMemSize, &seg.dataMemSize);
    s.Load(kSegLost, &seg.lost);
    // Left empty until the after-load step, so the view never points into a header that has not
    // been loaded.
    seg.options = {};
    // optLen is captured by value because it is a local of the load function, which has returned
    // by the time this runs.
    s.AfterLoad([&seg, optLen] {
      if (optLen == 0) return;
      if (seg.pkt == nullptr || optLen < 0) {
        Refuse(fmt::format("segment with {} option bytes and no packet", optLen));
      }
      // The fixed TCP header is 20 bytes and the options follow it. With 12 option bytes the
      // header must be at least 32 bytes long, and the view then covers bytes 20 to 31. A shorter
      // header is refused, as the view would run past its end.
      std::span<uint8_t> hdr = seg.pkt->TransportHeader().Slice();
      if (hdr.size() < header::TCPMinimumSize + static_cast<size_t>(optLen)) {
        Refuse(fmt::format("segment with {} option bytes in a header of {}", optLen, hdr.size()));
      }
      seg.options = std::span<const uint8_t>(hdr).subspan(header::TCPMinimumSize,
                                                          static_cast<size_t>(optLen));
    });
  });
}

// ---- endpoint ------------------------------------------------------------------------------

namespace pkg::tcpip::transport::tcp {
namespace {

// The same contract as segmentSlot: one entry for each Field or Slot of the endpoint definition,
// in the same order, from kTSOffset at 0 to kTcpRecovery at 59. The saver and the loader both
// address values through these positions.
enum endpointSlot : size_t {
  kTSOffset,
  kSACKPermitted,
  kSack,
  kSendTSOk,
  kRecentTS,
  kInfo,
  kHardError,
  kLastError,
  kRcvBufUsed,
  kRcvClosed,
  kRcvAutoMeasureTime,
  kRcvAutoCopiedBytes,
  kRcvAutoPrevCopiedBytes,
  kRcvAutoRTT,
  kRcvAutoRTTMeasureTime,
  kRcvAutoRTTMeasureSeqNumber,
  kRcvAutoDisabled,
  kRcvQueue,
  kState,
  kConnectionDirectionState,
  kBoundNICID,
  kIPv4TTL,
  kIPv6HopLimit,
  kIsConnectNotified,
  kH,
  kPortFlags,
  kBoundBindToDevice,
  kBoundPortFlags,
  kBoundDest,
  kEffectiveNetProtos,
  kRecentTSTime,
  kShutdownFlags,
  kSegmentQueue,
  kUserMSS,
  kMaxSynRetries,
  kWindowClamp,
  kSndQueueInfo,
  kLastTSValSent,
  kCC,
  kKeepalive,
  kUserTimeout,
  kDeferAccept,
  kAcceptQueue,
  kRcv,
  kSnd,
  kConnectingAddress,
  kAmss,
  kSendTOS,
  kGSO,
  kTcpLingerTimeout,
  kClosed,
  kTxHash,
  kOpsSendBufferSize,
  kOpsReceiveBufferSize,
  kOpsBools,
  kOpsBindToDevice,
  kOpsLinger,
  kLastOutOfWindowAckTime,
  kStats,
  kTcpRecovery,
};

// The boolean socket options, saved in this order as one list.
constexpr int kOpsBoolCount = 11;
// The loader reads this list by index: 0 is keep-alive, 1 the delay option, and so on up to 10 for
// receive TOS. A new option needs its value here, a larger kOpsBoolCount and a setter call with
// the new index.
std::vector<uint8_t> saveBoolOptions(const SocketOptions& o) {
  return {o.GetKeepAlive(), o.GetDelayOption(), o.GetCorkOption(), o.GetReuseAddress(),
          o.GetReusePort(), o.GetV6Only(),      o.GetQuickAck(),   o.GetMulticastLoop(),
          o.GetBroadcast(), o.GetNoChecksum(),  o.GetReceiveTOS()};
}

// The kinds macro expands to one "+1" per error kind, so a table of three kinds would give 0+1+1+1
// = 3. The count follows the table without being maintained by hand.
constexpr uint8_t kErrorKinds = 0
#define PKG_COUNT_KIND(name, message, ignore) +1
    PKG_TCPIP_ERROR_KINDS(PKG_COUNT_KIND)
#undef PKG_COUNT_KIND
    ;

// Accepts 0 up to and including kErrorKinds. The check comes before the cast, so no Error is made
// from a number outside the table.
Error errorFromKind(uint8_t k) {
  if (k > kErrorKinds) Refuse(fmt::format("error kind {}", k));
  return Error(static_cast<ErrorKind>(k));
}

// Takes the raw number, because the loader must reject a bad one before converting it to
// EndpointState: 0 and 16 are both refused.
bool validState(uint32_t s) { return s >= 1 && s <= 15; }

// The doubled braces are how fmt prints a single literal brace, so the text comes out as one
// braced group of four named values.
std::string idString(const stack::TransportEndpointID& id) {
  return fmt::format("{{LocalPort:{} LocalAddress:{} RemotePort:{} RemoteAddress:{}}}",
                     id.LocalPort, id.LocalAddress.String(), id.RemotePort,
                     id.RemoteAddress.String());
}

// An empty list gives two null pointers. The segments in between are not copied here; they are
// reached through the links saved with each segment.
segmentListSaved saveList(const segmentList& l) { return {l.Front(), l.Back()}; }

// Rebuilds a list from a saved head, following the saved links. Refuses lists that do not hold
// together: a cycle, a link to a segment the load did not make, a segment already on a list, an
// end that is not the saved tail.
void loadList(const segmentListSaved& saved, segmentList* out, std::vector<segment*>* order) {
  // The environment is shared by all endpoints of the load, so the checks below also catch a
  // segment that two different endpoints claim.
  restoreEnv& e = env();
  std::vector<segment*> got;
  // Each segment is looked up among those of this load before its Next is read, so a foreign
  // pointer is refused without being followed.
  for (segment* s = saved.head; s != nullptr; s = s->Next()) {
    if (!e.segments.contains(s)) Refuse("segment list links to a segment of no load");
    // This test also ends a cycle. For links A to B and back to A, the second visit to A finds it
    // already placed and refuses the list, so the loop cannot run forever.
    if (!e.placed.insert(s).second) Refuse("segment on two lists");
    if (s->pkt == nullptr) Refuse("segment without packet on a list");
    got.push_back(s);
  }
  // An empty walk must go with a null tail. This catches a chain cut short: if A and B were
  // reached but the saved tail is C, the list is refused.
  if ((got.empty() ? nullptr : got.back()) != saved.tail) {
    Refuse("segment list whose links do not end at its tail");
  }
  // A second pass, after the whole chain has been checked. The new list links segments through the
  // same next and prev members, so adding them during the walk would overwrite the links still to
  // be followed.
  for (segment* s : got) {
    s->IncRef();  // the list's own reference
    out->PushBack(s);
  }
  // Optional. Callers use it to visit the segments again, either to charge them or to check that a
  // pointer is on the list.
  if (order != nullptr) *order = std::move(got);
}

// Charges a received segment to the endpoint. Its size is taken from the packet as loaded,
// replacing the saved dataMemSize. The packet must not be null, which both loadList and the
// out-of-order loading check before they get here.
void chargeReceive(endpoint& ep, segment* s) {
  s->dataMemSize = s->pkt->MemSize();
  s->setOwner(&ep, recvQ);
}

// What a load keeps of an endpoint until the endpoint is complete.
struct endpointLoad {
  // Errors stay plain bytes until errorFromKind has checked them; the state below is likewise kept
  // as a number until validState has.
  uint8_t hardError = 0;
  uint8_t lastError = 0;
  segmentListSaved rcvQueue;
  uint32_t state = 0;
  uint32_t connectionDirectionState = 0;
  // Null when the saved endpoint had no handshake. The same holds for rcv and snd: each part of
  // the endpoint is built only if its record is present.
  handshakeSaved* h = nullptr;
  segmentQueueSaved segmentQueue;
  sndQueueInfoSaved sndQueue;
  keepaliveSaved keepalive;
  acceptQueueSaved acceptQueue;
  receiverSaved* rcv = nullptr;
  senderSaved* snd = nullptr;
  int64_t sendBufferSize = 0;
  int64_t receiveBufferSize = 0;
  std::vector<uint8_t> bools;
  int32_t bindToDevice = 0;
  LingerOption linger;
};

// Makes an owning reference from a loaded pointer. This works because the factory created the
// endpoint through make_shared and the environment still owns it.
std::shared_ptr<endpoint> shared(endpoint* e) {
  if (e == nullptr) Refuse("an empty endpoint reference");
  return e->shared_from_this();
}

// The half of beforeSave that depends on the state (under mu).
void beforeSaveLocked(endpoint& ep, bool* closeNow) TAMS_REQUIRES(ep.mu) {
  // Decides between three outcomes for an endpoint with a peer: save it as it is, refuse the whole
  // save, or reset the connection and let beforeSave close it.
  const EndpointState st = ep.EndpointState();
  if (connected(st) || st == EndpointState::StateSynSent || st == EndpointState::StateSynRecv) {
    // An endpoint without a route has neither capability, so it ends in the refusal below. Save
    // and restore support is asked first; permission to disconnect matters only when that is
    // absent.
    const bool canSave = ep.route != nullptr && ep.route->HasSaveRestoreCapability();
    if (canSave) return;
    const bool canDisconnect = ep.route != nullptr && ep.route->HasDisconnectOkCapability();
    if (!canDisconnect) {
      Refuse(SaveRejectionText(
          fmt::format("endpoint cannot be saved in connected state: local {}:{}, remote {}:{}",
                      ep.info.ID.LocalAddress.String(), ep.info.ID.LocalPort,
                      ep.info.ID.RemoteAddress.String(), ep.info.ID.RemotePort)));
    }
    // The notification and the close that must follow cannot run here, because this function holds
    // the endpoint's lock. The caller does them when closeNow is set.
    ep.resetConnectionLocked(ErrConnectionAborted);
    *closeNow = true;
    return;
  }
  // None of the states that return here needs its connection reset or its route checked, so the
  // endpoint is saved unchanged.
  switch (st) {
    case EndpointState::StateClose:
    case EndpointState::StateListen:
    case EndpointState::StateError:
    case EndpointState::StateInitial:
    case EndpointState::StateBound:
      return;
    default:
      Fatal("endpoint in unknown state %s", std::string(String(st)).c_str());
  }
}

// The endpoints a save in progress holds locked (SaveEndpoints lets them go at its end).
thread_local std::vector<endpoint*>* tSaving = nullptr;

// Freezes the inbox and takes the endpoint lock for the rest of the save: processors skip a
// locked endpoint and timers wait for it, so nothing changes the endpoint, its lists or its
// segments while the encoder walks them. The lock outlives the call, which the analysis cannot
// follow.
void beforeSave(endpoint& ep) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  // Without the list that SaveEndpoints provides, nobody would unlock the endpoint afterwards, so
  // a save started in another way is refused before anything is frozen or locked.
  if (tSaving == nullptr) Refuse("a TCP endpoint can only be saved through SaveEndpoints");
  ep.segmentQueue.freeze();
  ep.LockUser();
  // Recorded right after the lock is taken and before the state check, which can refuse the save.
  // SaveEndpoints then unlocks this endpoint in that case too.
  tSaving->push_back(&ep);
  bool closeNow = false;
  beforeSaveLocked(ep, &closeNow);
  // The connection was reset, so waiters are told and the endpoint is closed, both without the
  // lock. It is locked again afterwards, because the encoder is about to read it and SaveEndpoints
  // unlocks every endpoint on its list exactly once.
  if (closeNow) {
    ep.UnlockUser();
    ep.waiterQueue()->Notify(kAllEvents);
    ep.Close();
    ep.LockUser();
  }
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp

TAMS_STATE_DEFINE(endpoint, b) {
  b.Name(TCP_NAME("endpoint"))
      .Field("TSOffset", &endpoint::TSOffset)
      .Field("SACKPermitted", &endpoint::SACKPermitted)
      .Field("sack", &endpoint::sack)
      .Field("SendTSOk", &endpoint::SendTSOk)
      .Field("RecentTS", &endpoint::RecentTS)
      .Field("TransportEndpointInfo", &endpoint::info)
      .Slot<uint8_t>("hardError")
      .Slot<uint8_t>("lastError")
      .Field("RcvBufUsed", &endpoint::RcvBufUsed)
      .Field("RcvClosed", &endpoint::RcvClosed)
      .Slot<MonotonicTime>("RcvAutoParamsMeasureTime")
      .Slot<int64_t>("RcvAutoParamsCopiedBytes")
      .Slot<int64_t>("RcvAutoParamsPrevCopiedBytes")
      .Slot<Duration>("RcvAutoParamsRTT")
      .Slot<MonotonicTime>("RcvAutoParamsRTTMeasureTime")
      .Slot<seqnum::Value>("RcvAutoParamsRTTMeasureSeqNumber")
      .Slot<bool>("RcvAutoParamsDisabled")
      .Slot<segmentListSaved>("rcvQueue")
      .Slot<uint32_t>("state")
      .Slot<uint32_t>("connectionDirectionState")
      .Field("boundNICID", &endpoint::boundNICID)
      .Field("ipv4TTL", &endpoint::ipv4TTL)
      .Field("ipv6HopLimit", &endpoint::ipv6HopLimit)
      .Field("isConnectNotified", &endpoint::isConnectNotified)
      .Slot<handshakeSaved*>("h")
      .Field("portFlags", &endpoint::portFlags)
      .Field("boundBindToDevice", &endpoint::boundBindToDevice)
      .Field("boundPortFlags", &endpoint::boundPortFlags)
      .Field("boundDest", &endpoint::boundDest)
      .Field("effectiveNetProtos", &endpoint::effectiveNetProtos)
      .Field("recentTSTime", &endpoint::recentTSTime)
      .Field("shutdownFlags", &endpoint::shutdownFlags)
      .Slot<segmentQueueSaved>("segmentQueue")
      .Field("userMSS", &endpoint::userMSS)
      .Field("maxSynRetries", &endpoint::maxSynRetries)
      .Field("windowClamp", &endpoint::windowClamp)
      .Slot<sndQueueInfoSaved>("sndQueueInfo")
      .Field("lastTSValSent", &endpoint::lastTSValSent)
      .Field("cc", &endpoint::cc)
      .Slot<keepaliveSaved>("keepalive")
      .Field("userTimeout", &endpoint::userTimeout)
      .Field("deferAccept", &endpoint::deferAccept)
      .Slot<acceptQueueSaved>("acceptQueue")
      .Slot<receiverSaved*>("rcv")
      .Slot<senderSaved*>("snd")
      .Field("connectingAddress", &endpoint::connectingAddress)
      .Field("amss", &endpoint::amss)
      .Field("sendTOS", &endpoint::sendTOS)
      .Field("gso", &endpoint::gso)
      .Field("tcpLingerTimeout", &endpoint::tcpLingerTimeout)
      .Field("closed", &endpoint::closed)
      .Field("txHash", &endpoint::txHash)
      .Slot<int64_t>("opsSendBufferSize")
      .Slot<int64_t>("opsReceiveBufferSize")
      .Slot<std::vector<uint8_t>>("opsBools")
      .Slot<int32_t>("opsBindToDevice")
      .Slot<LingerOption>("opsLinger")
      .Field("lastOutOfWindowAckTime", &endpoint::lastOutOfWindowAckTime)
      .Slot<statsSaved>("stats")
      .Field("tcpRecovery", &endpoint::tcpRecovery);
  // A load makes its endpoints in the stack it restores into (LoadEndpoints); the load keeps
  // them until it registers them with that stack.
  b.Factory(
      []() -> void* {
        // The IPv4 protocol given to the constructor is provisional: loading info brings the real
        // one, and the after-load step checks it.
        restoreEnv& e = env();
        auto ep = std::make_shared<endpoint>(e.stack, e.proto, kIPv4, nullptr);
        ep->init();
        // Stored before the raw pointer is returned, since the local shared pointer ends with this
        // function.
        e.made.push_back(ep);
        return ep.get();
      },
      [](void*) {});
  b.LoadOnly();
  // The encoder passes endpoints as const, but locking one and perhaps resetting it changes it,
  // hence the cast.
  b.BeforeSave([](const endpoint& cep) { beforeSave(const_cast<endpoint&>(cep)); });
  b.Save([](Sink& s, const endpoint& cep) {
    auto& ep = const_cast<endpoint&>(cep);  // for its locks; `mu` is held since beforeSave
    s.Save(kTSOffset, &ep.TSOffset);
    s.Save(kSACKPermitted, &ep.SACKPermitted);
    s.Save(kSack, &ep.sack);
    s.Save(kSendTSOk, &ep.SendTSOk);
    s.Save(kRecentTS, &ep.RecentTS);
    s.Save(kInfo, &ep.info);
    // Only the kind of an error is saved, as one byte; errorFromKind makes an Error from it again.
    s.SaveValue(kHardError, static_cast<uint8_t>(ep.hardError.kind()));
    {
      // lastError has a mutex of its own, so holding the endpoint lock is not enough to read it.
      // The same pattern recurs below for the receive queue, inbox, send queue, keepalive and
      // accept queue.
      sync::MutexLock l(&ep.lastErrorMu);
      s.SaveValue(kLastError, static_cast<uint8_t>(ep.lastError.kind()));
    }
    {
      sync::MutexLock l(&ep.rcvQueueMu);
      s.SaveValue(kRcvBufUsed, static_cast<int>(ep.RcvBufUsed));
      s.SaveValue(kRcvClosed, ep.RcvClosed);
      s.SaveValue(kRcvAutoMeasureTime, ep.RcvAutoParams.MeasureTime);
      s.SaveValue(kRcvAutoCopiedBytes, ep.RcvAutoParams.CopiedBytes);
      s.SaveValue(kRcvAutoPrevCopiedBytes, ep.RcvAutoParams.PrevCopiedBytes);
      s.SaveValue(kRcvAutoRTT, ep.RcvAutoParams.RTT);
      s.SaveValue(kRcvAutoRTTMeasureTime, ep.RcvAutoParams.RTTMeasureTime);
      s.SaveValue(kRcvAutoRTTMeasureSeqNumber, ep.RcvAutoParams.RTTMeasureSeqNumber);
      s.SaveValue(kRcvAutoDisabled, ep.RcvAutoParams.Disabled);
      s.SaveValue(kRcvQueue, saveList(ep.rcvQueue));
    }
    // Read after beforeSave has run, so an endpoint that was reset there is saved in the state the
    // reset and close left it in.
    s.SaveValue(kState, ep.state.load());
    s.SaveValue(kConnectionDirectionState, ep.connectionDirectionState.load());
    s.Save(kBoundNICID, &ep.boundNICID);
    s.Save(kIPv4TTL, &ep.ipv4TTL);
    s.Save(kIPv6HopLimit, &ep.ipv6HopLimit);
    s.Save(kIsConnectNotified, &ep.isConnectNotified);
    if (ep.h != nullptr) {
      auto h = std::make_shared<handshakeSaved>();
      const handshake& hs = *ep.h;
      *h = {hs.listenEP.get(),
            static_cast<int32_t>(hs.state),
            hs.active,
            hs.flags,
            hs.ackNum,
            hs.iss,
            hs.rcvWnd,
            hs.sndWnd,
            hs.mss,
            hs.sndWndScale,
            hs.rcvWndScale,
            hs.startTime,
            hs.deferAccept,
            hs.acked,
            hs.sendSYNOpts,
            hs.sampleRTTWithTSOnly};
      // The slot holds only a pointer to the temporary record. Keep holds a reference, so that the
      // record still exists when the encoder follows the pointer after this function has returned.
      s.Keep(h);
      s.SaveValue(kH, h.get());
    } else {
      // The cast gives the null its pointer type, the one with which the slot was declared.
      s.SaveValue(kH, static_cast<handshakeSaved*>(nullptr));
    }
    s.Save(kPortFlags, &ep.portFlags);
    s.Save(kBoundBindToDevice, &ep.boundBindToDevice);
    s.Save(kBoundPortFlags, &ep.boundPortFlags);
    s.Save(kBoundDest, &ep.boundDest);
    s.Save(kEffectiveNetProtos, &ep.effectiveNetProtos);
    s.Save(kRecentTSTime, &ep.recentTSTime);
    s.Save(kShutdownFlags, &ep.shutdownFlags);
    {
      sync::MutexLock l(&ep.segmentQueue.mu);
      s.SaveValue(kSegmentQueue,
                  segmentQueueSaved{saveList(ep.segmentQueue.list_), ep.segmentQueue.frozen_});
    }
    s.Save(kUserMSS, &ep.userMSS);
    s.Save(kMaxSynRetries, &ep.maxSynRetries);
    s.Save(kWindowClamp, &ep.windowClamp);
    {
      sync::MutexLock l(&ep.sndQueueMu);
      s.SaveValue(kSndQueueInfo, sndQueueInfoSaved{ep.SndBufUsed, ep.SndClosed, ep.SndMTU,
                                                   ep.AutoTuneSndBufDisabled});
    }
    s.Save(kLastTSValSent, &ep.lastTSValSent);
    s.Save(kCC, &ep.cc);
    {
      sync::MutexLock l(&ep.keepalive.mu);
      s.SaveValue(kKeepalive, keepaliveSaved{ep.keepalive.idle, ep.keepalive.interval,
                                             ep.keepalive.count, ep.keepalive.unacked});
    }
    s.Save(kUserTimeout, &ep.userTimeout);
    s.Save(kDeferAccept, &ep.deferAccept);
    {
      acceptQueueSaved aq;
      sync::MutexLock l(&ep.acceptMu);
      // The record holds plain pointers. The queue under acceptMu keeps the connections
      // referenced, and the loader turns the pointers back into shared references.
      for (const auto& c : ep.acceptQueue.endpoints) aq.endpoints.push_back(c.get());
      for (const auto& c : ep.acceptQueue.pendingEndpoints) aq.pendingEndpoints.push_back(c.get());
      aq.capacity = ep.acceptQueue.capacity;
      s.SaveValue(kAcceptQueue, std::move(aq));
    }
    if (ep.rcv != nullptr) {
      const receiver& r = *ep.rcv;
      auto rs = std::make_shared<receiverSaved>();
      rs->RcvNxt = r.RcvNxt;
      rs->RcvAcc = r.RcvAcc;
      rs->RcvWndScale = r.RcvWndScale;
      rs->PendingBufUsed = r.PendingBufUsed;
      rs->rcvWnd = r.rcvWnd;
      rs->rcvWUP = r.rcvWUP;
      rs->prevBufUsed = r.prevBufUsed;
      rs->closed = r.closed;
      rs->lastRcvdAckTime = r.lastRcvdAckTime;
      // The order of the store's underlying vector is good enough here, since the loader pushes
      // the segments back one at a time and the store orders them itself.
      rs->pendingRcvdSegments = r.pending_.v_;
      // Segments of the out-of-order store are on no list: links they kept from an inbox they
      // left would lead to segments since released.
      for (segment* p : rs->pendingRcvdSegments) {
        // This writes to the live segments, not to copies, because the saver of each segment reads
        // its links directly. The endpoint stays locked until the save ends.
        p->SetNext(nullptr);
        p->SetPrev(nullptr);
      }
      s.Keep(rs);
      s.SaveValue(kRcv, rs.get());
    } else {
      s.SaveValue(kRcv, static_cast<receiverSaved*>(nullptr));
    }
    if (ep.snd != nullptr) {
      sender& sn = *ep.snd;
      auto ss = std::make_shared<senderSaved>();
      ss->LastSendTime = sn.LastSendTime;
      ss->DupAckCount = sn.DupAckCount;
      ss->SndCwnd = sn.cs.SndCwnd;
      ss->Ssthresh = sn.cs.Ssthresh;
      ss->SndCAAckCount = sn.cs.SndCAAckCount;
      ss->Outstanding = sn.cs.Outstanding;
      ss->SndWnd = sn.SndWnd;
      ss->SndUna = sn.SndUna;
      ss->SndNxt = sn.SndNxt;
      ss->RTTMeasureSeqNum = sn.RTTMeasureSeqNum;
      ss->RTTMeasureTime = sn.RTTMeasureTime;
      ss->Closed = sn.Closed;
      ss->RTO = sn.RTO;
      ss->MaxPayloadSize = sn.MaxPayloadSize;
      ss->SndWndScale = sn.SndWndScale;
      ss->MaxSentAck = sn.MaxSentAck;
      ss->frActive = sn.FastRecovery.Active;
      ss->frFirst = sn.FastRecovery.First;
      ss->frLast = sn.FastRecovery.Last;
      ss->frMaxCwnd = sn.FastRecovery.MaxCwnd;
      ss->frHighRxt = sn.FastRecovery.HighRxt;
      ss->frRescueRxt = sn.FastRecovery.RescueRxt;
      // Asks the live object which congestion control is in use. For any other kind the record
      // keeps its zeros, and the name in cc is saved separately.
      if (auto* cu = dynamic_cast<cubicState*>(sn.cc.get())) {
        const TCPCubicState& c = cu->state();
        ss->Cubic = {c.WLastMax, c.WMax, c.T,   c.TimeSinceLastCongestion, c.C, c.K,
                     c.Beta,     c.WC,   c.WEst};
      }
      ss->SackedOut = sn.SackedOut;
      const rackControl& rc = sn.rc;
      // Positional, in the order in which rackSaved declares its fields.
      ss->rc = {rc.XmitTime,       rc.EndSequence, rc.FACK,       rc.RTT,           rc.Reord,
                rc.DSACKSeen,      rc.ReoWnd,      rc.ReoWndIncr, rc.ReoWndPersist, rc.RTTSeq,
                rc.exitedRecovery, rc.minRTT,      rc.tlpRxtOut,  rc.tlpHighRxt};
      ss->RetransmitTS = sn.retransmitTS;
      ss->SpuriousRecovery = sn.spuriousRecovery;
      ss->firstRetransmittedSegXmitTime = sn.firstRetransmittedSegXmitTime;
      {
        // The write list belongs to the sender but is guarded by the endpoint's send queue mutex,
        // so that lock is taken for this one copy.
        sync::MutexLock l(&ep.sndQueueMu);
        ss->writeList = saveList(sn.writeList);
      }
      ss->writeNext = sn.writeNext;
      {
        sync::MutexLock l(&sn.rtt.mu);
        ss->rtt = {sn.rtt.SRTT, sn.rtt.RTTVar, sn.rtt.SRTTInited};
      }
      ss->state = static_cast<int32_t>(sn.state);
      ss->minRTO = sn.minRTO;
      ss->maxRTO = sn.maxRTO;
      ss->maxRetries = sn.maxRetries;
      // Reduces the scoreboard to its segment size and its highest selectively acknowledged
      // number.
      ss->scoreboard = {sn.scoreboard.SMSS(), sn.scoreboard.MaxSACKED()};
      s.Keep(ss);
      s.SaveValue(kSnd, ss.get());
    } else {
      s.SaveValue(kSnd, static_cast<senderSaved*>(nullptr));
    }
    s.Save(kConnectingAddress, &ep.connectingAddress);
    s.Save(kAmss, &ep.amss);
    s.Save(kSendTOS, &ep.sendTOS);
    s.Save(kGSO, &ep.gso);
    s.Save(kTcpLingerTimeout, &ep.tcpLingerTimeout);
    s.Save(kClosed, &ep.closed);
    s.Save(kTxHash, &ep.txHash);
    s.SaveValue(kOpsSendBufferSize, ep.ops.GetSendBufferSize());
    s.SaveValue(kOpsReceiveBufferSize, ep.ops.GetReceiveBufferSize());
    s.SaveValue(kOpsBools, saveBoolOptions(ep.ops));
    s.SaveValue(kOpsBindToDevice, ep.ops.GetBindToDevice());
    s.SaveValue(kOpsLinger, ep.ops.GetLinger());
    s.Save(kLastOutOfWindowAckTime, &ep.lastOutOfWindowAckTime);
    // Writes zeros instead of reading any counters, which keeps the record complete.
    s.SaveValue(kStats, statsSaved{});
    s.Save(kTcpRecovery, &ep.tcpRecovery);
  });
  b.Load([](Source& s, endpoint& ep) {
    // Shared, because the after-load step below captures it and runs when this function and its
    // locals are gone.
    auto l = std::make_shared<endpointLoad>();
    s.Load(kTSOffset, &ep.TSOffset);
    s.Load(kSACKPermitted, &ep.SACKPermitted);
    s.Load(kSack, &ep.sack);
    s.Load(kSendTSOk, &ep.SendTSOk);
    s.Load(kRecentTS, &ep.RecentTS);
    s.Load(kInfo, &ep.info);
    s.Load(kHardError, &l->hardError);
    s.Load(kLastError, &l->lastError);
    s.Load(kRcvBufUsed, &ep.RcvBufUsed);
    s.Load(kRcvClosed, &ep.RcvClosed);
    auto& p = ep.RcvAutoParams;
    s.Load(kRcvAutoMeasureTime, &p.MeasureTime);
    s.Load(kRcvAutoCopiedBytes, &p.CopiedBytes);
    s.Load(kRcvAutoPrevCopiedBytes, &p.PrevCopiedBytes);
    s.Load(kRcvAutoRTT, &p.RTT);
    s.Load(kRcvAutoRTTMeasureTime, &p.RTTMeasureTime);
    s.Load(kRcvAutoRTTMeasureSeqNumber, &p.RTTMeasureSeqNumber);
    s.Load(kRcvAutoDisabled, &p.Disabled);
    s.Load(kRcvQueue, &l->rcvQueue);
    s.Load(kState, &l->state);
    s.Load(kConnectionDirectionState, &l->connectionDirectionState);
    s.Load(kBoundNICID, &ep.boundNICID);
    s.Load(kIPv4TTL, &ep.ipv4TTL);
    s.Load(kIPv6HopLimit, &ep.ipv6HopLimit);
    s.Load(kIsConnectNotified, &ep.isConnectNotified);
    // Waits until the handshake record itself is loaded, as the after-load step reads its fields.
    // The receiver and sender records are waited for in the same way.
    s.LoadWait(kH, &l->h);
    s.Load(kPortFlags, &ep.portFlags);
    s.Load(kBoundBindToDevice, &ep.boundBindToDevice);
    s.Load(kBoundPortFlags, &ep.boundPortFlags);
    s.Load(kBoundDest, &ep.boundDest);
    s.Load(kEffectiveNetProtos, &ep.effectiveNetProtos);
    s.Load(kRecentTSTime, &ep.recentTSTime);
    s.Load(kShutdownFlags, &ep.shutdownFlags);
    s.Load(kSegmentQueue, &l->segmentQueue);
    s.Load(kUserMSS, &ep.userMSS);
    s.Load(kMaxSynRetries, &ep.maxSynRetries);
    s.Load(kWindowClamp, &ep.windowClamp);
    s.Load(kSndQueueInfo, &l->sndQueue);
    s.Load(kLastTSValSent, &ep.lastTSValSent);
    s.Load(kCC, &ep.cc);
    s.Load(kKeepalive, &l->keepalive);
    s.Load(kUserTimeout, &ep.userTimeout);
    s.Load(kDeferAccept, &ep.deferAccept);
    // Loaded without waiting for the endpoints it names. A listener and a connection in handshake
    // can refer to each other, and the after-load step needs only their addresses to take
    // references, not their contents.
    s.Load(kAcceptQueue, &l->acceptQueue);
    s.LoadWait(kRcv, &l->rcv);
    s.LoadWait(kSnd, &l->snd);
    s.Load(kConnectingAddress, &ep.connectingAddress);
    s.Load(kAmss, &ep.amss);
    s.Load(kSendTOS, &ep.sendTOS);
    s.Load(kGSO, &ep.gso);
    s.Load(kTcpLingerTimeout, &ep.tcpLingerTimeout);
    s.Load(kClosed, &ep.closed);
    s.Load(kTxHash, &ep.txHash);
    s.Load(kOpsSendBufferSize, &l->sendBufferSize);
    s.Load(kOpsReceiveBufferSize, &l->receiveBufferSize);
    s.Load(kOpsBools, &l->bools);
    s.Load(kOpsBindToDevice, &l->bindToDevice);
    s.Load(kOpsLinger, &l->linger);
    s.Load(kLastOutOfWindowAckTime, &ep.lastOutOfWindowAckTime);
    statsSaved st;
    s.Load(kStats, &st);  // the counters of this system always read 0
    s.Load(kTcpRecovery, &ep.tcpRecovery);
    // Runs once the parts that were waited for are complete. It checks first and builds later:
    // state and protocols, errors and options, then queues, handshake, receiver, sender and accept
    // queue. Joining a wait group and the loaded list comes last, so an endpoint refused on the
    // way is in neither.
    s.AfterLoad([&ep, l] {
      restoreEnv& e = env();
      if (!validState(l->state)) Refuse(fmt::format("endpoint in state {}", l->state));
      const auto st = static_cast<tcpns::EndpointState>(l->state);
      if (ep.info.NetProto != kIPv4 && ep.info.NetProto != kIPv6) {
        Refuse(fmt::format("endpoint of network protocol {:#x}", ep.info.NetProto));
      }
      if (ep.info.TransProto != ProtocolNumber) {
        Refuse(fmt::format("TCP endpoint of transport protocol {}", ep.info.TransProto));
      }
      // These protocols go into the port reservation that Resume makes, so an unknown one is
      // refused here rather than failing there.
      for (NetworkProtocolNumber n : ep.effectiveNetProtos) {
        if (n != kIPv4 && n != kIPv6) Refuse(fmt::format("endpoint bound for protocol {:#x}", n));
      }
      ep.hardError = errorFromKind(l->hardError);
      {
        sync::MutexLock g(&ep.lastErrorMu);
        ep.lastError = errorFromKind(l->lastError);
      }
      // Keeps the two low bits and drops the rest: a saved 7 is stored as 3.
      ep.connectionDirectionState.store(l->connectionDirectionState & 3);

      // Socket options (the endpoint is not connected yet: their handlers only note them).
      if (l->bools.size() != kOpsBoolCount) Refuse("endpoint with a damaged option list");
      ep.ops.SetSendBufferSize(l->sendBufferSize, false);
      ep.ops.SetReceiveBufferSize(l->receiveBufferSize, false);
      // The size check above makes the indices 0 to 10 valid. They follow the order of
      // saveBoolOptions, not the order of these calls.
      ep.ops.SetDelayOption(l->bools[1]);
      ep.ops.SetCorkOption(l->bools[2]);
      ep.ops.SetKeepAlive(l->bools[0]);
      ep.ops.SetReuseAddress(l->bools[3]);
      ep.ops.SetReusePort(l->bools[4]);
      ep.ops.SetV6Only(l->bools[5]);
      ep.ops.SetQuickAck(l->bools[6]);
      ep.ops.SetMulticastLoop(l->bools[7]);
      ep.ops.SetBroadcast(l->bools[8]);
      ep.ops.SetNoChecksum(l->bools[9]);
      ep.ops.SetReceiveTOS(l->bools[10]);
      // Zero means no device was chosen. The result is dropped, so a device that the new stack
      // does not have does not fail the load.
      if (l->bindToDevice != 0) (void)ep.ops.SetBindToDevice(l->bindToDevice);
      ep.ops.SetLinger(l->linger);

      {
        sync::MutexLock g(&ep.sndQueueMu);
        ep.SndBufUsed = l->sndQueue.SndBufUsed;
        ep.SndClosed = l->sndQueue.SndClosed;
        ep.SndMTU = l->sndQueue.SndMTU;
        ep.AutoTuneSndBufDisabled = l->sndQueue.AutoTuneSndBufDisabled;
      }
      {
        sync::MutexLock g(&ep.keepalive.mu);
        ep.keepalive.idle = l->keepalive.idle;
        ep.keepalive.interval = l->keepalive.interval;
        ep.keepalive.count = l->keepalive.count;
        ep.keepalive.unacked = l->keepalive.unacked;
      }

      // The read queue and the inbox hold received segments, charged to this endpoint again.
      {
        sync::MutexLock g(&ep.rcvQueueMu);
        std::vector<segment*> got;
        loadList(l->rcvQueue, &ep.rcvQueue, &got);
        for (segment* s : got) chargeReceive(ep, s);
      }
      {
        std::vector<segment*> got;
        sync::MutexLock g(&ep.segmentQueue.mu);
        loadList(l->segmentQueue.list, &ep.segmentQueue.list_, &got);
        for (segment* s : got) {
          chargeReceive(ep, s);
          // These two counters are not saved but counted again from the segments. An empty segment
          // counts in the first, one larger than kMaxInlinePayload in the second, and anything
          // between in neither.
          if (s->payloadSize() == 0) ep.segmentQueue.zeroPayloadQueued_++;
          if (s->payloadSize() > kMaxInlinePayload) ep.segmentQueue.bulkQueued_++;
        }
      }
      // Frozen since beforeSave; thawed by Resume.
      ep.segmentQueue.freeze();

      if (l->h != nullptr) {
        const handshakeSaved& hs = *l->h;
        // Checked before the cast below, and before any handshake is made for the endpoint.
        if (hs.state < 0 || hs.state > static_cast<int32_t>(handshakeState::Completed)) {
          Refuse(fmt::format("handshake in state {}", hs.state));
        }
        // A handshake made afresh (its timer stopped: Resume gives it a new one), then given the
        // saved state. It sets the timestamp offset of the endpoint, which is put back.
        const pkg::tcpip::internal::tcp::TSOffset ts = ep.TSOffset;
        ep.h = std::make_unique<handshake>(&ep);
        ep.h->stopTimer();
        ep.h->retransmitTimer.t.reset();
        ep.TSOffset = ts;
        // The handshake owns its listener, while the listener's accept queue may own this
        // endpoint. LoadEndpoints cuts both links when a load fails, since such a ring would
        // otherwise keep itself alive.
        if (hs.listenEP != nullptr) ep.h->listenEP = shared(hs.listenEP);
        ep.h->state = static_cast<handshakeState>(hs.state);
        ep.h->active = hs.active;
        ep.h->flags = hs.flags;
        ep.h->ackNum = hs.ackNum;
        ep.h->iss = hs.iss;
        ep.h->rcvWnd = hs.rcvWnd;
        ep.h->sndWnd = hs.sndWnd;
        ep.h->mss = hs.mss;
        // 14 is the largest window shift TCP allows. A saved 20 becomes 14 and a saved -5 becomes
        // -1; the receive scale below has 0 as its lower end.
        ep.h->sndWndScale = std::clamp(hs.sndWndScale, -1, 14);
        ep.h->rcvWndScale = std::clamp(hs.rcvWndScale, 0, 14);
        ep.h->startTime = hs.startTime;
        ep.h->deferAccept = hs.deferAccept;
        ep.h->acked = hs.acked;
        ep.h->sendSYNOpts = hs.sendSYNOpts;
        ep.h->sampleRTTWithTSOnly = hs.sampleRTTWithTSOnly;
      }

      if (l->rcv != nullptr) {
        const receiverSaved& rs = *l->rcv;
        // Refused rather than clamped, unlike the handshake's scales. The field is unsigned, so
        // only the upper end needs a check.
        if (rs.RcvWndScale > 14) Refuse(fmt::format("receive window scale {}", rs.RcvWndScale));
        sync::MutexLock g(&ep.rcvQueueMu);
        // Sequence numbers wrap at 32 bits, so adding -1u subtracts one: RcvNxt 1000 passes 999,
        // and 0 passes 0xffffffff. The window and its scale take effect only through these
        // arguments, while the members assigned below replace what the constructor derived.
        ep.rcv = std::make_unique<receiver>(&ep, rs.RcvNxt.Add(-1u), rs.rcvWnd, rs.RcvWndScale);
        ep.rcv->RcvNxt = rs.RcvNxt;
        ep.rcv->RcvAcc = rs.RcvAcc;
        ep.rcv->rcvWUP = rs.rcvWUP;
        ep.rcv->prevBufUsed = rs.prevBufUsed;
        ep.rcv->closed = rs.closed;
        ep.rcv->lastRcvdAckTime = rs.lastRcvdAckTime;
        int used = 0;
        for (segment* p : rs.pendingRcvdSegments) {
          // The order of the tests matters: a pointer is looked up among this load's segments
          // before its packet is read. The packet is required because charging asks for its size.
          if (p == nullptr || !e.segments.contains(p) || p->pkt == nullptr) {
            Refuse("out-of-order store with an empty or foreign segment");
          }
          // Uses the same set as loadList, so a segment already in a read queue, inbox or write
          // list cannot be in the store as well.
          if (!e.placed.insert(p).second) Refuse("segment on two lists");
          p->SetNext(nullptr);
          p->SetPrev(nullptr);
          p->IncRef();  // the store's own reference
          chargeReceive(ep, p);
          used += p->segMemSize();
          ep.rcv->pending_.push(p);
        }
        // The sum over the segments just accepted, so the figure always agrees with what the store
        // holds.
        ep.rcv->PendingBufUsed = used;
      }

      if (l->snd != nullptr) {
        const senderSaved& ss = *l->snd;
        // The constructor and the sender's arithmetic rely on these ranges, so any value outside
        // them refuses the load and the message names all three.
        if (ss.MaxPayloadSize <= 0 || ss.SndWndScale < 0 || ss.SndWndScale > 14 || ss.state < 0 ||
            ss.state > static_cast<int32_t>(sndState::Disorder)) {
          Refuse(fmt::format("sender with payload size {}, window scale {}, state {}",
                             ss.MaxPayloadSize, ss.SndWndScale, ss.state));
        }
        // The sequence number given is SndUna minus one, modulo 2^32. The payload size must fit 16
        // bits here, so 70000 is passed as 65535; the full value is assigned to MaxPayloadSize
        // further down.
        ep.snd = std::make_unique<sender>(
            &ep, ss.SndUna.Add(-1u), seqnum::Value(0), ss.SndWnd,
            static_cast<uint16_t>(std::min(ss.MaxPayloadSize, 0xffff)), ss.SndWndScale);
        sender& sn = *ep.snd;
        sn.LastSendTime = ss.LastSendTime;
        sn.DupAckCount = ss.DupAckCount;
        // A congestion window of 0 would allow nothing to be sent, so the lower end is 1. The
        // counters below are likewise raised to the least value that makes sense for them instead
        // of being refused.
        sn.cs.SndCwnd = std::clamp<int64_t>(ss.SndCwnd, 1, kMaxCwnd);
        sn.cs.Ssthresh = std::max<int64_t>(ss.Ssthresh, 1);
        sn.cs.SndCAAckCount = std::max<int64_t>(ss.SndCAAckCount, 0);
        sn.cs.Outstanding = std::max<int64_t>(ss.Outstanding, 0);
        sn.SndWnd = ss.SndWnd;
        sn.SndUna = ss.SndUna;
        sn.SndNxt = ss.SndNxt;
        sn.RTTMeasureSeqNum = ss.RTTMeasureSeqNum;
        sn.RTTMeasureTime = ss.RTTMeasureTime;
        sn.Closed = ss.Closed;
        sn.RTO = ss.RTO;
        sn.MaxPayloadSize = ss.MaxPayloadSize;
        sn.SndWndScale = ss.SndWndScale;
        sn.MaxSentAck = ss.MaxSentAck;
        sn.FastRecovery = {ss.frActive,  ss.frFirst,   ss.frLast,
                           ss.frMaxCwnd, ss.frHighRxt, ss.frRescueRxt};
        // The new sender has already been given its congestion control by its constructor. The
        // saved cubic numbers are copied only if that control is cubicState; otherwise it keeps
        // its fresh state.
        if (auto* cu = dynamic_cast<cubicState*>(sn.cc.get())) {
          TCPCubicState& c = cu->stateForTesting();
          c = {ss.Cubic.WLastMax, ss.Cubic.WMax, ss.Cubic.T,    ss.Cubic.TimeSinceLastCongestion,
               ss.Cubic.C,        ss.Cubic.K,    ss.Cubic.Beta, ss.Cubic.WC,
               ss.Cubic.WEst};
        }
        sn.SackedOut = std::max<int64_t>(ss.SackedOut, 0);
        {
          rackControl& rc = sn.rc;
          const rackSaved& r = ss.rc;
          rc.XmitTime = r.XmitTime;
          rc.EndSequence = r.EndSequence;
          rc.FACK = r.FACK;
          rc.RTT = r.RTT;
          rc.Reord = r.Reord;
          rc.DSACKSeen = r.DSACKSeen;
          rc.ReoWnd = r.ReoWnd;
          // Restores the lower bounds of 1 for the increment and 0 for the persist count, whatever
          // was saved.
          rc.ReoWndIncr = std::max<uint8_t>(r.ReoWndIncr, 1);
          rc.ReoWndPersist = std::max<int8_t>(r.ReoWndPersist, 0);
          rc.RTTSeq = r.RTTSeq;
          rc.exitedRecovery = r.exitedRecovery;
          rc.minRTT = r.minRTT;
          rc.tlpRxtOut = r.tlpRxtOut;
          rc.tlpHighRxt = r.tlpHighRxt;
        }
        sn.retransmitTS = ss.RetransmitTS;
        sn.spuriousRecovery = ss.SpuriousRecovery;
        sn.firstRetransmittedSegXmitTime = ss.firstRetransmittedSegXmitTime;
        {
          sync::MutexLock g(&ep.sndQueueMu);
          std::vector<segment*> got;
          // The segments come back in got as well, so that the next segment to send can be looked
          // up among them.
          loadList(ss.writeList, &sn.writeList, &got);
          // Outgoing segments belong to the send side: nothing is charged for them.
          if (ss.writeNext != nullptr &&
              std::find(got.begin(), got.end(), ss.writeNext) == got.end()) {
            Refuse("sender whose next segment is not on its write list");
          }
          sn.writeNext = ss.writeNext;
        }
        {
          sync::MutexLock g(&sn.rtt.mu);
          sn.rtt.SRTT = ss.rtt.SRTT;
          sn.rtt.RTTVar = ss.rtt.RTTVar;
          sn.rtt.SRTTInited = ss.rtt.SRTTInited;
        }
        sn.state = static_cast<sndState>(ss.state);
        sn.minRTO = ss.minRTO;
        sn.maxRTO = ss.maxRTO;
        sn.maxRetries = ss.maxRetries;
        // A new scoreboard without ranges. For a connected endpoint Resume resets it once more
        // before reconnecting.
        sn.scoreboard = SACKScoreboard(ss.scoreboard.smss, ss.scoreboard.maxSACKED);
      }

      {
        sync::MutexLock g(&ep.acceptMu);
        for (endpoint* c : l->acceptQueue.endpoints) {
          // An endpoint that owned a reference to itself would never be released.
          if (c == &ep) Refuse("listener in its own accept queue");
          ep.acceptQueue.endpoints.push_back(shared(c));
        }
        for (endpoint* c : l->acceptQueue.pendingEndpoints) {
          if (c == &ep) Refuse("listener in its own accept queue");
          ep.acceptQueue.pendingEndpoints.insert(shared(c));
        }
        ep.acceptQueue.capacity = std::max(l->acceptQueue.capacity, 0);
        // True only for an endpoint saved while listening.
        ep.acceptQueue.pendingMade = st == tcpns::EndpointState::StateListen;
      }

      // loadState: the endpoint joins the wait group of its class.
      ep.restore = e.batch;
      // Counted during the load, before any endpoint of it can be resumed, so a group is complete
      // before anyone waits on it. Each Add needs exactly one Done in the matching branch of
      // Resume. Bound, closed and initial endpoints join no group.
      if (connected(st)) {
        ep.restore->connected.Add(1);
      } else if (connecting(st)) {
        ep.restore->connecting.Add(1);
      } else if (st == tcpns::EndpointState::StateListen) {
        ep.restore->listening.Add(1);
      }
      // afterLoad: the endpoint starts from INITIAL and is resumed from the state it was saved in.
      ep.origEndpointState = st;
      ep.setEndpointState(tcpns::EndpointState::StateInitial);
      // Reached only when all checks passed. LoadEndpoints registers the endpoints in this order.
      e.loaded.push_back(&ep);
    });
  });
}

// ---- resume ------------------------------------------------------------------------------

namespace pkg::tcpip::transport::tcp {
namespace {

// The first wait before a restored handshake retransmits, and below it the limit for later waits.
// They replace whatever the timer had reached before the save.
constexpr Duration kRestoreSynTimeout = std::chrono::seconds(1);
constexpr Duration kRestoreMaxSynTimeout = std::chrono::seconds(120);

// Builds an IPv4-mapped IPv6 address: ten zero bytes, two of 0xff, then the four address bytes at
// 12 to 15. The argument must be 4 bytes long, since a longer one would be copied past the end of
// the array; the caller tests the length.
Address v4Mapped(const Address& a) {
  auto b = a.AsSlice();
  std::array<uint8_t, 16> m{};
  m[10] = 0xff;
  m[11] = 0xff;
  std::copy(b.begin(), b.end(), m.begin() + 12);
  return AddrFrom16(m);
}

// The endpoint cannot come up in the new stack: it ends as a failed connection would. With `mu`
// held.
void restoreFailedLocked(endpoint& ep, const std::string& why, Error err) TAMS_REQUIRES(ep.mu) {
  // Waiters are not told here because the lock is held. The finish step of Resume sees the error
  // state, releases the lock and notifies them.
  log::Warningf("restoring TCP endpoint %s: %s", idString(ep.info.ID).c_str(), why.c_str());
  ep.hardError = err;
  ep.cleanupLocked();
  ep.setEndpointState(EndpointState::StateError);
}

// Runs `fn` in a restore task that AsyncLoadingWait waits for.
void restoreTask(std::function<void()> fn) {
  // Counted on the calling thread, before the task starts. An AsyncLoadingWait that follows Resume
  // therefore sees the task even if it has not begun to run.
  asyncLoading().Add(1);
  base::Go("tcp endpoint restore", "pkg/tcpip/transport/tcp", [fn = std::move(fn)] {
    fn();
    asyncLoading().Done();
  });
}

}  // namespace

// Brings a loaded endpoint back to the state it was saved in. Connected endpoints are finished
// before this returns; handshaking, listening, bound and connecting ones continue in a task that
// waits for the groups they depend on. A failure to reserve the port, connect or listen is not
// returned: it leaves the endpoint in the error state.
void endpoint::Resume(stack::Stack* s) {
  auto tp = s->TransportProtocolInstance(ProtocolNumber);
  auto* p = dynamic_cast<protocol*>(tp.get());
  if (p == nullptr) {
    Fatal("restored TCP endpoint resumed in a stack whose protocol %d is not TCP",
          static_cast<int>(ProtocolNumber));
  }
  // Endpoints are made in the stack they are loaded into (LoadEndpoints): resuming one in
  // another stack would leave its options and buffers tied to the first.
  if (s != stack_ || p != protocol_) Fatal("restored TCP endpoint resumed in another stack");
  // An endpoint without a batch gets one of its own with empty groups, so it waits for nobody. Its
  // Done then takes a count to -1, which waitGroup accepts.
  std::shared_ptr<restoreBatch> batch =
      restore != nullptr ? restore : std::make_shared<restoreBatch>();
  // The tasks capture this reference, so the endpoint lives until they end even if every other
  // owner lets go of it.
  auto self = shared_from_this();

  // The timers, as at creation.
  const tcp::EndpointState cur = EndpointState();
  // A loaded endpoint is in INITIAL here, so it passes this test and gets its timers.
  if (cur != tcp::EndpointState::StateClose && cur != tcp::EndpointState::StateError) init();
  if (snd != nullptr) snd->initTimers();
  // Ends the freeze set by the loader. It comes before the endpoint is registered again, so the
  // inbox is open when segments can reach it.
  segmentQueue.thaw();

  // Reserves the port tuple the endpoint held, and makes it BOUND. With `mu` held.
  auto rebind = [this]() TAMS_REQUIRES(mu) -> bool {
    // An IPv4-mapped address is turned into its 4-byte form for the reservation. If that form is
    // the unspecified address, an empty one is used, which stands for any address.
    Address bind = info.BindAddr;
    if (bind.Len() == 16 && bind.Raw()[10] == 0xff && bind.Raw()[11] == 0xff &&
        std::all_of(bind.Raw().begin(), bind.Raw().begin() + 10,
                    [](uint8_t b) { return b == 0; })) {
      bind = bind.To4();
      if (bind.Unspecified()) bind = Address();
    }
    // An endpoint bound towards a destination reserves the local address of its connection;
    // without a destination it reserves the address it was bound to.
    ports::Reservation r{.Networks = effectiveNetProtos,
                         .Transport = ProtocolNumber,
                         .Addr = boundDest.addr.Len() != 0 ? info.ID.LocalAddress : bind,
                         .Port = info.ID.LocalPort,
                         .Flags = boundPortFlags,
                         .BindToDevice = boundBindToDevice,
                         .Dest = boundDest};
    // On failure the endpoint is already in the error state and the lock is still held, so callers
    // skip their own work but must still run finish.
    if (!protocol_->portManager().ReserveTuple(r)) {
      std::string nets;
      for (NetworkProtocolNumber n : r.Networks)
        nets += fmt::format("{}{:#x}", nets.empty() ? "" : " ", n);
      restoreFailedLocked(
          *this,
          fmt::format("unable to re-reserve tuple ([{}], {:?}, {}, {{MostRecent:{} LoadBalanced:{} "
                      "TupleOnly:{}}}, {}, {}:{})",
                      nets, r.Addr.String(), r.Port, r.Flags.MostRecent, r.Flags.LoadBalanced,
                      r.Flags.TupleOnly, r.BindToDevice, r.Dest.addr.String(), r.Dest.port),
          ErrPortInUse);
      return false;
    }
    // Set only after the reservation succeeded, so the endpoint never claims a port it did not
    // get.
    isPortReserved = true;
    setEndpointState(tcp::EndpointState::StateBound);
    return true;
  };
  // The address to connect to again: the one the user gave, else the peer's.
  auto remote = [this]() -> FullAddress {
    // When there is no user-given address, as for a connection that came in through a listener,
    // the peer address of the connection is used.
    Address a = connectingAddress.Len() != 0 ? connectingAddress : info.ID.RemoteAddress;
    // An IPv6 endpoint can talk to an IPv4 peer, whose address is then stored in 4 bytes. It is
    // widened to the mapped form to match the endpoint's own protocol.
    if (info.NetProto == kIPv6 && a.Len() == 4) a = v4Mapped(a);
    return {0, a, info.ID.RemotePort, {}};
  };
  auto finish = [this]() TAMS_RELEASE(mu) {
    // Read while the lock is still held. Afterwards another thread could change the state.
    const bool failed = EndpointState() == tcp::EndpointState::StateError;
    unlockAndHandOver();
    // Draining the inbox and notifying waiters happen after the lock is released. The lambda ends
    // the caller's hold on the lock, so nothing that needs it may follow.
    if (failed) {
      drainClosingSegmentQueue();
      waiterQueue()->Notify(kAllEvents);
    }
  };

  const tcp::EndpointState orig = origEndpointState;
  // Runs directly and not in a task: connections wait for no group, while the other states wait
  // for them.
  if (connected(orig)) {
    mu.Lock();
    if (rebind()) {
      // Selective acknowledgements recorded before the save are dropped, so loss recovery starts
      // from the cumulative acknowledgement only.
      if (snd != nullptr) snd->scoreboard.Reset();
      // The second argument asks for no handshake: the endpoint gets its route and registration,
      // and no SYN is sent.
      Error err = connect(remote(), false);
      // ErrConnectStarted is the successful result here. Anything else is a failure, even a result
      // of no error, which is then reported as ErrInvalidEndpointState so that the endpoint does
      // not end without a reason.
      if (err != ErrConnectStarted) {
        restoreFailedLocked(*this, fmt::format("endpoint connecting failed: {}", err.String()),
                            err ? err : ErrInvalidEndpointState);
      } else {
        // rebind and connect have moved the state on, so the saved one is put back before timers
        // that depend on it are started.
        setEndpointState(orig);
        // The user had already closed this endpoint, so no socket refers to it; the dangling list
        // is where such endpoints are tracked until they end.
        if (closed) AddDanglingEndpoint(self);
        // The timers hold a weak reference. A pending timer does not keep the endpoint alive, and
        // one that fires after the endpoint is gone does nothing.
        std::weak_ptr<endpoint> weak = weak_from_this();
        if (orig == tcp::EndpointState::StateFinWait2) {
          // The full linger time starts again; what was left of it at the save is not known. The
          // TIME-WAIT timer below also starts from its full length.
          finWait2Timer = clock()->AfterFunc(tcpLingerTimeout, [weak] {
            if (auto e = weak.lock()) e->finWait2TimerExpired();
          });
        } else if (orig == tcp::EndpointState::StateTimeWait) {
          timeWaitTimer = clock()->AfterFunc(getTimeWaitDuration(), [weak] {
            if (auto e = weak.lock()) e->timeWaitTimerExpired();
          });
        }
        // Data that was in flight when the endpoint was saved may never have arrived: the
        // retransmission timer must run for it, or neither side would send again.
        if (snd != nullptr && snd->SndUna != snd->SndNxt) snd->resendTimer.enable(snd->RTO);
        resetKeepaliveTimer(false);
      }
    }
    // The lock is released before the group is told, so endpoints that were waiting find this one
    // settled. Done also runs after a failure, since otherwise the listeners and handshakes of the
    // batch would wait forever.
    finish();
    batch->connected.Done();
    return;
  }
  switch (orig) {
    case tcp::EndpointState::StateSynSent:
    case tcp::EndpointState::StateSynRecv:
      // In a task, like the other states that wait: Stack::Resume resumes endpoints one after
      // the other, and a handshake met before the connections it waits for would wait forever.
      restoreTask([this, self, batch, orig, remote, rebind, finish] {
        // Listeners have to be up first, as a handshake in this batch may belong to one of them.
        batch->connected.Wait();
        batch->listening.Wait();
        mu.Lock();
        if (rebind()) {
          // Registered again (a handshake receives segments like a connection), without a SYN.
          Error err = connect(remote(), false);
          if (err != ErrConnectStarted) {
            restoreFailedLocked(*this,
                                fmt::format("FindRoute failed when restoring endpoint w/ ID: {}",
                                            idString(info.ID)),
                                err ? err : ErrInvalidEndpointState);
          } else {
            setEndpointState(orig);
            if (closed) AddDanglingEndpoint(self);
            // The loader builds the handshake when one was saved. This covers an endpoint that had
            // none, so that the timer below has an object to belong to.
            if (h == nullptr) h = std::make_unique<handshake>(this);
            h->retransmitTimer.timeout = kRestoreSynTimeout;
            h->retransmitTimer.maxTimeout = kRestoreMaxSynTimeout;
            std::weak_ptr<endpoint> weak = weak_from_this();
            // The timer that the loader removed is made anew here, so retransmission resumes one
            // second from now.
            h->retransmitTimer.t = clock()->AfterFunc(kRestoreSynTimeout, [weak] {
              auto e = weak.lock();
              if (!e) return;
              // maybeFailTimerHandler returns a function, which the trailing parentheses call at
              // once. The raw pointer stays valid during the call because e holds a reference.
              e->maybeFailTimerHandler([raw = e.get()]() -> Error {
                // The handshake may have finished and been dropped before the timer fired; there
                // is then nothing to retransmit.
                if (raw->h == nullptr) return kNoError;
                return raw->h->retransmitHandlerLocked();
              })();
            });
          }
        }
        finish();
        batch->connecting.Done();
      });
      return;
    case tcp::EndpointState::StateListen:
      restoreTask([this, self, batch, rebind, finish] {
        // Waits for connections only. Waiting for the connecting group as well would block for
        // good, because its members wait for the listeners.
        batch->connected.Wait();
        mu.Lock();
        if (rebind()) {
          int backlog;
          {
            // The lock covers only the reading of the capacity and is released before listen is
            // called.
            sync::MutexLock l(&acceptMu);
            backlog = acceptQueue.capacity;
          }
          // Copied before listen and applied again after it, so a listener that had been shut down
          // in part is so again.
          const int flags = shutdownFlags;
          Error err = listen(backlog);
          if (err) {
            restoreFailedLocked(*this, fmt::format("endpoint listening failed: {}", err.String()),
                                err);
          } else if (flags != 0) {
            (void)shutdownLocked(flags);
          }
        }
        finish();
        batch->listening.Done();
      });
      return;
    case tcp::EndpointState::StateBound:
      restoreTask([this, self, batch, rebind, finish] {
        // All three groups are waited for, so ports are taken by connections, handshakes and
        // listeners before a merely bound endpoint asks for its own. No other endpoint waits for
        // this one, so no Done follows.
        batch->connected.Wait();
        batch->connecting.Wait();
        batch->listening.Wait();
        mu.Lock();
        (void)rebind();
        finish();
      });
      return;
    case tcp::EndpointState::StateConnecting:
      restoreTask([this, self, batch, rebind, finish] {
        batch->connected.Wait();
        batch->listening.Wait();
        mu.Lock();
        if (rebind()) {
          // Uses the user's address as saved, without the fallback to the peer's address that
          // remote applies.
          const FullAddress to{0, connectingAddress, info.ID.RemotePort, {}};
          // Here the second argument is true: this endpoint had not completed its attempt to
          // connect, so a real handshake is started.
          Error err = connect(to, true);
          if (err != ErrConnectStarted) {
            restoreFailedLocked(*this, fmt::format("endpoint connecting failed: {}", err.String()),
                                err ? err : ErrInvalidEndpointState);
          }
        }
        finish();
        batch->connecting.Done();
      });
      return;
    case tcp::EndpointState::StateClose:
    case tcp::EndpointState::StateError:
      // Nothing is reserved or connected again. The saved state is put back and the stack's
      // records of the endpoint are removed after the lock is released. These states joined no
      // group, so there is no Done.
      mu.Lock();
      setEndpointState(orig);
      if (orig == tcp::EndpointState::StateClose) isPortReserved = false;
      mu.Unlock();
      stack_->CompleteTransportEndpointCleanup(this);
      DeleteDanglingEndpoint(this);
      return;
    default:  // INITIAL: nothing was bound
      return;
  }
}

// ---- entry points ------------------------------------------------------------------------

void RegisterStateTypes() {
  // Both SaveEndpoints and LoadEndpoints call this, possibly from several threads; the flag makes
  // the registrations happen once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    // The packages whose types appear as fields of the records here register theirs as well.
    tcpip::RegisterStateTypes();
    header::RegisterStateTypes();
    ports::RegisterStateTypes();
    internal::tcp::RegisterStateTypes();
    stack::RegisterPacketBufferStateTypes();
    stack::RegisterStackStateTypes();
    using pkg::state::Register;
    // A record type added to this code needs a line here as well as its declaration and definition
    // above.
    Register<acceptQueueSaved>();
    Register<handshakeSaved>();
    Register<cubicSaved>();
    Register<SACKInfo>();
    Register<receiveErrorsSaved>();
    Register<sendErrorsSaved>();
    Register<statsSaved>();
    Register<sndQueueInfoSaved>();
    Register<endpoint>();
    Register<keepaliveSaved>();
    Register<rackSaved>();
    Register<receiverSaved>();
    Register<renoSaved>();
    Register<renoRecoverySaved>();
    Register<sackRecoverySaved>();
    Register<scoreboardSaved>();
    Register<segment>();
    Register<segmentQueueSaved>();
    Register<senderSaved>();
    Register<rttSaved>();
    Register<endpointListSaved>();
    Register<endpointEntrySaved>();
    Register<segmentListSaved>();
    Register<segmentEntrySaved>();
    Register<segmentRefsSaved>();
  });
}

// Releases the locks that beforeSave took, a run-time set the analysis cannot follow.
base::Status SaveEndpoints(const std::vector<std::shared_ptr<endpoint>>& eps,
                           std::vector<uint8_t>& out) TAMS_NO_THREAD_SAFETY_ANALYSIS {
  RegisterStateTypes();
  std::vector<endpoint*> root;
  // Empty entries are rejected before anything is locked or frozen, so that early return has
  // nothing to undo.
  for (const auto& e : eps) {
    if (e == nullptr) {
      return std::unexpected(base::Error(base::ErrorKind::kInvalidArgument, "an empty endpoint"));
    }
    root.push_back(e.get());
  }
  // Filled by beforeSave. It can hold more endpoints than the caller passed, since the encoder
  // also reaches those in accept queues and the listeners of handshakes.
  std::vector<endpoint*> locked;
  tSaving = &locked;
  // The pointers in root are valid throughout, because the caller's vector holds the references.
  // The status is only returned after the locks are released.
  base::Status st = pkg::state::Save(out, root);
  tSaving = nullptr;
  // Runs for a failed save as well, so endpoints locked before a refusal do not stay locked. No
  // endpoint is unlocked until the whole group has been encoded.
  for (endpoint* ep : locked) ep->UnlockUser();
  return st;
}

base::Result<std::vector<std::shared_ptr<endpoint>>> LoadEndpoints(std::span<const uint8_t> in,
                                                                   stack::Stack* s) {
  RegisterStateTypes();
  auto tp = s->TransportProtocolInstance(ProtocolNumber);
  auto* p = dynamic_cast<protocol*>(tp.get());
  if (p == nullptr) {
    return std::unexpected(
        base::Error(base::ErrorKind::kInvalidArgument, "load TCP endpoints: the stack has no TCP"));
  }
  // Declared outside the arena's block, so the endpoints it owns outlive the arena.
  restoreEnv e;
  e.stack = s;
  e.proto = p;
  std::vector<endpoint*> root;
  base::Status st;
  {
    // Leaving this block releases what the arena holds, including its reference to each segment.
    // Segments that a list or store took keep their own reference; any others are given up here.
    pkg::state::Arena arena;
    tEnv = &e;
    st = pkg::state::Load(in, &root, &arena);
    tEnv = nullptr;
  }
  if (st) {
    // A null entry fails the whole load. It must be found before registration, as each entry is
    // dereferenced when the result is built.
    for (endpoint* r : root) {
      if (r == nullptr) {
        st = std::unexpected(
            base::Error(base::ErrorKind::kProtocol, "saved endpoint list with an empty entry"));
      }
    }
  }
  if (!st) {
    // Nothing of a failed load reaches the stack. The endpoints it made go with `e`; the links
    // between them (listener and accepted connections) are cut first so that none is kept alive.
    for (auto& ep : e.made) {
      {
        sync::MutexLock l(&ep->acceptMu);
        ep->acceptQueue.endpoints.clear();
        ep->acceptQueue.pendingEndpoints.clear();
      }
      // The other half of the ring: a connection in handshake owns its listener, just as the
      // listener's queue owns the connection.
      if (ep->h != nullptr) ep->h->listenEP.reset();
      ep->restore.reset();
    }
    return std::unexpected(st.error().Wrap("load TCP endpoints"));
  }
  // Done only after the entire load has succeeded. It covers all loaded endpoints, including those
  // reached only through an accept queue or a handshake, and not just the ones returned.
  for (endpoint* ep : e.loaded) s->RegisterRestoredEndpoint(ep->shared_from_this());
  std::vector<std::shared_ptr<endpoint>> out;
  out.reserve(root.size());
  // The result has the order of the list given to SaveEndpoints. Its references take over from
  // those in e, which end when this function returns.
  for (endpoint* r : root) out.push_back(r->shared_from_this());
  return out;
}

}  // namespace pkg::tcpip::transport::tcp
