// File: pkg/tcpip/transport/tcp/time_wait.h
//
// The TIME-WAIT records of a TCP protocol: when an endpoint that its owner has closed enters
// TIME-WAIT, it leaves a compact record of the connection here (the four-tuple, the two
// sequence numbers its last ACK carried, the timestamps to echo, the expiry) and goes away with
// its buffers, queues and timers. The demultiplexer offers the record every segment of that
// four-tuple that no endpoint takes, and the record answers as a connection in TIME-WAIT does:
//
//   - an in-window RST (sequence number = RCV.NXT) ends it;
//   - an in-window bare ACK restarts its period, and is not answered;
//   - a SYN without ACK that cannot be an old duplicate (its sequence number beyond RCV.NXT, or
//     its timestamp newer than the last one seen) ends it, and the SYN goes on to the listener
//     or the forwarder as a new connection;
//   - anything else but a RST (a retransmitted FIN, data, an old SYN, a segment whose timestamp
//     is older than the last one seen) restarts the period and is answered with the ACK of
//     SND.NXT and RCV.NXT; bare ACKs and SYNs so answered at most once per 500 ms;
//   - a RST outside the window is dropped.
//
//   timeWaitTable t(stack, &options, 32768);
//   t.add(rec);                                 // the endpoint then closes
//   t.handle(id, pkt);                           // kConsumed, kNewConnection or kNoRecord
//
// Contract:
// - Records last the protocol's TIME-WAIT timeout (TCPTimeWaitTimeoutOption) from their last
//   restart; a timeout of 0 keeps none. At most `capacity` records: a new one recycles the
//   oldest. Expired records go on the stack clock's timer, not at the next packet.
// - A record holds no port reservation: a connect that would reuse its four-tuple asks `takeOver`.
// - The table lives inside its protocol; its timer holds only a weak reference.
//
// Thread safety: every operation may be called from any thread; one internal lock, held while
// no other lock is taken and nothing is sent.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_TIME_WAIT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_TIME_WAIT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/internal/tcp/tsoffset.h"
#include "pkg/tcpip/seqnum/seqnum.h"
#include "pkg/tcpip/stack/stack.h"

namespace pkg::tcpip::transport::tcp {

class protocolOptions;

// What an endpoint leaves behind in TIME-WAIT.
struct timeWaitRecord {
  stack::TransportEndpointID id;  // local = ours
  NetworkProtocolNumber net = 0;
  NICID nic = 0;
  seqnum::Value rcvNxt;  // the peer's FIN acknowledged
  seqnum::Value sndNxt;  // our FIN acknowledged
  uint16_t rcvWnd = 0;   // the window field of our ACKs (already scaled)
  uint8_t ttl = 0;
  uint8_t tos = 0;
  bool ts = false;  // timestamps were agreed
  uint32_t tsRecent = 0;
  tcpip::internal::tcp::TSOffset tsOffset;
  MonotonicTime tsRecentTime;  // when tsRecent was taken
};

class timeWaitTable : public std::enable_shared_from_this<timeWaitTable> {
 public:
  enum class verdict { kNoRecord, kConsumed, kNewConnection };

  timeWaitTable(stack::Stack* s, const protocolOptions* options, size_t capacity);
  ~timeWaitTable();
  timeWaitTable(const timeWaitTable&) = delete;
  timeWaitTable& operator=(const timeWaitTable&) = delete;

  // Whether `add` keeps a record at all (the timeout is above 0).
  bool enabled() const;
  // Records `r`, replacing one of the same four-tuple; the oldest goes when the table is full.
  void add(const timeWaitRecord& r);
  // Serves a segment of `id` (local = destination) as described above.
  verdict handle(const stack::TransportEndpointID& id, stack::PacketBuffer* pkt);
  // Whether a connect may use `id`: true when no record has it, or when `reuse` allows taking
  // over a record whose last timestamp is at least a second old (the record is then dropped).
  bool takeOver(const stack::TransportEndpointID& id, bool reuse);

  // The record of `id`, if any.
  std::optional<timeWaitRecord> findForTesting(const stack::TransportEndpointID& id);

  bool empty() const { return count_.load(std::memory_order_relaxed) == 0; }
  size_t size() const { return count_.load(std::memory_order_relaxed); }

 private:
  struct node {
    timeWaitRecord rec;
    MonotonicTime expiry;
    MonotonicTime lastAck;  // of the rate-limited answers
    node* prev = nullptr;   // in order of (re)start, oldest first
    node* next = nullptr;
  };
  using map = std::unordered_map<stack::TransportEndpointID, node, stack::TransportEndpointIDHash>;

  void unlinkLocked(node* n) TAMS_REQUIRES(mu_);
  void pushBackLocked(node* n) TAMS_REQUIRES(mu_);
  void eraseLocked(map::iterator it) TAMS_REQUIRES(mu_);
  void armLocked(MonotonicTime now) TAMS_REQUIRES(mu_);
  // Starts the period of `n` again: it becomes the newest.
  void restartLocked(node* n, MonotonicTime now) TAMS_REQUIRES(mu_);
  void expire();

  stack::Stack* const stack_;
  const protocolOptions* const options_;
  const size_t capacity_;
  std::atomic<size_t> count_{0};
  sync::Mutex mu_;
  map records_ TAMS_GUARDED_BY(mu_);
  node* oldest_ TAMS_GUARDED_BY(mu_) = nullptr;
  node* newest_ TAMS_GUARDED_BY(mu_) = nullptr;
  std::shared_ptr<Timer> timer_ TAMS_GUARDED_BY(mu_);
  MonotonicTime armedFor_ TAMS_GUARDED_BY(mu_) = MonotonicTime::Max();
};

// Answers with the ACK of a record's SND.NXT and RCV.NXT; returns the route or write error.
Error sendTimeWaitAck(stack::Stack* s, const timeWaitRecord& r);

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_TIME_WAIT_H_
