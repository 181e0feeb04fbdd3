// File: pkg/tcpip/transport/tcp/endpoint.h
//
// The TCP endpoint: one socket of the stack (a listener, a connection, or an endpoint not yet
// bound), with its state machine, its lock discipline against the segment processors, closing
// and clean-up, error reporting, readiness, socket options and addressing; the handshake record;
// and the minimal receiver and sender that the connection machinery drives.
//
//   waiter::Queue wq;
//   auto ep = proto->newEndpoint(0x0800, &wq);
//   ep->Bind({.Addr = local, .Port = 80});
//   ep->Listen(4096);
//   auto accepted = ep->Accept(nullptr);     // ErrWouldBlock until a handshake completed
//
//   auto c = proto->newEndpoint(0x0800, &wq);
//   c->Connect({.Addr = remote, .Port = 80});  // ErrConnectStarted; wait for writability
//   c->LastError();                            // none once ESTABLISHED, else why it failed
//
// Locking:
// - `mu` is the endpoint lock, a CrossTaskMutex: a task other than the one that took it may
//   release it. API callers take it with `LockUser` (which marks `ownedByUser`); processors take
//   it only with `TryLock` and never wait for it; timers take it blocking. Whoever holds it when
//   segments arrive hands them on when it lets go (`UnlockUser`, `unlockAndHandOver`), so a
//   processor that finds the lock taken simply moves on: it neither waits nor spins.
// - Under `mu`, briefly and never nested in each other: acceptMu, rcvQueueMu, sndQueueMu,
//   lastErrorMu, the keep-alive lock, segmentQueue.mu, pendingProcessingMu. A new connection's
//   `mu` may be held while taking its listener's `acceptMu`.
// - ICMP errors arrive on the link's receive task; they never wait for `mu` there: the soft error
//   is recorded at once and the rest is handed to a task of the stack clock. An error ends a
//   connection attempt or lowers the path MTU only when the segment it quotes is still
//   unacknowledged (RFC 5927).
//
// Ownership: endpoints are shared (the demultiplexer, listeners' queues and the dangling set hold
// them); timers hold weak references. The route is held as a shared route handle and released by
// `cleanupLocked`.
//
// Data transfer: `Write` copies the user's bytes once into a segment of the write list (bounded
// by the send buffer, which follows the congestion window upwards) and pushes it out; the sender
// segments it to the peer's MSS within the send and congestion windows, retransmits on timeout
// and on three duplicate ACKs (NewReno fast recovery), and probes a zero window. Received data
// goes in order to the read queue; segments after a hole wait in an out-of-order store (up to
// three quarters of the receive buffer). The advertised window is half the free receive memory,
// less unread bytes; `ModerateRecvBuf` grows the receive buffer with the reader's pace. Writers
// are woken when half of the send buffer is free again, readers for every delivered segment.
//
// A peer that holds a zero window is probed at RTO intervals (backing off to the maximum RTO)
// for as long as it answers: only a user timeout ends such a connection. `dataStats()` shows
// it (`zeroWindowSinceNs`, `zeroWindowProbes`) so that an owner can apply an idle limit.
//
// Thread safety: every public operation may be called from any thread.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_ENDPOINT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_ENDPOINT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/ilist/list.h"
#include "pkg/sync/mutex.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/internal/tcp/tsoffset.h"
#include "pkg/tcpip/ports/ports.h"
#include "pkg/tcpip/seqnum/seqnum.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/congestion.h"
#include "pkg/tcpip/transport/tcp/output.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "pkg/tcpip/transport/tcp/protocol_options.h"
#include "pkg/tcpip/transport/tcp/rack.h"
#include "pkg/tcpip/transport/tcp/reno_recovery.h"
#include "pkg/tcpip/transport/tcp/sack.h"
#include "pkg/tcpip/transport/tcp/sack_recovery.h"
#include "pkg/tcpip/transport/tcp/sack_scoreboard.h"
#include "pkg/tcpip/transport/tcp/segment.h"
#include "pkg/waiter/waiter.h"

namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::tcpip::transport::tcp {

enum class EndpointState : uint8_t {
  StateEstablished = 1,
  StateSynSent = 2,
  StateSynRecv = 3,
  StateFinWait1 = 4,
  StateFinWait2 = 5,
  StateTimeWait = 6,
  StateClose = 7,
  StateCloseWait = 8,
  StateLastAck = 9,
  StateListen = 10,
  StateClosing = 11,
  StateInitial = 12,
  StateBound = 13,
  StateConnecting = 14,
  StateError = 15,
};
// "ESTABLISHED", "SYN-SENT", ...; any other value is the fatal fault "unreachable".
std::string_view String(EndpointState s);
// {1, 4, 5, 6, 8, 9, 11}.
bool connected(EndpointState s);
// {2, 3, 14}.
bool connecting(EndpointState s);
// {12, 13, 14, 15}.
bool internalState(EndpointState s);
// Connected less TIME-WAIT: the states the connected handler serves.
bool handshakeDone(EndpointState s);

class endpoint;
class listenContext;
struct restoreBatch;

// A one-shot timer on the stack clock that tolerates re-arming without touching the clock: the
// clock timer is only reset when a deadline moves earlier; a firing that comes early re-arms
// itself, and one that belongs to a disabled timer is recognised and ignored.
//
//   t.init(clock, [weak] { ... lock the endpoint; if (!t.checkExpiration()) return; ... });
//   t.enable(rto);        // cheap when rto lands later than the pending firing
//
// Guarded by the lock of its owner (the endpoint lock, or the keep-alive lock).
class tcpTimer {
 public:
  tcpTimer() = default;
  tcpTimer(const tcpTimer&) = delete;
  tcpTimer& operator=(const tcpTimer&) = delete;
  ~tcpTimer() { cleanup(); }

  // The firing action of a timer of `ep`: it runs on a clock task, must take the owner's lock
  // and call checkExpiration first.
  using Maker = std::function<void()> (*)(endpoint* ep);
  // `make` builds the action at the first enable, since most timers of a connection never run;
  // `ep` outlives the timer.
  void init(Clock* clock, Maker make, endpoint* ep);
  bool isInit() const { return clock_ != nullptr; }
  void enable(Duration d);
  void disable();
  bool enabled() const { return state_ == kEnabled; }
  // When the timer is due (meaningful while enabled).
  MonotonicTime target() const { return target_; }
  // True when the timer is due (and disarms it); false for an early or a stale firing.
  bool checkExpiration();
  void cleanup();

 private:
  enum : uint8_t { kDisabled = 0, kEnabled = 1, kOrphaned = 2 };
  Clock* clock_ = nullptr;
  Maker make_ = nullptr;
  endpoint* ep_ = nullptr;
  std::shared_ptr<Timer> timer_;
  uint8_t state_ = kDisabled;
  MonotonicTime target_;
  MonotonicTime clockTarget_;
};

// One received segment's out-of-order store: a min-heap by sequence number (wrap-around order).
// Each element holds one segment reference.
class segmentHeap {
 public:
  segmentHeap() = default;
  segmentHeap(const segmentHeap&) = delete;
  segmentHeap& operator=(const segmentHeap&) = delete;
  ~segmentHeap() { clear(); }
  bool empty() const { return v_.empty(); }
  size_t size() const { return v_.size(); }
  segment* top() const { return v_.front(); }
  // Takes the caller's reference.
  void push(segment* s);
  // Gives the lowest segment's reference to the caller.
  segment* pop();
  // Releases every element; keeps `keep` (not released) as the only element when it is the top.
  void clear(segment* keep = nullptr);

 private:
  friend struct pkg::state::TypeOfImpl<endpoint>;
  std::vector<segment*> v_;
};

// The receive side of a connection: acceptance, in-order delivery to the read queue, the
// out-of-order store, FIN handling and the advertised window. Guarded by the endpoint lock.
class receiver {
 public:
  receiver(endpoint* ep, seqnum::Value irs, seqnum::Size rcvWnd, uint8_t rcvWndScale);
  ~receiver();

  // Whether [seq, seq + len) is acceptable against the window last advertised.
  bool acceptable(seqnum::Value seq, seqnum::Size len) const;
  // (RcvNxt, window field) for an outgoing segment; records the advertisement.
  std::pair<seqnum::Value, uint16_t> getSendParams();
  // Handles an ACK-carrying segment. Returns whether it was dropped, or the error that ends the
  // connection (the segment is dropped then too).
  ErrorOr<bool> handleRcvdSegment(segment* s);
  ErrorOr<bool> handleRcvdSegmentClosing(segment* s, EndpointState st, bool closed);
  bool consumeSegment(segment* s, seqnum::Value segSeq, seqnum::Size segLen);
  // A segment in TIME-WAIT: (restart TIME-WAIT, s is a new SYN that may reuse the 4-tuple).
  std::pair<bool, bool> handleTimeWaitSegment(segment* s);
  bool pendingRcvdSegments() const { return !pending_.empty(); }
  void pendingClear() { pending_.clear(); }
  // The window the last advertisement left (what the peer may still send), in bytes.
  seqnum::Size currentWindow() const;

  seqnum::Value RcvNxt;
  seqnum::Value RcvAcc;
  uint8_t RcvWndScale = 0;
  int PendingBufUsed = 0;  // segMemSize of the out-of-order segments
  seqnum::Size rcvWnd = 0;
  seqnum::Value rcvWUP;
  int prevBufUsed = 0;
  bool closed = false;
  MonotonicTime lastRcvdAckTime;

 private:
  friend struct pkg::state::TypeOfImpl<endpoint>;
  void updateRTT();
  endpoint* const ep_;
  segmentHeap pending_;
};

// The congestion state of a sender.
enum class sndState : uint8_t {
  Open = 0,
  RTORecovery = 1,
  FastRecovery = 2,
  SACKRecovery = 3,
  Disorder = 4
};

// The send side of a connection: the write list, segmenting, windows, retransmission, RTT and
// RTO, fast recovery, zero-window probing, and with SACK the RACK loss detection and tail-loss
// probes (rack.h) with their reorder and probe timers. Guarded by the endpoint lock.
class sender final : public rackSender {
 public:
  sender(endpoint* ep, seqnum::Value iss, seqnum::Value irs, seqnum::Size sndWnd, uint16_t mss,
         int sndWndScale);
  ~sender() override;  // releases what the write list still holds

  // recoverySender.
  seqnum::Value sndUna() const override { return SndUna; }
  seqnum::Value sndNxt() const override { return SndNxt; }
  seqnum::Size sndWnd() const override { return SndWnd; }
  congestionState& cwnd() override { return cs; }
  fastRecoveryState& fastRecovery() override { return FastRecovery; }
  int& dupAckCount() override { return DupAckCount; }
  void resendSegment() override;
  // Sends what the windows allow from writeNext on.
  void sendData() override;

  // sackRecoverySender.
  bool sackPermitted() const override;
  SACKScoreboard& sackScoreboard() override { return scoreboard; }
  segmentList& sndWriteList() override { return writeList; }
  segment* sndWriteNext() const override { return writeNext; }
  int maxPayloadSize() const override { return MaxPayloadSize; }

  // rackSender.
  bool rackEnabled() const override;
  MonotonicTime nowMonotonic() override;
  rttState& rttRecord() override { return rtt; }
  uint32_t tsValAt(MonotonicTime t) override;
  int64_t& sackedOut() override { return SackedOut; }
  bool inRTOOrSACKRecovery() const override {
    return state == sndState::RTORecovery || state == sndState::SACKRecovery;
  }
  congestionControl& congestionCtl() override { return *cc; }
  void enterRecovery() override;
  void leaveRecovery() override;
  bool isDupAck(segment* s) const override;
  bool reorderTimerEnabled() const override { return reorderTimer.enabled(); }
  void enableReorderTimer(Duration d) override { reorderTimer.enable(d); }
  void enableProbeTimer(Duration d) override { probeTimer.enable(d); }
  std::optional<MonotonicTime> resendTimerTarget() const override;
  void disableResendTimer() override { resendTimer.disable(); }

  void initCongestionControl(std::string_view name);
  // Handles the acknowledgement and window of a segment the receiver accepted.
  void handleRcvdSegment(segment* s);
  void sendEmptySegment(uint8_t flags, seqnum::Value seq);
  // Challenge or out-of-window ACK, rate limited for segments without payload.
  void maybeSendOutOfWindowAck(segment* s);
  void updateMaxPayloadSize(int mtu, int count);
  void updateRTO(Duration rtt);
  Error retransmitTimerExpired();
  // The RACK reorder timer and the tail-loss probe timer fired.
  void reorderTimerExpired();
  void probeTimerExpired();
  // (Re)creates the retransmission, reorder and probe timers on the endpoint's clock; they hold
  // the endpoint weakly, so a restored endpoint calls this again once it is shared.
  void initTimers();
  void cleanupTimers() {
    resendTimer.cleanup();
    reorderTimer.cleanup();
    probeTimer.cleanup();
  }

  // Packets of the segment at the current payload size.
  int64_t pCount(const segment* s) const override;

  seqnum::Value SndUna;
  seqnum::Value SndNxt;
  seqnum::Size SndWnd = 0;
  int SndWndScale = 0;
  int MaxPayloadSize = 0;
  seqnum::Value MaxSentAck;
  seqnum::Value RTTMeasureSeqNum;
  MonotonicTime RTTMeasureTime;
  Duration RTO = std::chrono::seconds(1);
  int DupAckCount = 0;
  bool Closed = false;
  MonotonicTime LastSendTime;
  congestionState cs;
  int64_t SackedOut = 0;  // packets SACKed and not yet cumulatively acknowledged (RACK's count)
  fastRecoveryState FastRecovery;
  rttState rtt;
  sndState state = sndState::Open;
  uint32_t retransmitTS = 0;
  // The current recovery episode was found needless: an ACK of new data echoed a time stamp
  // from before its first retransmission while data was still outstanding.
  bool spuriousRecovery = false;
  bool zeroWindowProbing = false;
  uint32_t unackZeroWindowProbes = 0;
  MonotonicTime firstRetransmittedSegXmitTime;
  segmentList writeList;  // changed only with both the endpoint lock and sndQueueMu held
  segment* writeNext = nullptr;
  tcpTimer resendTimer;
  std::unique_ptr<congestionControl> cc;
  Duration minRTO = kDefaultMinRTO;
  Duration maxRTO = kDefaultMaxRTO;
  uint32_t maxRetries = kDefaultMaxRetries;
  // The peer's SACK blocks (used when SACK is permitted); smss follows MaxPayloadSize.
  SACKScoreboard scoreboard;
  // RACK and tail-loss-probe state (used when SACK is permitted and RACK is on).
  rackControl rc;
  tcpTimer reorderTimer;
  tcpTimer probeTimer;

 private:
  bool maybeSendSegment(segment* seg, int64_t limit, seqnum::Value end) override;
  void splitSeg(segment* seg, int size) override;
  Error sendSegment(segment* seg) override;
  Error sendSegmentFromPacketBuffer(stack::PacketBuffer* pkt, uint8_t flags, seqnum::Value seq);
  void postXmit(bool dataSent, bool shouldScheduleProbe) override;
  void updateWriteNext(segment* s) override { writeNext = s; }
  bool detectLoss(segment* s);
  bool shouldEnterRecovery() const;
  // A tail-loss probe may replace the retransmission timer now.
  bool shouldSchedulePTO() const;
  void recordRetransmitTS();
  // Marks the recovery episode needless when the ACK (no DSACK, echoing `tsEcr`) answers the
  // original transmission of data sent before the first retransmission.
  void detectSpuriousRecovery(bool hasDSACK, uint32_t tsEcr);
  void enableZeroWindowProbing();
  void disableZeroWindowProbing();
  void sendZeroWindowProbe();

  endpoint* const ep_;
  std::unique_ptr<lossRecovery> lr_;
};

// What a connection counts of its data transfer, readable by its owner at any time.
struct dataTransferStats {
  std::atomic<uint64_t> segmentsSent{0};
  std::atomic<uint64_t> retransmits{0};         // segments sent again
  std::atomic<uint64_t> fastRecoveries{0};      // fast-recovery episodes entered
  std::atomic<uint64_t> rtoExpiries{0};         // retransmission timeouts that resent data
  std::atomic<uint64_t> tailLossProbes{0};      // tail-loss probes sent
  std::atomic<uint64_t> zeroWindowProbes{0};    // probes sent into a zero window
  std::atomic<uint64_t> zeroWindowEpisodes{0};  // times the peer's zero window stopped us
  std::atomic<int64_t> zeroWindowSinceNs{-1};   // monotonic ns when probing began; -1: not probing
  std::atomic<uint64_t> outOfOrderKept{0};      // received segments kept for a hole
};

// Exponential back-off timer of the handshake.
struct backoffTimer {
  Duration timeout{0};
  Duration maxTimeout{0};
  std::shared_ptr<Timer> t;
};

enum class handshakeState : int { SynSent = 0, SynRcvd = 1, Completed = 2 };

// The three-way handshake of one endpoint. Guarded by the endpoint lock.
class handshake {
 public:
  // Active open.
  explicit handshake(endpoint* ep);
  // A handshake completed before its endpoint existed (a SYN cookie's or a half-open record's
  // ACK): no retransmit timer and no sequence number of its own; the caller sets every field
  // the transition to ESTABLISHED reads, and the endpoint's timestamp offset.
  struct completedTag {};
  handshake(endpoint* ep, completedTag);
  ~handshake();
  void resetState();
  void resetToSynRcvd(seqnum::Value iss, seqnum::Value irs, const header::TCPSynOptions& opts,
                      Duration deferAccept);
  void start();
  Error processSegments();
  Error handleSegment(segment* s);
  Error synSentState(segment* s);
  Error synRcvdState(segment* s);
  bool checkAck(segment* s);
  Error retransmitHandlerLocked();
  void transitionToStateEstablishedLocked(segment* s);
  int effectiveRcvWndScale() const { return sndWndScale < 0 ? 0 : rcvWndScale; }
  void stopTimer();

  endpoint* const ep;
  std::shared_ptr<endpoint> listenEP;
  handshakeState state = handshakeState::SynSent;
  bool active = true;
  uint8_t flags = header::TCPFlagSyn;
  seqnum::Value ackNum;
  seqnum::Value iss;
  uint32_t rcvWnd = 0;
  uint32_t sndWnd = 0;
  uint16_t mss = 0;
  int sndWndScale = -1;
  int rcvWndScale = 0;
  MonotonicTime startTime;
  Duration deferAccept{0};
  bool acked = false;
  header::TCPSynOptions sendSYNOpts;
  bool sampleRTTWithTSOnly = false;
  backoffTimer retransmitTimer;

 private:
  void sendSyn(const header::TCPSynOptions& opts);
};

// The initial sequence number of a connection (RFC 6528): the seeded hash of the 4-tuple plus the
// monotonic clock in 64 ns ticks.
seqnum::Value generateSecureISN(const stack::TransportEndpointID& id, Clock* clock, uint32_t seed);

class endpoint final : public tcpip::Endpoint,
                       public stack::TransportEndpoint,
                       public SocketOptionsHandler,
                       public segmentOwner,
                       public stack::ResumableEndpoint,
                       public ilist::Entry<endpoint>,
                       public std::enable_shared_from_this<endpoint> {
 public:
  // `wq` null: the endpoint makes and owns its waiter queue.
  endpoint(stack::Stack* s, protocol* p, NetworkProtocolNumber net, waiter::Queue* wq);
  ~endpoint() override;
  // Completes construction (timers need the shared handle).
  void init();

  // tcpip::Endpoint.
  void Abort() override;
  ErrorOr<Accepted> Accept(FullAddress* peer) override;
  Error Bind(const FullAddress& addr) override;
  void Close() override;
  Error Connect(const FullAddress& addr) override;
  Error Disconnect() override { return ErrNotSupported; }
  ErrorOr<FullAddress> GetLocalAddress() override;
  ErrorOr<FullAddress> GetRemoteAddress() override;
  Error GetSockOpt(GettableSocketOption& opt) override;
  ErrorOr<int> GetSockOptInt(SockOptInt opt) override;
  EndpointInfo* Info() override { return &infoRecord_; }
  Error LastError() override;
  Error Listen(int backlog) override;
  void ModerateRecvBuf(int copied) override;
  ErrorOr<ReadResult> Read(io::Writer& dst, const ReadOptions& opts) override;
  waiter::EventMask Readiness(waiter::EventMask mask) override;
  void SetOwner(PacketOwner* o) override { owner = o; }
  Error SetSockOpt(SettableSocketOption& opt) override;
  Error SetSockOptInt(SockOptInt opt, int v) override;
  Error Shutdown(ShutdownFlags flags) override;
  SocketOptions* GetSocketOptions() override { return &ops; }
  uint32_t State() override { return static_cast<uint32_t>(EndpointState()); }
  EndpointStats* Stats() override { return &stats_; }
  ErrorOr<int64_t> Write(Payloader& p, const WriteOptions& opts) override;

  // stack::TransportEndpoint.
  void HandlePacket(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) override;
  void HandleError(const stack::TransportError& err, stack::PacketBuffer* pkt) override;
  uint64_t UniqueID() const override { return uniqueID_; }
  // Unique among every endpoint this process made (UniqueID counts per stack); fixed for life.
  uint64_t processSerial() const { return processSerial_; }
  void Wait() override;

  // SocketOptionsHandler.
  bool HasNIC(int32_t id) override;
  void OnCorkOptionSet(bool v) override;
  void OnDelayOptionSet(bool v) override;
  void OnKeepAliveSet(bool v) override;
  void OnReuseAddressSet(bool v) override;
  void OnReusePortSet(bool v) override;
  std::pair<int64_t, std::function<void()>> OnSetReceiveBufferSize(int64_t size,
                                                                   int64_t old) override;
  int64_t OnSetSendBufferSize(int64_t size) override;
  void UpdateLastError(Error err) override;
  void WakeupWriters() override;

  // segmentOwner.
  int64_t receiveBufferSizeForQueue() const override { return ops.GetReceiveBufferSize(); }

  // stack::ResumableEndpoint: brings an endpoint rebuilt from saved state up in `s`
  // (endpoint_state.h).
  void Resume(stack::Stack* s) override;

  // The user lock.
  void LockUser() TAMS_ACQUIRE(mu);
  void UnlockUser() TAMS_RELEASE(mu);
  // UnlockUser at the end of a read or a write, where the caller holds no other lock of the
  // stack: small segments that arrived meanwhile are served on this thread (as a processor
  // would), sparing a processor's wake-up for each; bulk ones go to the processor.
  void unlockUserAndServe() TAMS_RELEASE(mu);
  // Both: the release, with the small segments served here when `serve_small`.
  void releaseUser(bool serve_small) TAMS_RELEASE(mu);
  bool TryLock() TAMS_TRY_ACQUIRE(true, mu) { return mu.TryLock(); }
  // Releases `mu` taken by a task that is not a user (timer, forwarder) and queues the endpoint
  // on its processor when segments arrived meanwhile.
  void unlockAndHandOver() TAMS_RELEASE(mu);

  tcp::EndpointState EndpointState() const {
    return static_cast<tcp::EndpointState>(state.load(std::memory_order_acquire));
  }
  void setEndpointState(tcp::EndpointState s) {
    state.store(static_cast<uint32_t>(s), std::memory_order_release);
  }

  // Lifecycle, with `mu` held. The three without an annotation are reached from the receiver
  // too, which the endpoint lock guards as a whole object (not annotated method by method).
  void closeLocked() TAMS_REQUIRES(mu);
  void closeNoShutdownLocked() TAMS_REQUIRES(mu);
  void cleanupLocked();
  void closePendingAcceptableConnectionsLocked();
  void purgeReadQueue();
  void purgeWriteQueue();
  void purgePendingRcvQueue();
  void resetConnectionLocked(Error err) TAMS_REQUIRES(mu);
  void transitionToStateCloseLocked();
  void handshakeFailed(Error err) TAMS_REQUIRES(mu);
  Error shutdownLocked(ShutdownFlags flags) TAMS_REQUIRES(mu);
  Error lastErrorLocked() TAMS_REQUIRES(mu);

  // Whether an ICMP error quoting `seq` refers to a segment still in flight.
  bool quotesOutstandingSequenceLocked(seqnum::Value seq) TAMS_REQUIRES(mu);

  // Segment paths.
  bool enqueueSegment(segment* s) { return segmentQueue.enqueue(s); }
  // Takes every queued segment and redelivers or resets it. Not under `mu`.
  void drainClosingSegmentQueue();
  void tryDeliverSegmentFromClosedEndpoint(segment* s);
  // Queues the endpoint on its processor unless its lock is held.
  void notifyProcessor();
  Error handleSegmentsLocked() TAMS_REQUIRES(mu);
  // A snapshot of the connection's state (for the TCP probe).
  void completeStateLocked(stack::TCPEndpointState* st) TAMS_REQUIRES(mu);
  // Hands a fresh snapshot to the probe, when the endpoint has one.
  void probeSegmentLocked() TAMS_REQUIRES(mu);
  // The ACK that `handleSegmentsLocked` left to the delivering thread's batch (dispatcher.h,
  // `deferAck`): sent as a user of the endpoint, unless one went out since.
  void sendPendingAck() TAMS_LOCKS_EXCLUDED(mu);
  // Whether to go on with the next queued segment, or the error that ends the connection.
  ErrorOr<bool> handleSegmentLocked(segment* s) TAMS_REQUIRES(mu);
  ErrorOr<bool> handleSegmentInnerLocked(segment* s) TAMS_REQUIRES(mu);
  ErrorOr<bool> handleReset(segment* s) TAMS_REQUIRES(mu);
  // (extend TIME-WAIT, reuse action)
  std::pair<bool, std::function<void()>> handleTimeWaitSegments();
  void startTimeWait();
  // An endpoint its owner closed leaves a TIME-WAIT record in the protocol's table and closes
  // (true); false when it stays whole (not closed yet, records off, or a port bound by the user,
  // whose reservation must last the period).
  bool leaveTimeWaitRecordLocked();
  void finWait2TimerExpired();
  void timeWaitTimerExpired();
  Duration getTimeWaitDuration();
  Error keepaliveTimerExpired();
  void resetKeepaliveTimer(bool receivedData);
  void disableKeepaliveTimer();
  // The function a may-fail timer of this endpoint runs.
  std::function<void()> maybeFailTimerHandler(std::function<Error()> routine);

  // Output.
  Error sendRaw(stack::PacketBuffer* pkt, uint8_t flags, seqnum::Value seq, seqnum::Value ack,
                uint32_t rcvWnd);
  Error sendEmptyRaw(uint8_t flags, seqnum::Value seq, seqnum::Value ack, uint32_t rcvWnd);
  Error sendTCPOut(stack::Route* r, outgoingFields f, stack::PacketBuffer* pkt,
                   const stack::GSO& gso);
  void sendSynTCP(stack::Route* r, outgoingFields f, const header::TCPSynOptions& opts);
  void sendData(segment* s);

  // The data path (the receive-side helpers take rcvQueueMu unless named ...Locked).
  Error checkReadLocked() TAMS_REQUIRES(rcvQueueMu);
  // Appends s (taking a reference) to the read queue; null closes the receive side.
  void readyToRead(segment* s);
  int64_t receiveBufferAvailableLocked(int64_t size) const TAMS_REQUIRES(rcvQueueMu);
  int receiveBufferUsed();
  int64_t maxReceiveBufferSize();
  uint32_t selectWindowLocked(int64_t size) const TAMS_REQUIRES(rcvQueueMu);
  uint32_t selectWindow();
  // (crossed, above) of the window-update threshold after the window grew by `delta`.
  std::pair<bool, bool> windowCrossedACKThresholdLocked(int64_t delta, int64_t size) const
      TAMS_REQUIRES(rcvQueueMu);
  ErrorOr<int64_t> isEndpointWritableLocked() TAMS_REQUIRES(sndQueueMu);
  void updateSndBufferUsage(int64_t acked);
  int64_t computeTCPSendBufferSizeLocked() TAMS_REQUIRES(sndQueueMu);
  int maxOptionSize() const { return SendTSOk ? 12 : 0; }
  const dataTransferStats& dataStats() const { return dataStats_; }
  dataTransferStats& mutableDataStats() { return dataStats_; }

  // Small helpers of the data path that the handshake uses.
  uint32_t tsValNow() { return TSOffset.TSVal(clock()->NowMonotonic()); }
  Duration elapsed(uint32_t tsEcr) { return TSOffset.Elapsed(clock()->NowMonotonic(), tsEcr); }
  void maybeEnableTimestamp(const header::TCPSynOptions& o);
  void maybeEnableSACKPermitted(const header::TCPSynOptions& o);
  void updateRecentTimestamp(uint32_t tsVal, seqnum::Value maxSentAck, seqnum::Value segSeq);
  bool allowOutOfWindowAck();
  uint32_t initialReceiveWindow();
  int rcvWndScaleForHandshake();
  // The connection's segmentation offload from its route's link: the link's peer cuts (host
  // offload, with the checksum left to it), or the stack cuts, or none.
  void initGSO();
  void initHostGSO();
  uint16_t calculateAdvertisedMSS(uint16_t userMSS, stack::Route* r);

  // Addressing.
  Error bindLocked(const FullAddress& addr) TAMS_REQUIRES(mu);
  Error listen(int backlog) TAMS_REQUIRES(mu);
  Error connect(const FullAddress& addr, bool withHandshake) TAMS_REQUIRES(mu);
  Error registerEndpoint(const Address& dst, NetworkProtocolNumber proto, NICID nic);
  bool reserveTupleLocked() TAMS_REQUIRES(mu);
  bool acceptQueueIsFull();
  std::pair<FullAddress, NetworkProtocolNumber> checkV4MappedLocked(const FullAddress& a,
                                                                    Error* err) TAMS_REQUIRES(mu);

  Clock* clock() const { return stack_->GetClock(); }
  stack::Stack* stack() const { return stack_; }
  protocol* proto() const { return protocol_; }
  waiter::Queue* waiterQueue() const { return waiterQueue_; }
  std::shared_ptr<endpoint> self() { return shared_from_this(); }

  // ---- State (the fields of the record the whole package works on) ----
  // TCPEndpointStateInner.
  tcpip::internal::tcp::TSOffset TSOffset;
  bool SACKPermitted = false;
  // Loss-recovery bits (bit 0: RACK), from the protocol's option when SACK was agreed; else 0.
  int32_t tcpRecovery = 0;
  SACKInfo sack;  // out-of-order ranges our segments report when SACK is permitted
  bool SendTSOk = false;
  uint32_t RecentTS = 0;
  // TransportEndpointInfo.
  stack::TransportEndpointInfo info;

  // The processor queue membership; `queuedSelf` keeps the endpoint alive while it waits in a
  // processor's queue.
  sync::Mutex pendingProcessingMu;
  bool pendingProcessing TAMS_GUARDED_BY(pendingProcessingMu) = false;
  std::shared_ptr<endpoint> queuedSelf TAMS_GUARDED_BY(pendingProcessingMu);

  Error hardError;
  sync::Mutex lastErrorMu;
  Error lastError TAMS_GUARDED_BY(lastErrorMu);

  sync::Mutex rcvQueueMu;
  int RcvBufUsed TAMS_GUARDED_BY(rcvQueueMu) = 0;
  bool RcvClosed TAMS_GUARDED_BY(rcvQueueMu) = false;
  stack::RcvBufAutoTuneParams RcvAutoParams TAMS_GUARDED_BY(rcvQueueMu);
  segmentList rcvQueue TAMS_GUARDED_BY(rcvQueueMu);

  sync::CrossTaskMutex mu;
  std::atomic<uint32_t> ownedByUser{0};
  std::atomic<uint32_t> state{static_cast<uint32_t>(tcp::EndpointState::StateInitial)};
  std::atomic<uint32_t> connectionDirectionState{0};

  bool isPortReserved = false;
  bool isRegistered = false;
  NICID boundNICID = 0;
  std::shared_ptr<stack::Route> route;
  uint8_t ipv4TTL = 0;
  int16_t ipv6HopLimit = -1;
  bool isConnectNotified = false;
  std::unique_ptr<handshake> h;
  ports::Flags portFlags;
  NICID boundBindToDevice = 0;
  ports::Flags boundPortFlags;
  FullAddress boundDest;
  std::vector<NetworkProtocolNumber> effectiveNetProtos;

  MonotonicTime recentTSTime;
  int shutdownFlags = 0;

  tcp::segmentQueue segmentQueue;
  uint16_t userMSS = 0;
  uint8_t maxSynRetries = kDefaultSynRetries;
  uint32_t windowClamp = kDefaultBufferSize;

  sync::Mutex sndQueueMu;
  int SndBufUsed TAMS_GUARDED_BY(sndQueueMu) = 0;
  bool SndClosed TAMS_GUARDED_BY(sndQueueMu) = false;
  int SndMTU TAMS_GUARDED_BY(sndQueueMu) = 2147483647;
  bool AutoTuneSndBufDisabled TAMS_GUARDED_BY(sndQueueMu) = false;
  // The newest timestamp value sent: written by sendRaw and read by the sender, both reached
  // through the handshake and the sender, which the endpoint lock guards as a whole (they are not
  // annotated method by method); each says so with `mu.AssertHeld()`.
  uint32_t lastTSValSent TAMS_GUARDED_BY(mu) = 0;

  std::string cc;
  struct keepaliveState {
    sync::Mutex mu;
    Duration idle = std::chrono::hours(2);
    Duration interval = std::chrono::seconds(75);
    int count = 9;
    int unacked = 0;
    tcpTimer timer;
  } keepalive;
  Duration userTimeout{0};
  Duration deferAccept{0};

  sync::Mutex acceptMu;
  struct acceptQueueState {
    // Only listeners use it: a list costs nothing until then (a deque allocates when made).
    std::list<std::shared_ptr<endpoint>> endpoints;
    std::set<std::shared_ptr<endpoint>> pendingEndpoints;
    bool pendingMade = false;
    int capacity = 0;
  } acceptQueue TAMS_GUARDED_BY(acceptMu);

  std::unique_ptr<receiver> rcv;
  std::unique_ptr<sender> snd;
  // The stack's TCP probe as it was when the endpoint was made; null when none was installed.
  std::shared_ptr<const stack::TCPProbeFunc> probe;
  Address connectingAddress;
  uint16_t amss = 0;
  uint8_t sendTOS = 0;
  stack::GSO gso;
  Duration tcpLingerTimeout = kDefaultLingerTimeout;
  bool closed = false;
  uint32_t txHash = 0;
  PacketOwner* owner = nullptr;
  SocketOptions ops;
  MonotonicTime lastOutOfWindowAckTime;
  std::shared_ptr<Timer> finWait2Timer;
  std::shared_ptr<Timer> timeWaitTimer;
  std::unique_ptr<listenContext> listenCtx;

  // Save and restore (endpoint_state.h): the state an endpoint had when it was saved, and the
  // restore it belongs to.
  tcp::EndpointState origEndpointState = tcp::EndpointState::StateInitial;
  std::shared_ptr<restoreBatch> restore;

 private:
  friend struct pkg::state::TypeOfImpl<endpoint>;
  struct infoRecordT : EndpointInfo {};
  struct statsT : EndpointStats {};

  // Replaced only by Resume, before the endpoint is reachable from its new stack.
  stack::Stack* stack_;
  protocol* protocol_;
  // The endpoint's own queue when its maker gave none (connections made by a listener).
  std::unique_ptr<waiter::Queue> ownedQueue_;
  waiter::Queue* const waiterQueue_;
  const uint64_t uniqueID_;
  const uint64_t processSerial_;
  infoRecordT infoRecord_;
  statsT stats_;
  dataTransferStats dataStats_;
};

// The events a close or failure announces: hang-up, error, readable and writable.
inline constexpr waiter::EventMask kAllEvents =
    waiter::EventHUp | waiter::EventErr | waiter::ReadableMask | waiter::WritableMask;

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_ENDPOINT_H_
