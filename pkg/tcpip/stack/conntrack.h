// Connection tracking: recognises which connection a packet belongs to and in which direction it
// travels, keeps each connection's last use and (for TCP) its handshake state, applies the address
// translation recorded for a connection to every later packet of it, and reaps idle connections.
// It lives inside the packet filter (iptables.h) and only runs once a filter table was replaced.
//
//   ConnTrack ct(clock, seed);
//   ct.init();
//   tuple* t = ct.getConnAndUpdate(pkt, /*skipChecksumValidation=*/false);   // prerouting
//   ...
//   bool ok = t == nullptr || t->conn()->finalize();                          // input
//
// Contract:
// - Thread-safe. Lock order: `mu` of ConnTrack (read), then bucket locks (lower index first),
//   then a connection's `stateMu`; a connection's `mu` is taken alone.
// - Connections are owned by the tracker. A connection unlinked by the reaper or by a clash at
//   finalisation is kept for one more reaper run before it is freed, so that a packet still
//   carrying its tuple through the IP layer (prerouting to input, output to postrouting: one pass
//   on one task) never sees freed memory.
// - The table is bounded: past `maxConnections` live connections, packets of new connections are
//   not tracked (they pass on untouched, as untrackable packets do) until the reaper frees room.
// - Times come from the given clock; idle limits are 120 s, and 5 days for an established TCP
//   connection.
#ifndef TAMS_PKG_TCPIP_STACK_CONNTRACK_H_
#define TAMS_PKG_TCPIP_STACK_CONNTRACK_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/errors.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/transport/tcpconntrack/tcpconntrack.h"

namespace pkg::state {
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::tcpip::stack {

class PacketBuffer;
class Route;
class ConnTrack;
class conn;
enum class Hook : uint32_t;

// The identity of one direction of a connection.
struct tupleID {
  Address srcAddr;
  uint16_t srcPortOrEchoRequestIdent = 0;
  Address dstAddr;
  uint16_t dstPortOrEchoReplyIdent = 0;
  TransportProtocolNumber transProto = 0;
  NetworkProtocolNumber netProto = 0;

  // Source and destination swapped.
  tupleID reply() const {
    return {dstAddr, dstPortOrEchoReplyIdent, srcAddr, srcPortOrEchoRequestIdent, transProto,
            netProto};
  }
  friend bool operator==(const tupleID&, const tupleID&) = default;
};

enum class getTupleIDDisposition : int {
  getTupleIDNotOK = 0,
  getTupleIDOKAndAllowNewConn = 1,
  getTupleIDOKAndDontAllowNewConn = 2,
};

// One direction of a connection, linked into one bucket.
class tuple {
 public:
  conn* connection() const { return conn_; }
  bool reply() const { return reply_; }
  const tupleID& id() const { return id_; }

 private:
  friend class ConnTrack;
  friend class conn;
  friend class tupleList;
  friend struct pkg::state::TypeOfImpl<ConnTrack>;  // saved with the tracker's records
  tuple* next_ = nullptr;
  tuple* prev_ = nullptr;
  bool linked_ = false;
  conn* conn_ = nullptr;
  bool reply_ = false;
  tupleID id_;
};

// An intrusive doubly linked list of tuples; Remove of an unlinked tuple changes nothing.
class tupleList {
 public:
  bool Empty() const { return head_ == nullptr; }
  tuple* Front() const { return head_; }
  static tuple* Next(const tuple* t) { return t->next_; }
  size_t Len() const;
  void PushFront(tuple* t);
  void Remove(tuple* t);

 private:
  tuple* head_ = nullptr;
  tuple* tail_ = nullptr;
};

enum class manipType : int { manipNotPerformed = 0, manipPerformed = 1, manipPerformedNoop = 2 };
enum class finalizeResult : uint32_t { NotFinalized = 0, Success = 1, Conflict = 2 };

// One tracked connection.
class conn {
 public:
  // True when the connection is (or already was) completely entered, false on a clash.
  bool finalize();
  // Applies the translation recorded for the connection; true when the packet needs no further
  // NAT-table processing at this hook. `r` may be null (checksums are then computed in full).
  bool handlePacket(PacketBuffer* pkt, Hook hook, const Route* r);
  void maybePerformNoopNAT(bool dnat);
  // Records a translation for the connection (destination side when `dnat`, else source side)
  // and applies it to `pkt`. Only before finalisation and once per side; later calls just apply
  // what is recorded. Used by the NAT targets.
  void performNAT(PacketBuffer* pkt, Hook hook, const Route* r, uint16_t port, const Address& addr,
                  bool dnat);

  const tuple& original() const { return original_; }
  const tuple& replyTuple() const { return reply_; }
  transport::tcpconntrack::Result tcpState();
  bool timedOut(MonotonicTime now);

 private:
  friend class ConnTrack;
  friend struct pkg::state::TypeOfImpl<ConnTrack>;  // saved with the tracker's records
  conn(ConnTrack* ct, MonotonicTime lastUsed) : ct_(ct), lastUsed_(lastUsed) {}
  void update(PacketBuffer* pkt, bool reply);

  ConnTrack* const ct_;
  tuple original_;
  tuple reply_;
  std::once_flag finalizeOnce_;
  std::atomic<uint32_t> finalizeResult_{0};

  sync::RWMutex mu_;
  manipType sourceManip_ TAMS_GUARDED_BY(mu_) = manipType::manipNotPerformed;
  manipType destinationManip_ TAMS_GUARDED_BY(mu_) = manipType::manipNotPerformed;

  sync::RWMutex stateMu_;
  transport::tcpconntrack::TCB tcb_ TAMS_GUARDED_BY(stateMu_);
  MonotonicTime lastUsed_ TAMS_GUARDED_BY(stateMu_);
};

class ConnTrack {
 public:
  static constexpr int kBuckets = 0x4000;
  static constexpr int kDefaultMaxConnections = 1 << 16;

  ConnTrack(std::shared_ptr<Clock> clock, uint32_t seed,
            int maxConnections = kDefaultMaxConnections);
  ~ConnTrack();
  ConnTrack(const ConnTrack&) = delete;
  ConnTrack& operator=(const ConnTrack&) = delete;

  // Allocates the bucket table. Called once, when the first filter table is replaced.
  void init();
  bool initialized();

  // The packet's tuple (creating a connection when the packet may open one), or null when the
  // packet is not tracked. Updates the connection's last use and TCP state.
  tuple* getConnAndUpdate(PacketBuffer* pkt, bool skipChecksumValidation);

  // The original destination of a connection whose destination was translated.
  ErrorOr<FullAddress> originalDst(const TransportEndpointID& epID, NetworkProtocolNumber netProto,
                                   TransportProtocolNumber transProto);

  // Scans 1/128 of the table from `start`; returns the next start bucket and interval.
  std::pair<int, Duration> reapUnused(int start, Duration prevInterval);

  // The bucket of an identity, for a table of `n` buckets.
  int bucketWithTableLength(const tupleID& id, int n) const;
  int liveConnectionsForTesting() const { return count_.load(); }
  size_t tuplesInBucketForTesting(int b);

  static std::pair<tupleID, getTupleIDDisposition> getTupleID(PacketBuffer* pkt);

 private:
  friend class conn;
  friend struct pkg::state::TypeOfImpl<ConnTrack>;  // its saved-state record
  struct bucket {
    sync::RWMutex mu;
    tupleList tuples TAMS_GUARDED_BY(mu);
  };

  bool finalizeConn(conn* cn);
  tuple* connForTIDRLocked(const tupleID& id, MonotonicTime now, bucket& b)
      TAMS_REQUIRES_SHARED(b.mu);
  bool reapTupleLocked(tuple* t, int bktID, bucket& b, MonotonicTime now) TAMS_REQUIRES_SHARED(mu_)
      TAMS_REQUIRES(b.mu);
  int bucket(const tupleID& id) const { return bucketWithTableLength(id, kBuckets); }
  void retire(conn* c);

  // Constant after construction.
  const uint32_t seed_;
  const std::shared_ptr<Clock> clock_;
  const int maxConnections_;

  // Guards the pointer buckets_; each bucket has its own lock.
  sync::RWMutex mu_;
  std::unique_ptr<struct bucket[]> buckets_ TAMS_GUARDED_BY(mu_);

  std::atomic<int> count_{0};  // connections created and not yet retired

  sync::Mutex retiredMu_;
  // Unlinked since the last reaper run.
  std::vector<std::unique_ptr<conn>> retired_ TAMS_GUARDED_BY(retiredMu_);
  // Freed at the next reaper run.
  std::vector<std::unique_ptr<conn>> retiredOld_ TAMS_GUARDED_BY(retiredMu_);
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_CONNTRACK_H_
