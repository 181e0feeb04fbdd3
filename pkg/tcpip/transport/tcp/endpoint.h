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
// Data transfer in this cut: in-order received data is queued for `Read`; a segment beyond the
// next expected sequence number is dropped (and the peer's retransmission brings it again).
// `Write` is not available yet (ErrNotSupported), there is no retransmission timer for data or
// FIN, and the congestion window is not modelled: those come with the sender.
//
// Thread safety: every public operation may be called from any thread.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_ENDPOINT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_ENDPOINT_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "pkg/tcpip/transport/tcp/output.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "pkg/tcpip/transport/tcp/segment.h"
#include "pkg/waiter/waiter.h"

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

// A one-shot timer on the stack clock with a generation, so that a firing that was already on
// its way when the timer was disabled or re-armed is recognised and ignored.
class tcpTimer {
 public:
  tcpTimer() = default;
  tcpTimer(const tcpTimer&) = delete;
  tcpTimer& operator=(const tcpTimer&) = delete;
  ~tcpTimer() { cleanup(); }

  // `fire` runs on a clock task with the generation it was armed with.
  void init(Clock* clock, std::function<void(uint64_t)> fire);
  bool isInit() const { return clock_ != nullptr; }
  void enable(Duration d);
  void disable();
  bool enabled() const { return enabled_; }
  // True when the firing of generation `gen` is the current, armed one (and disarms it).
  bool checkExpiration(uint64_t gen);
  void cleanup();

 private:
  Clock* clock_ = nullptr;
  std::function<void(uint64_t)> fire_;
  std::shared_ptr<Timer> timer_;
  uint64_t gen_ = 0;
  bool enabled_ = false;
};

// The receive side of a connection. Guarded by the endpoint lock.
class receiver {
 public:
  receiver(endpoint* ep, seqnum::Value irs, seqnum::Size rcvWnd, uint8_t rcvWndScale);

  // Whether [seq, seq + len) is acceptable (RFC 793 acceptance test).
  bool acceptable(seqnum::Value seq, seqnum::Size len) const;
  // Handles an ACK-carrying segment. Returns (dropped, error).
  std::pair<bool, Error> handleRcvdSegment(segment* s);
  // A segment in TIME-WAIT: (extend TIME-WAIT, s is a new SYN that may reuse the 4-tuple).
  std::pair<bool, bool> handleTimeWaitSegment(segment* s);
  // The window to advertise, already scaled down.
  uint32_t windowToAdvertise() const;
  bool pendingRcvdSegments() const { return false; }

  seqnum::Value RcvNxt;
  seqnum::Value RcvAcc;
  uint8_t RcvWndScale = 0;
  MonotonicTime lastRcvdAckTime;

 private:
  endpoint* const ep_;
};

// The send side of a connection. Guarded by the endpoint lock.
class sender {
 public:
  sender(endpoint* ep, seqnum::Value iss, seqnum::Value irs, seqnum::Size sndWnd, uint16_t mss,
         int sndWndScale);
  ~sender();  // releases what the write list still holds

  // Handles the acknowledgement and window of a segment the receiver accepted.
  void handleRcvdSegment(segment* s);
  // Sends what the write list holds (in this cut: the FIN).
  void sendData();
  void sendEmptySegment(uint8_t flags, seqnum::Value seq);
  // Challenge or out-of-window ACK, rate limited.
  void maybeSendOutOfWindowAck(segment* s);
  void updateMaxPayloadSize(int mtu, int count);
  void updateRTO(Duration) {}

  seqnum::Value SndUna;
  seqnum::Value SndNxt;
  seqnum::Size SndWnd = 0;
  int SndWndScale = 0;
  int MaxPayloadSize = 0;
  seqnum::Value MaxSentAck;
  bool Closed = false;
  bool finSent = false;
  MonotonicTime LastSendTime;
  segmentList writeList;  // guarded by the endpoint's sndQueueMu
  segment* writeNext = nullptr;

 private:
  endpoint* const ep_;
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
  void ModerateRecvBuf(int) override {}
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
  int64_t OnSetSendBufferSize(int64_t size) override { return size; }
  void UpdateLastError(Error err) override;
  void WakeupWriters() override {}

  // segmentOwner.
  int64_t receiveBufferSizeForQueue() const override { return ops.GetReceiveBufferSize(); }

  // The user lock.
  void LockUser();
  void UnlockUser();
  bool TryLock() { return mu.TryLock(); }
  // Releases `mu` taken by a task that is not a user (timer, forwarder) and queues the endpoint
  // on its processor when segments arrived meanwhile.
  void unlockAndHandOver();

  tcp::EndpointState EndpointState() const {
    return static_cast<tcp::EndpointState>(state.load(std::memory_order_acquire));
  }
  void setEndpointState(tcp::EndpointState s) {
    state.store(static_cast<uint32_t>(s), std::memory_order_release);
  }

  // Lifecycle, with `mu` held.
  void closeLocked();
  void closeNoShutdownLocked();
  void cleanupLocked();
  void closePendingAcceptableConnectionsLocked();
  void purgeReadQueue();
  void purgeWriteQueue();
  void purgePendingRcvQueue() {}
  void resetConnectionLocked(Error err);
  void transitionToStateCloseLocked();
  void handshakeFailed(Error err);
  Error shutdownLocked(ShutdownFlags flags);
  Error lastErrorLocked();

  // Whether an ICMP error quoting `seq` refers to a segment still in flight.
  bool quotesOutstandingSequenceLocked(seqnum::Value seq);

  // Segment paths.
  bool enqueueSegment(segment* s) { return segmentQueue.enqueue(s); }
  // Takes every queued segment and redelivers or resets it. Not under `mu`.
  void drainClosingSegmentQueue();
  void tryDeliverSegmentFromClosedEndpoint(segment* s);
  // Queues the endpoint on its processor unless its lock is held.
  void notifyProcessor();
  Error handleSegmentsLocked();
  // (go on, error)
  std::pair<bool, Error> handleSegmentLocked(segment* s);
  std::pair<bool, Error> handleReset(segment* s);
  // (extend TIME-WAIT, reuse action)
  std::pair<bool, std::function<void()>> handleTimeWaitSegments();
  void startTimeWait();
  void finWait2TimerExpired();
  void timeWaitTimerExpired();
  Duration getTimeWaitDuration();
  Error keepaliveTimerExpired(uint64_t gen);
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

  // Small helpers of the data path that the handshake uses.
  uint32_t tsValNow() { return TSOffset.TSVal(clock()->NowMonotonic()); }
  Duration elapsed(uint32_t tsEcr) { return TSOffset.Elapsed(clock()->NowMonotonic(), tsEcr); }
  void maybeEnableTimestamp(const header::TCPSynOptions& o);
  void maybeEnableSACKPermitted(const header::TCPSynOptions& o);
  void updateRecentTimestamp(uint32_t tsVal, seqnum::Value maxSentAck, seqnum::Value segSeq);
  bool allowOutOfWindowAck();
  uint32_t initialReceiveWindow();
  int rcvWndScaleForHandshake();
  void initGSO() {}
  uint16_t calculateAdvertisedMSS(uint16_t userMSS, stack::Route* r);

  // Addressing.
  Error bindLocked(const FullAddress& addr);
  Error listen(int backlog);
  Error connect(const FullAddress& addr, bool withHandshake);
  Error registerEndpoint(const Address& dst, NetworkProtocolNumber proto, NICID nic);
  bool reserveTupleLocked();
  bool acceptQueueIsFull();
  std::pair<FullAddress, NetworkProtocolNumber> checkV4MappedLocked(const FullAddress& a,
                                                                    Error* err);

  Clock* clock() const { return stack_->GetClock(); }
  stack::Stack* stack() const { return stack_; }
  protocol* proto() const { return protocol_; }
  waiter::Queue* waiterQueue() const { return waiterQueue_; }
  std::shared_ptr<endpoint> self() { return shared_from_this(); }

  // ---- State (Parts of the record the whole package works on) ----
  // TCPEndpointStateInner.
  internal::tcp::TSOffset TSOffset;
  bool SACKPermitted = false;
  bool SendTSOk = false;
  uint32_t RecentTS = 0;
  // TransportEndpointInfo.
  stack::TransportEndpointInfo info;

  // The processor queue membership (guarded by pendingProcessingMu); `queuedSelf` keeps the
  // endpoint alive while it waits in a processor's queue.
  sync::Mutex pendingProcessingMu;
  bool pendingProcessing = false;
  std::shared_ptr<endpoint> queuedSelf;

  Error hardError;
  sync::Mutex lastErrorMu;
  Error lastError;  // guarded by lastErrorMu

  sync::Mutex rcvQueueMu;
  int RcvBufUsed = 0;      // guarded by rcvQueueMu
  bool RcvClosed = false;  // guarded by rcvQueueMu
  int copiedBytes = 0;     // guarded by rcvQueueMu; the receive auto-tuning seed
  segmentList rcvQueue;    // guarded by rcvQueueMu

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
  int SndBufUsed = 0;       // guarded by sndQueueMu
  bool SndClosed = false;   // guarded by sndQueueMu
  int SndMTU = 2147483647;  // guarded by sndQueueMu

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
    std::deque<std::shared_ptr<endpoint>> endpoints;
    std::set<std::shared_ptr<endpoint>> pendingEndpoints;
    bool pendingMade = false;
    int capacity = 0;
  } acceptQueue;  // guarded by acceptMu

  std::unique_ptr<receiver> rcv;
  std::unique_ptr<sender> snd;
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

 private:
  struct infoRecordT : EndpointInfo {};
  struct statsT : EndpointStats {};

  stack::Stack* const stack_;
  protocol* const protocol_;
  // The endpoint's own queue when its maker gave none (connections made by a listener).
  std::unique_ptr<waiter::Queue> ownedQueue_;
  waiter::Queue* const waiterQueue_;
  const uint64_t uniqueID_;
  infoRecordT infoRecord_;
  statsT stats_;
};

// The events a close or failure announces: hang-up, error, readable and writable.
inline constexpr waiter::EventMask kAllEvents =
    waiter::EventHUp | waiter::EventErr | waiter::ReadableMask | waiter::WritableMask;

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_ENDPOINT_H_
