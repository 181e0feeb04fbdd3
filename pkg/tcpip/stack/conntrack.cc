/*
 * Tracks connections through packet identities and rewrites packets for address translation. A
 * packet's addresses and ports or echo identifier form a tupleID, which is looked up in a hash
 * table of separately locked buckets; a miss may create a conn owning an original and a reply
 * tuple. Only the original tuple is entered at first, so translation must choose the reply
 * identity before finalize enters it. Later packets in either direction find the same conn, and
 * handlePacket derives their new fields from the opposite tuple. A periodic reaper unlinks idle
 * connections and frees them in a later run, since packets may still point at their tuples.
 */
#include "pkg/tcpip/stack/conntrack.h"

#include <chrono>
#include <unordered_set>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/header/transport.h"
#include "pkg/tcpip/header/udp.h"
#include "pkg/tcpip/stack/iptables.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/route.h"

namespace pkg::tcpip::stack {

namespace {

using namespace std::chrono_literals;
namespace tcpct = transport::tcpconntrack;

constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;
// Allowed idle time once the TCP state is TrackAlive; other states get the much shorter limit
// below.
constexpr Duration kEstablishedTimeout = 5 * 24h;
constexpr Duration kUnestablishedTimeout = 120s;
constexpr Duration kMinReaperInterval = 10ms;
// About 469 ms. One reaper run visits a 128th of the buckets, so even at this longest interval a
// sweep of the table takes roughly a minute.
constexpr Duration kMaxReaperInterval = std::chrono::duration_cast<Duration>(60s) / 128;

// Reads two bytes in network order, so 0x01 0xbb gives 443. There is no bounds check; callers
// first compare the header size with the protocol's minimum.
uint16_t U16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

// Tells whether an ICMP message quotes the packet that caused it. Anything but ICMPv4 is judged by
// ICMPv6 numbering, so the caller must already know that the protocol is one of the two.
bool isICMPError(TransportProtocolNumber proto, uint8_t type) {
  if (proto == header::ICMPv4ProtocolNumber) {
    return type == header::ICMPv4DstUnreachable || type == header::ICMPv4TimeExceeded ||
           type == header::ICMPv4ParamProblem;
  }
  return type >= 1 && type <= 4;
}

// The packet's network header as a view, or nullopt for a protocol other than IPv4 and IPv6 or a
// header too short for its fixed part.
std::optional<header::Network> networkOf(PacketBuffer* pkt) {
  std::span<uint8_t> nh = pkt->NetworkHeader().Slice();
  if (pkt->NetworkProtocolNumber == kIPv4 && nh.size() >= header::IPv4MinimumSize) {
    return header::Network::OfIPv4(nh);
  }
  if (pkt->NetworkProtocolNumber == kIPv6 && nh.size() >= header::IPv6MinimumSize) {
    return header::Network::OfIPv6(nh);
  }
  return std::nullopt;
}

// The number recorded on the packet wins; the network header is asked only when it is unset.
TransportProtocolNumber transportOf(PacketBuffer* pkt, const header::Network& net) {
  return pkt->TransportProtocolNumber != 0 ? pkt->TransportProtocolNumber : net.TransportProtocol();
}

// The quoted network and transport headers inside an ICMP error's payload, pulled up in place so
// that they can be rewritten. Empty spans when the quote is not usable.
struct Quoted {
  // Both spans point into the packet's own data, so a write through them changes the packet and
  // they must not outlive it.
  std::span<uint8_t> net;
  std::span<uint8_t> trans;
  // Filled in as soon as the quoted network header has been read, so it can be non-zero while ok
  // is false.
  TransportProtocolNumber proto = 0;
  bool ok = false;
};

// Makes the whole payload contiguous, then accepts a quoted TCP or UDP packet only when its
// minimum headers are fully present. A quoted TCP segment over IPv4 thus needs 20 + 20 bytes; an
// error quoting only the first 8 bytes of the segment yields ok == false.
Quoted quotedHeaders(PacketBuffer* pkt, NetworkProtocolNumber netProto) {
  Quoted q;
  auto [b, ok] = pkt->Data().PullUp(pkt->Data().Size());
  if (!ok) return q;
  size_t nlen;
  if (netProto == kIPv4) {
    if (b.size() < header::IPv4MinimumSize) return q;
    header::IPv4 ip(b);
    // The transport header is taken at a fixed offset of 20 bytes, which would be wrong if options
    // came in between.
    if (ip.HeaderLength() != static_cast<int>(header::IPv4MinimumSize)) return q;  // options
    nlen = header::IPv4MinimumSize;
    q.proto = ip.Protocol();
  } else {
    if (b.size() < header::IPv6MinimumSize) return q;
    nlen = header::IPv6MinimumSize;
    q.proto = header::IPv6(b).NextHeader();
  }
  size_t tlen;
  if (q.proto == header::TCPProtocolNumber) {
    tlen = header::TCPMinimumSize;
  } else if (q.proto == header::UDPProtocolNumber) {
    tlen = header::UDPMinimumSize;
  } else {
    return q;
  }
  if (b.size() < nlen + tlen) return q;
  q.net = b.first(nlen);
  q.trans = b.subspan(nlen, tlen);
  q.ok = true;
  return q;
}

// One step of Jenkins' one-at-a-time hash. The closing mix is done once, in bucketWithTableLength,
// after the last byte.
void jenkinsAdd(uint32_t& h, uint8_t b) {
  h += b;
  h += h << 10;
  h ^= h >> 6;
}

}  // namespace

// ---- tupleList ----------------------------------------------------------------------------

size_t tupleList::Len() const {
  // Walks the whole list, so the caller must hold the bucket's lock and expect linear cost.
  size_t n = 0;
  for (tuple* t = head_; t != nullptr; t = t->next_) n++;
  return n;
}

// The tuple must not be in a list already, as its old links are overwritten. The list owns
// nothing: tuples live inside their conn.
void tupleList::PushFront(tuple* t) {
  t->next_ = head_;
  t->prev_ = nullptr;
  if (head_ != nullptr)
    head_->prev_ = t;
  else
    tail_ = t;
  head_ = t;
  t->linked_ = true;
}

void tupleList::Remove(tuple* t) {
  // An unlinked tuple has null links, so without this test removing it would set head_ and tail_
  // to null and drop every other tuple from the list.
  if (t->linked_) {
    if (t->prev_ != nullptr)
      t->prev_->next_ = t->next_;
    else
      head_ = t->next_;
    if (t->next_ != nullptr)
      t->next_->prev_ = t->prev_;
    else
      tail_ = t->prev_;
  }
  t->next_ = nullptr;
  t->prev_ = nullptr;
  t->linked_ = false;
}

// ---- ConnTrack ----------------------------------------------------------------------------

ConnTrack::ConnTrack(std::shared_ptr<Clock> clock, uint32_t seed, int maxConnections)
    : seed_(seed), clock_(std::move(clock)), maxConnections_(maxConnections) {}

ConnTrack::~ConnTrack() {
  if (buckets_ == nullptr) return;
  // A finalised connection is normally reached twice, through its original and its reply tuple;
  // the set makes sure it is deleted once. Connections already unlinked belong to the retired
  // lists instead.
  std::unordered_set<conn*> all;
  for (int i = 0; i < kBuckets; i++) {
    for (tuple* t = buckets_[i].tuples.Front(); t != nullptr; t = tupleList::Next(t)) {
      all.insert(t->conn_);
    }
  }
  for (conn* c : all) delete c;
}

// Until this runs, lookups find no buckets and packets go untracked. It must not run on a table in
// use: the old buckets would be replaced and the connections linked from them lost.
void ConnTrack::init() {
  sync::MutexLock l(&mu_);
  buckets_ = std::make_unique<struct bucket[]>(kBuckets);
}

bool ConnTrack::initialized() {
  sync::ReaderLock l(&mu_);
  return buckets_ != nullptr;
}

// Hashes the source before the destination, so an identity and its reverse usually land in
// different buckets, which is why finalisation and reaping deal with two. The seed varies the
// layout between tables, and the result is in 0..n-1, so n must be positive.
int ConnTrack::bucketWithTableLength(const tupleID& id, int n) const {
  uint32_t h = seed_;
  for (uint8_t b : id.srcAddr.AsSlice()) jenkinsAdd(h, b);
  for (uint8_t b : id.dstAddr.AsSlice()) jenkinsAdd(h, b);
  for (uint32_t v : {uint32_t{id.srcPortOrEchoRequestIdent}, uint32_t{id.dstPortOrEchoReplyIdent},
                     id.transProto & 0xffff, id.netProto & 0xffff}) {
    jenkinsAdd(h, static_cast<uint8_t>(v));
    jenkinsAdd(h, static_cast<uint8_t>(v >> 8));
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return static_cast<int>(h % static_cast<uint32_t>(n));
}

size_t ConnTrack::tuplesInBucketForTesting(int b) {
  sync::ReaderLock l(&mu_);
  if (buckets_ == nullptr) return 0;
  sync::ReaderLock bl(&buckets_[b].mu);
  return buckets_[b].tuples.Len();
}

// Builds the identity under which a packet is looked up and says whether it may open a connection.
// TCP, UDP and echo requests may; echo replies and ICMP errors only match what exists; anything
// else, or a header that is too short, gives getTupleIDNotOK.
std::pair<tupleID, getTupleIDDisposition> ConnTrack::getTupleID(PacketBuffer* pkt) {
  using D = getTupleIDDisposition;
  std::pair<tupleID, D> none{tupleID{}, D::getTupleIDNotOK};
  std::optional<header::Network> net = networkOf(pkt);
  if (!net) return none;
  std::span<uint8_t> th = pkt->TransportHeader().Slice();
  TransportProtocolNumber proto = transportOf(pkt, *net);
  tupleID id{net->SourceAddress(),      0, net->DestinationAddress(), 0, proto,
             pkt->NetworkProtocolNumber};
  switch (proto) {
    case header::TCPProtocolNumber:
    case header::UDPProtocolNumber:
      if (th.size() <
          (proto == header::TCPProtocolNumber ? header::TCPMinimumSize : header::UDPMinimumSize)) {
        return none;
      }
      id.srcPortOrEchoRequestIdent = U16(th, 0);
      id.dstPortOrEchoReplyIdent = U16(th, 2);
      return {id, D::getTupleIDOKAndAllowNewConn};
    case header::ICMPv4ProtocolNumber:
    case header::ICMPv6ProtocolNumber: {
      if (th.size() < header::ICMPv4MinimumSize) return none;
      bool v4 = proto == header::ICMPv4ProtocolNumber;
      // ICMPv4 inside IPv6, or the reverse, is refused, so the quoted headers can later be read
      // with the version of the outer packet.
      if ((v4 && pkt->NetworkProtocolNumber != kIPv4) ||
          (!v4 && pkt->NetworkProtocolNumber != kIPv6)) {
        return none;
      }
      uint8_t type = th[0];
      if (type == (v4 ? header::ICMPv4Echo : header::ICMPv6EchoRequest)) {
        // The identifier sits in the source port's place and the other stays 0. A request with
        // identifier 7 has (7, 0) and its answer (0, 7), so the answer is the exact reverse of the
        // request.
        id.srcPortOrEchoRequestIdent = U16(th, 4);
        return {id, D::getTupleIDOKAndAllowNewConn};
      }
      if (type == (v4 ? header::ICMPv4EchoReply : uint8_t{129})) {
        id.dstPortOrEchoReplyIdent = U16(th, 4);
        return {id, D::getTupleIDOKAndDontAllowNewConn};
      }
      if (!isICMPError(proto, type)) return none;
      Quoted q = quotedHeaders(pkt, pkt->NetworkProtocolNumber);
      if (!q.ok) return none;
      header::Network qn = v4 ? header::Network::OfIPv4(q.net) : header::Network::OfIPv6(q.net);
      // The quoted packet went the other way: an error travelling back to its sender matches the
      // reply direction of the quoted packet's connection.
      tupleID qid{qn.DestinationAddress(), U16(q.trans, 2), qn.SourceAddress(),
                  U16(q.trans, 0),         q.proto,         pkt->NetworkProtocolNumber};
      // If client:4000 sent to server:80 and an error comes back, the identity is server:80 to
      // client:4000, the same as for an ordinary answer from the server.
      return {qid, D::getTupleIDOKAndDontAllowNewConn};
    }
    default:
      return none;
  }
}

// The caller holds the bucket's lock, shared or exclusive. Expired connections are passed over
// even while still linked, so a new connection with the same identity can be entered before the
// reaper removes the old one.
tuple* ConnTrack::connForTIDRLocked(const tupleID& id, MonotonicTime now, struct bucket& b) {
  for (tuple* t = b.tuples.Front(); t != nullptr; t = tupleList::Next(t)) {
    if (t->id_ == id && !t->conn_->timedOut(now)) return t;
  }
  return nullptr;
}

// Finds or creates the packet's connection, then records the packet in its timer and TCP state.
// Null means the packet is not tracked: unusable headers, no table yet, a failed checksum, a full
// table, or a reply or error that matches nothing. The returned tuple is not reference-counted;
// delayed freeing in reapUnused is what keeps it usable for a while after unlinking.
tuple* ConnTrack::getConnAndUpdate(PacketBuffer* pkt, bool skipChecksumValidation) {
  auto [id, disp] = getTupleID(pkt);
  if (disp == getTupleIDDisposition::getTupleIDNotOK) return nullptr;

  // Packets with a bad TCP or UDP header are left for the protocol code to reject.
  std::optional<header::Network> net = networkOf(pkt);
  bool skip = skipChecksumValidation || pkt->RXChecksumValidated;
  int payload_len = pkt->Data().Size();
  // Only packets identified by their own header are validated here. An ICMP error carries the
  // quoted protocol in its identity, but its transport header is ICMP and must not be parsed as
  // TCP or UDP.
  if (id.transProto == header::TCPProtocolNumber &&
      disp == getTupleIDDisposition::getTupleIDOKAndAllowNewConn) {
    std::span<uint8_t> th = pkt->TransportHeader().Slice();
    header::TCP tcp(th);
    uint16_t sum = skip ? 0 : pkt->Data().Checksum();
    header::TCPValidResult v =
        header::TCPValid(tcp, sum, static_cast<uint16_t>(payload_len), net->SourceAddress(),
                         net->DestinationAddress(), skip, th.size());
    if (!v.ok || (!skip && !v.csum_valid)) return nullptr;
  } else if (id.transProto == header::UDPProtocolNumber &&
             disp == getTupleIDDisposition::getTupleIDOKAndAllowNewConn) {
    header::UDP udp(pkt->TransportHeader().Slice());
    auto r = header::UDPValid(
        udp, [pkt] { return pkt->Data().Checksum(); }, static_cast<size_t>(payload_len),
        pkt->NetworkProtocolNumber, net->SourceAddress(), net->DestinationAddress(), skip);
    if (!r.length_valid || !r.csum_valid) return nullptr;
  }

  struct bucket* b;
  {
    sync::ReaderLock l(&mu_);
    if (buckets_ == nullptr) return nullptr;
    b = &buckets_[bucket(id)];
  }
  MonotonicTime now = clock_->NowMonotonic();
  tuple* t;
  {
    // The common case, a known connection, needs only the shared lock. The exclusive lock is taken
    // on a miss, and the search is then repeated because the lock was dropped in between.
    sync::ReaderLock l(&b->mu);
    t = connForTIDRLocked(id, now, *b);
  }
  if (t == nullptr) {
    if (disp == getTupleIDDisposition::getTupleIDOKAndDontAllowNewConn) return nullptr;
    sync::MutexLock l(&b->mu);
    // Another task may have entered it meanwhile.
    t = connForTIDRLocked(id, now, *b);
    if (t == nullptr) {
      // A full table tracks no new connection; the reaper frees room as connections expire.
      if (count_.fetch_add(1) >= maxConnections_) {
        // Gives back the slot just reserved. With a maximum of 2, the third caller sees a previous
        // count of 2, is refused and restores the count.
        count_.fetch_sub(1);
        return nullptr;
      }
      // The count reserved above now belongs to this connection until retire gives it back. Both
      // tuples point back to their conn so that either one leads to it.
      conn* c = new conn(this, now);
      c->original_.conn_ = c;
      c->original_.id_ = id;
      c->reply_.conn_ = c;
      c->reply_.reply_ = true;
      c->reply_.id_ = id.reply();
      // The reply tuple is entered by finalisation: address translation may still change it.
      b->tuples.PushFront(&c->original_);
      t = &c->original_;
    }
  }
  // Runs after the bucket lock is released and takes only the connection's own state lock. The
  // tuple found decides which side of the TCP state the segment advances.
  t->conn_->update(pkt, t->reply_);
  return t;
}

// Enters the reply tuple, making answers findable. It is reached through finalize, which lets it
// run once per connection. On success the reply identity is no longer changed, because its bucket
// was chosen from it.
bool ConnTrack::finalizeConn(conn* cn) {
  struct bucket* rb;
  {
    sync::ReaderLock l(&mu_);
    rb = &buckets_[bucket(cn->reply_.id_)];
  }
  MonotonicTime now = clock_->NowMonotonic();
  {
    sync::MutexLock l(&rb->mu);
    tuple* other = connForTIDRLocked(cn->reply_.id_, now, *rb);
    if (other == nullptr) {
      rb->tuples.PushFront(&cn->reply_);
      return true;
    }
    // The identity equals its own reply (same address and port on both ends).
    if (other->conn_ == cn) return true;
  }
  // The reply identity belongs to another connection: this one disappears.
  struct bucket* ob;
  {
    sync::ReaderLock l(&mu_);
    ob = &buckets_[bucket(cn->original_.id_)];
  }
  {
    // The reply bucket's lock has been released by now, so two bucket locks are not held together
    // here and their order does not matter.
    sync::MutexLock l(&ob->mu);
    ob->tuples.Remove(&cn->original_);
  }
  retire(cn);
  return false;
}

// The caller has already unlinked the connection's tuples, so no new lookup can reach it. The slot
// is given back at once, while the memory waits in retired_. The reaper calls this with bucket
// locks held, so no bucket lock may be taken under retiredMu_.
void ConnTrack::retire(conn* c) {
  count_.fetch_sub(1);
  sync::MutexLock l(&retiredMu_);
  retired_.emplace_back(c);
}

// Answers which destination the peer first addressed, before translation. Without a tracked
// connection the result is ErrNotConnected; if destination translation was never decided it is
// ErrInvalidOptionValue.
ErrorOr<FullAddress> ConnTrack::originalDst(const TransportEndpointID& epID,
                                            NetworkProtocolNumber netProto,
                                            TransportProtocolNumber transProto) {
  // The local end goes in as the source, since the socket's outgoing packets travel in the reply
  // direction. For a connection from client:4000 to public:80 redirected to local:8080, local:8080
  // to client:4000 finds the reply tuple, and the original tuple yields public:80.
  tupleID id{epID.LocalAddress, epID.LocalPort, epID.RemoteAddress,
             epID.RemotePort,   transProto,     netProto};
  struct bucket* b;
  {
    sync::ReaderLock l(&mu_);
    if (buckets_ == nullptr) return ErrNotConnected;
    b = &buckets_[bucket(id)];
  }
  tuple* t;
  {
    sync::ReaderLock l(&b->mu);
    t = connForTIDRLocked(id, clock_->NowMonotonic(), *b);
  }
  if (t == nullptr) return ErrNotConnected;
  conn* c = t->conn_;
  sync::ReaderLock l(&c->mu_);
  if (c->destinationManip_ == manipType::manipNotPerformed) return ErrInvalidOptionValue;
  FullAddress fa;
  fa.addr = c->original_.id_.dstAddr;
  fa.port = c->original_.id_.dstPortOrEchoReplyIdent;
  return fa;
}

// The caller holds the lock of bucket bktID. True means the connection has expired, even when its
// removal is left to the other bucket, so the result feeds the expiry percentage and is not proof
// of unlinking.
bool ConnTrack::reapTupleLocked(tuple* t, int bktID, struct bucket& b, MonotonicTime now) {
  conn* c = t->conn_;
  if (!c->timedOut(now)) return false;
  tuple* other = t->reply_ ? &c->original_ : &c->reply_;
  int otherID = bucket(other->id_);
  // Before successful finalisation only the original tuple is in the table, so there is no second
  // bucket to visit.
  bool replyEntered = c->finalizeResult_.load() == static_cast<uint32_t>(finalizeResult::Success);
  // Buckets are locked lowest index first: the pair goes when the scan reaches the lower one.
  if (otherID < bktID && replyEntered) return true;
  b.tuples.Remove(t);
  if (replyEntered && other->linked_) {
    // This bucket's lock is already held, and taking it a second time would block forever.
    if (otherID == bktID) {
      b.tuples.Remove(other);
    } else {
      struct bucket& ob = buckets_[otherID];
      sync::MutexLock l(&ob.mu);  // "otherTuple"
      ob.tuples.Remove(other);
    }
  }
  retire(c);
  return true;
}

// Frees old retired connections, scans a 128th of the buckets from start, and returns where the
// next run should begin and how long to wait. The caller must pass both values back in, or parts
// of the table would go unvisited.
std::pair<int, Duration> ConnTrack::reapUnused(int start, Duration prevInterval) {
  // Connections unlinked before the previous run have had a whole interval for any packet that
  // still carried one of their tuples to leave the IP layer.
  std::vector<std::unique_ptr<conn>> freeing;
  {
    sync::MutexLock l(&retiredMu_);
    // Two generations rotate: a connection retired between runs 1 and 2 moves to retiredOld_ in
    // run 2 and is destroyed in run 3.
    freeing.swap(retiredOld_);
    retiredOld_.swap(retired_);
  }
  // Destruction happens after retiredMu_ is released, so threads retiring connections do not wait
  // for it.
  freeing.clear();

  MonotonicTime now = clock_->NowMonotonic();
  int checked = 0, expired = 0, idx = start;
  {
    sync::ReaderLock l(&mu_);
    if (buckets_ == nullptr) return {start, prevInterval};
    for (int i = 0; i < kBuckets / 128; i++) {
      idx = (start + i) % kBuckets;
      struct bucket& b = buckets_[idx];
      sync::MutexLock bl(&b.mu);
      for (tuple* t = b.tuples.Front(); t != nullptr;) {
        tuple* next = tupleList::Next(t);
        checked++;
        if (reapTupleLocked(t, idx, b, now)) expired++;
        t = next;
      }
    }
  }
  // With 10 tuples checked, 6 expired gives 60 and the next run comes after 10 ms; 5 expired gives
  // 50, which is not above the limit, so the previous interval grows by 10 ms up to the maximum.
  // An empty range counts as 0 and also slows the reaper.
  int pct = checked == 0 ? 0 : expired * 100 / checked;
  Duration next = pct > 50 ? kMinReaperInterval : prevInterval + kMinReaperInterval;
  if (next > kMaxReaperInterval) next = kMaxReaperInterval;
  return {(idx + 1) % kBuckets, next};
}

// ---- conn ---------------------------------------------------------------------------------

bool conn::timedOut(MonotonicTime now) {
  // Takes stateMu_ while callers hold a bucket lock, so code holding stateMu_ must not go on to
  // lock a bucket.
  sync::ReaderLock l(&stateMu_);
  Duration limit = tcb_.State() == tcpct::TrackAlive ? kEstablishedTimeout : kUnestablishedTimeout;
  return now.Sub(lastUsed_) > limit;
}

tcpct::Result conn::tcpState() {
  sync::ReaderLock l(&stateMu_);
  return tcb_.State();
}

void conn::update(PacketBuffer* pkt, bool reply) {
  sync::MutexLock l(&stateMu_);
  // Refreshed before the protocol checks, so UDP packets, echo messages and ICMP errors also keep
  // a connection from expiring.
  lastUsed_ = ct_->clock_->NowMonotonic();
  if (original_.id_.transProto != header::TCPProtocolNumber) return;
  std::span<uint8_t> th = pkt->TransportHeader().Slice();
  // ICMP errors about the connection carry no segment of it.
  if (pkt->TransportProtocolNumber != 0 &&
      pkt->TransportProtocolNumber != header::TCPProtocolNumber) {
    return;
  }
  if (th.size() < header::TCPMinimumSize) return;
  header::TCP tcp(th);
  uint32_t n = static_cast<uint32_t>(pkt->Data().Size());
  // The first usable segment sets up the TCP state whatever its direction; later ones are applied
  // to the side they came from.
  if (tcb_.IsEmpty()) {
    tcb_.Init(tcp, n);
  } else if (reply) {
    tcb_.UpdateStateReply(tcp, n);
  } else {
    tcb_.UpdateStateOriginal(tcp, n);
  }
}

bool conn::finalize() {
  // Concurrent callers wait here until the first has stored the outcome, so all of them read the
  // same result and the reply tuple is entered at most once.
  std::call_once(finalizeOnce_, [this] {
    finalizeResult r = ct_->finalizeConn(this) ? finalizeResult::Success : finalizeResult::Conflict;
    finalizeResult_.store(static_cast<uint32_t>(r));
  });
  switch (static_cast<finalizeResult>(finalizeResult_.load())) {
    case finalizeResult::Success:
      return true;
    case finalizeResult::Conflict:
      return false;
    default:
      Fatal("unhandled result = %d", static_cast<int>(finalizeResult_.load()));
  }
}

// Records that no translation of this kind is wanted. The decision sticks: a later performNAT
// leaves it unchanged, and handlePacket merely marks packets as done. A translation already chosen
// is kept.
void conn::maybePerformNoopNAT(bool dnat) {
  sync::MutexLock l(&mu_);
  manipType& m = dnat ? destinationManip_ : sourceManip_;
  if (m == manipType::manipNotPerformed) m = manipType::manipPerformedNoop;
}

// Chooses the translation if none is decided yet, then applies whatever is in force to this
// packet. The new address goes into the reply tuple: redirecting client:4000 to public:80 towards
// local:8080 makes the reply identity local:8080 to client:4000. If the choice was made earlier,
// addr and port are ignored.
void conn::performNAT(PacketBuffer* pkt, Hook hook, const Route* r, uint16_t port,
                      const Address& addr, bool dnat) {
  {
    sync::MutexLock l(&mu_);
    manipType& m = dnat ? destinationManip_ : sourceManip_;
    // Once the reply tuple is entered its identity is fixed.
    if (m == manipType::manipNotPerformed && finalizeResult_.load() == 0) {
      if (dnat) {
        reply_.id_.srcAddr = addr;
        reply_.id_.srcPortOrEchoRequestIdent = port;
      } else {
        reply_.id_.dstAddr = addr;
        reply_.id_.dstPortOrEchoReplyIdent = port;
      }
      m = manipType::manipPerformed;
    }
  }
  handlePacket(pkt, hook, r);
}

namespace {

// Rewrites the source (or destination) port or echo identifier and address of one packet or
// quoted packet, keeping its checksums valid.
void rewritePacket(header::Network net, std::span<uint8_t> th, TransportProtocolNumber proto,
                   bool source, bool fullChecksum, bool updatePseudoHeader, uint16_t newPort,
                   const Address& newAddr) {
  // Must be read before the header is changed, because the incremental pseudo-header update needs
  // both the old and the new address.
  Address old = source ? net.SourceAddress() : net.DestinationAddress();
  if (std::optional<header::ChecksummableTransport> t =
          header::ChecksummableTransport::Of(proto, th)) {
    // Over IPv4 a zero UDP checksum means "none" and stays so.
    const bool has = !(proto == header::UDPProtocolNumber && net.IsIPv4() && t->Checksum() == 0);
    if (source) {
      // When the checksum is not complete, only the port is written; a partial checksum covers
      // just the pseudo-header, which the address update further down takes care of.
      fullChecksum&& has ? t->SetSourcePortWithChecksumUpdate(newPort) : t->SetSourcePort(newPort);
    } else {
      fullChecksum&& has ? t->SetDestinationPortWithChecksumUpdate(newPort)
                         : t->SetDestinationPort(newPort);
    }
    if (updatePseudoHeader && has) t->UpdateChecksumPseudoHeaderAddress(old, newAddr, fullChecksum);
  } else if (proto == header::ICMPv4ProtocolNumber || proto == header::ICMPv6ProtocolNumber) {
    bool v4 = proto == header::ICMPv4ProtocolNumber;
    header::ICMPv4 icmp(th);
    uint8_t type = th[0];
    uint8_t req = v4 ? header::ICMPv4Echo : header::ICMPv6EchoRequest;
    uint8_t rep = v4 ? header::ICMPv4EchoReply : uint8_t{129};
    if (type == req) {
      // The identifier counts as the source port of a request and the destination port of a reply.
      // Rewriting the other side changes only the address.
      if (source) icmp.SetIdentWithChecksumUpdate(newPort);
    } else if (type == rep) {
      if (!source) icmp.SetIdentWithChecksumUpdate(newPort);
    } else {
      Fatal("unexpected ICMPv%d type = %d", v4 ? 4 : 6, type);
    }
    if (!v4) {
      // The ICMPv6 checksum covers the pseudo-header.
      icmp.SetChecksum(static_cast<uint16_t>(~header::checksumUpdate2ByteAlignedAddress(
          static_cast<uint16_t>(~icmp.Checksum()), old, newAddr)));
    }
  } else {
    Fatal("unhandled transport = %d", static_cast<int>(proto));
  }
  // IPv4 headers carry a checksum that must follow the address; IPv6 headers have none, so there
  // the address is simply replaced.
  if (std::optional<header::ChecksummableNetwork> ip = header::ChecksummableNetwork::Of(net)) {
    source ? ip->SetSourceAddressWithChecksumUpdate(newAddr)
           : ip->SetDestinationAddressWithChecksumUpdate(newAddr);
  } else {
    source ? net.SetSourceAddress(newAddr) : net.SetDestinationAddress(newAddr);
  }
}

}  // namespace

// Applies the connection's decided translation for this hook. True means the packet was rewritten
// or needs no change, and it is marked done; false means it was left alone, because its headers
// are unusable or no decision exists yet.
bool conn::handlePacket(PacketBuffer* pkt, Hook hook, const Route* r) {
  std::optional<header::Network> net = networkOf(pkt);
  if (!net) return false;
  std::span<uint8_t> th = pkt->TransportHeader().Slice();
  TransportProtocolNumber proto = transportOf(pkt, *net);
  bool isError = false;
  header::Network rnet = *net;
  std::span<uint8_t> rth = th;
  TransportProtocolNumber rproto = proto;
  switch (proto) {
    case header::TCPProtocolNumber:
      if (th.size() < header::TCPMinimumSize) return false;
      break;
    case header::UDPProtocolNumber:
      if (th.size() < header::UDPMinimumSize) return false;
      break;
    case header::ICMPv4ProtocolNumber:
    case header::ICMPv6ProtocolNumber: {
      if (th.size() < header::ICMPv4MinimumSize) return false;
      uint8_t type = th[0];
      bool v4 = proto == header::ICMPv4ProtocolNumber;
      if (type == (v4 ? header::ICMPv4Echo : header::ICMPv6EchoRequest) ||
          type == (v4 ? header::ICMPv4EchoReply : uint8_t{129})) {
        break;
      }
      if (!isICMPError(proto, type)) return false;
      Quoted q = quotedHeaders(pkt, pkt->NetworkProtocolNumber);
      // Only the quoted packet has ports to translate, so it must be readable and of the
      // connection's own protocol.
      if (!q.ok || q.proto != original_.id_.transProto) return false;
      rnet = v4 ? header::Network::OfIPv4(q.net) : header::Network::OfIPv6(q.net);
      rth = q.trans;
      rproto = q.proto;
      isError = true;
      break;
    }
    default:
      return false;
  }

  bool dnat, fullChecksum, updatePseudoHeader;
  switch (hook) {
    case Hook::Prerouting:
    case Hook::Input:
      // Received packets are checked by the transport after this: keep their checksums whole.
      // (Rewriting a source address at input without updating the checksum would make the
      // transport drop every translated packet.)
      dnat = hook == Hook::Prerouting;
      fullChecksum = true;
      updatePseudoHeader = true;
      break;
    case Hook::Output:
    case Hook::Postrouting: {
      dnat = hook == Hook::Output;
      // The TCP checksum of such a packet is completed later, so only its pseudo-header part may
      // be adjusted; treating it as a full checksum would corrupt it.
      if (proto == header::TCPProtocolNumber && pkt->GSOOptions.Type != GSOType::kGSONone &&
          pkt->GSOOptions.NeedsCsum) {
        fullChecksum = false;
        updatePseudoHeader = true;
      } else {
        // Without a route it is assumed that software must supply the checksum. If the route does
        // not require one, neither ports nor addresses are folded into it.
        bool req = r == nullptr || r->RequiresTXTransportChecksum();
        fullChecksum = req;
        updatePseudoHeader = req;
      }
      break;
    }
    case Hook::Forward:
      Fatal("should not handle packet in the forwarding hook");
    default:
      Fatal("unrecognized hook = %d", static_cast<int>(hook));
  }

  // Each kind of translation may be applied only once per packet; a second pass would start from
  // fields already rewritten.
  if ((dnat && pkt->dnatDone()) || (!dnat && pkt->snatDone())) {
    Fatal("packet already had NAT(dnat=%s) performed at hook=%s", dnat ? "true" : "false",
          HookString(static_cast<uint32_t>(hook)).c_str());
  }

  // The packet belongs to the reply direction when its identity is the reply tuple's.
  bool replyDir = pkt->tuple() != nullptr ? pkt->tuple()->reply_ : false;
  tupleID id;
  manipType m;
  {
    sync::ReaderLock l(&mu_);
    // Replies undo what was done to the original direction, so the roles swap. If public:80 was
    // redirected to local:8080, the source step on an answer consults destinationManip_ and
    // restores public:80 from the original tuple.
    if (replyDir) {
      id = original_.id_;
      m = dnat ? sourceManip_ : destinationManip_;
    } else {
      id = reply_.id_;
      m = dnat ? destinationManip_ : sourceManip_;
    }
  }
  switch (m) {
    case manipType::manipNotPerformed:
      return false;
    case manipType::manipPerformedNoop:
      dnat ? pkt->set_dnatDone(true) : pkt->set_snatDone(true);
      return true;
    case manipType::manipPerformed:
      break;
    default:
      Fatal("unhandled manip = %d", static_cast<int>(m));
  }

  // The packet must end up as the reverse of the tuple chosen above, so its new destination is
  // that tuple's source, and its new source that tuple's destination.
  uint16_t newPort = dnat ? id.srcPortOrEchoRequestIdent : id.dstPortOrEchoReplyIdent;
  Address newAddr = dnat ? id.srcAddr : id.dstAddr;
  // Inside an error, the quoted packet travelled the other way: its opposite fields change.
  bool source = (!dnat) != isError;
  rewritePacket(rnet, rth, rproto, source, fullChecksum, updatePseudoHeader, newPort, newAddr);
  dnat ? pkt->set_dnatDone(true) : pkt->set_snatDone(true);
  if (!isError) return true;

  // Now the error packet itself: its checksum covers the rewritten quote.
  auto [payload, ok] = pkt->Data().PullUp(pkt->Data().Size());
  (void)ok;
  uint16_t payloadSum = checksum::Checksum(payload, 0);
  header::ICMPv4 icmp(th);
  // The checksum field is part of the header being summed, so it has to be zero first.
  icmp.SetChecksum(0);
  if (proto == header::ICMPv4ProtocolNumber) {
    icmp.SetChecksum(static_cast<uint16_t>(~checksum::Checksum(th, payloadSum)));
    header::IPv4 ip = net->AsIPv4();
    dnat ? ip.SetDestinationAddressWithChecksumUpdate(newAddr)
         : ip.SetSourceAddressWithChecksumUpdate(newAddr);
  } else {
    // The IPv6 header still holds the old address at this point, but the checksum must cover the
    // one the packet will leave with.
    Address src = dnat ? net->SourceAddress() : newAddr;
    Address dst = dnat ? newAddr : net->DestinationAddress();
    uint16_t x = header::PseudoHeaderChecksum(header::ICMPv6ProtocolNumber, src, dst,
                                              static_cast<uint16_t>(th.size() + payload.size()));
    x = checksum::Combine(x, payloadSum);
    icmp.SetChecksum(static_cast<uint16_t>(~checksum::Checksum(th, x)));
    dnat ? net->SetDestinationAddress(newAddr) : net->SetSourceAddress(newAddr);
  }
  return true;
}

}  // namespace pkg::tcpip::stack
