// File: pkg/tcpip/stats.h
//
// The stack's statistics counters and the tree of named counters it keeps.
//
//   tcpip::Stats stats = tcpip::Stats{}.FillIn();   // every counter and keyed map created
//   stats.TCP->SegmentsSent->Increment();           // free: counters do not count here
//   stats.NICs.UnknownL3ProtocolRcvdPacketCounts->Increment(0x86dd);   // the key is recorded
//
//   tcpip::Stats shared;
//   shared.DroppedPackets = &my_counter;            // pre-set shared counters ...
//   shared = shared.FillIn();                       // ... and fill in the rest around them
//
// Contract:
// - Counters never count in this system: `Increment`, `IncrementBy` and `Decrement` do nothing
//   and every `Value` is 0. The tree, its names and the keyed maps exist all the same, and keyed
//   maps still record which keys were incremented.
// - `Stats` and its groups hold pointers to counters (a counter may be shared); filling in creates
//   what is missing and keeps what is present. Created counters live as long as the process.
// - `ForEachCounter` visits every counter with its dotted name, for diagnostics and tests.
// - `TransportEndpointStats` holds its counters by value, one set per endpoint.
//
// Thread safety: counters are atomic words; keyed maps take their own reader/writer lock.
#ifndef TAMS_PKG_TCPIP_STATS_H_
#define TAMS_PKG_TCPIP_STATS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/sync/mutex.h"

namespace pkg::state {
// Declared but not defined here, which is enough for StatCounter to name TypeOfImpl<StatCounter>
// as a friend without this header including anything from the state package.
template <typename T>
struct TypeOfImpl;
}  // namespace pkg::state

namespace pkg::tcpip {

// One atomic word that none of the public methods writes, so Value keeps returning the initial 0.
// Callers can leave their counting calls in place at no cost, but must not base decisions on the
// result.
class StatCounter {
 public:
  StatCounter() = default;
  // A counter is identified by its address, since records share it by pointer. As it can be
  // neither copied nor moved, containers have to construct it in place or hold it through a
  // pointer, and a struct with counters as members cannot be copied either.
  StatCounter(const StatCounter&) = delete;
  StatCounter& operator=(const StatCounter&) = delete;

  // Counting is off: these do nothing.
  void Increment() {}
  // The amount is discarded, but the caller still evaluates the argument:
  // TransportEndpointStats::Clone, for instance, performs each of its Value loads.
  void IncrementBy(uint64_t) {}
  void Decrement() {}
  // A relaxed load returns a whole value without ordering any other memory access. Reading several
  // counters one after another therefore gives no consistent snapshot of them.
  uint64_t Value() const { return count_.load(std::memory_order_relaxed); }
  std::string String() const { return std::to_string(Value()); }

 private:
  // Needed because count_ is private and no public method can set it.
  friend struct pkg::state::TypeOfImpl<StatCounter>;  // its saved-state record
  // The explicit zero matters: before C++20 a default-constructed std::atomic holds an
  // indeterminate value.
  std::atomic<uint64_t> count_{0};
};

// An interface's counter and the stack-wide counter of the same event.
class MultiCounterStat {
 public:
  // Stores both pointers without taking ownership, so the counters must outlive this object for as
  // long as the pair is handed out. A second call replaces both.
  void Init(StatCounter* a, StatCounter* b) {
    a_ = a;
    b_ = b;
  }
  // Neither this nor IncrementBy touches a_ or b_, so both can be called before Init.
  // MultiIntegralStatCounterMap below differs: its Increment follows its pointers.
  void Increment() {}
  void IncrementBy(uint64_t) {}
  // The two paired counters.
  std::pair<StatCounter*, StatCounter*> CountersForTesting() const { return {a_, b_}; }

 private:
  // Both stay null until Init, and CountersForTesting then returns a pair of nulls.
  StatCounter* a_ = nullptr;
  StatCounter* b_ = nullptr;
};

// Counters keyed by a number (unknown protocol numbers in practice).
class IntegralStatCounterMap {
 public:
  // Empties the map under the exclusive lock and destroys its counters, so pointers obtained from
  // Get before the call are no longer valid. On a newly created map it changes nothing.
  void Init();
  // The counter for `key`, or nullptr.
  StatCounter* Get(uint64_t key);
  // Returns a copy made under the shared lock, so later increments do not show in it. The order is
  // that of the hash table, which is unspecified; sort the result before comparing it with a fixed
  // list.
  std::vector<uint64_t> Keys();
  // Creates the key's counter on first use (counting itself is off).
  void Increment(uint64_t key);

 private:
  // Guards the table, not the counters in it. Get, Keys and the first lookup in Increment take it
  // shared; Init and the insertion of a new key take it exclusively. It is not declared mutable,
  // so Get and Keys, which lock it, cannot be const.
  sync::RWMutex mu_;
  // Each entry owns its counter as a separate heap object. A pointer from Get thus survives
  // rehashing and ends only with Init or with the destruction of the map.
  std::unordered_map<uint64_t, std::unique_ptr<StatCounter>> counter_map_;
};

// Pairs two keyed maps so that one call records a key in both. It is the keyed counterpart of
// MultiCounterStat, except that its Increment has an effect: the keys are stored.
class MultiIntegralStatCounterMap {
 public:
  // Has to run before the first Increment, with two non-null maps; they are borrowed, not owned.
  // Passing the same map twice is harmless, since the second increment finds the key already
  // there.
  void Init(IntegralStatCounterMap* a, IntegralStatCounterMap* b) {
    a_ = a;
    b_ = b;
  }
  // Each map is locked and unlocked in its own call, so the two locks are not held together. In
  // between, another thread can see the key in a_ while it is still absent from b_.
  void Increment(uint64_t key) {
    a_->Increment(key);
    b_->Increment(key);
  }

 private:
  IntegralStatCounterMap* a_ = nullptr;
  IntegralStatCounterMap* b_ = nullptr;
};

namespace internal {
// The result is never null and must not be deleted: it belongs to a store that lives as long as
// the process. Each call creates a new object, so repeated calls add memory that is not given
// back.
StatCounter* NewCounter();
IntegralStatCounterMap* NewCounterMap();
}  // namespace internal

// X(kind, name): kind is C (counter pointer), M (keyed map pointer) or a group type name (G).
#define PKG_TCPIP_STATS_FIELD_DECLARE(kind, type, name) PKG_TCPIP_STATS_DECL_##kind(type, name)
// The kind letter is pasted onto the macro name, so C, M and G select one of these three lines.
// For C and M the type argument is left empty. The null default is what FillInVisitor later
// recognises as missing.
#define PKG_TCPIP_STATS_DECL_C(type, name) StatCounter* name = nullptr;
#define PKG_TCPIP_STATS_DECL_M(type, name) IntegralStatCounterMap* name = nullptr;
// A group is a nested struct held by value, so it must be defined before the group that contains
// it. The leading :: is needed where a field has the name of its type, as in
// ICMPv4SentPacketStats: without it, the field would change the meaning of that name inside the
// struct.
#define PKG_TCPIP_STATS_DECL_G(type, name) ::pkg::tcpip::type name;
// Passes the field's name as a string along with the field itself, and the type of the field
// selects the visitor's overload. X(C, , Packets) becomes v("Packets", Packets); and the kind and
// type arguments go unused.
#define PKG_TCPIP_STATS_FIELD_VISIT(kind, type, name) v(#name, name);

// Expands the same table twice, first into the fields and then into the calls in Visit, so the two
// cannot disagree in names, number or order. To add a counter, add one line to its table: filling
// in and naming follow by themselves.
#define PKG_TCPIP_STATS_GROUP(Type, FIELDS) \
  struct Type {                             \
    FIELDS(PKG_TCPIP_STATS_FIELD_DECLARE)   \
    template <class V>                      \
    void Visit(V& v) {                      \
      FIELDS(PKG_TCPIP_STATS_FIELD_VISIT)   \
    }                                       \
  };

// The tables below are laid out by hand, one field per line (clang-format would join them).
// clang-format off
#define PKG_TCPIP_NIC_PACKET_STATS(X)                                                              \
  X(C, , Packets)                                                                                  \
  X(C, , Bytes)
// Becomes a struct with the null pointers Packets and Bytes and a Visit that calls v("Packets",
// Packets) and then v("Bytes", Bytes).
PKG_TCPIP_STATS_GROUP(NICPacketStats, PKG_TCPIP_NIC_PACKET_STATS)

#define PKG_TCPIP_NIC_NEIGHBOR_STATS(X)                                                            \
  X(C, , UnreachableEntryLookups)                                                                  \
  X(C, , DroppedConfirmationForNoninitiatedNeighbor)                                               \
  X(C, , DroppedInvalidLinkAddressConfirmations)
PKG_TCPIP_STATS_GROUP(NICNeighborStats, PKG_TCPIP_NIC_NEIGHBOR_STATS)

#define PKG_TCPIP_NIC_STATS(X)                                                                     \
  X(M, , UnknownL3ProtocolRcvdPacketCounts)                                                        \
  X(M, , UnknownL4ProtocolRcvdPacketCounts)                                                        \
  X(C, , MalformedL4RcvdPackets)                                                                   \
  X(G, NICPacketStats, Tx)                                                                         \
  X(C, , TxPacketsDroppedNoBufferSpace)                                                            \
  X(G, NICPacketStats, Rx)                                                                         \
  X(G, NICPacketStats, DisabledRx)                                                                 \
  X(G, NICNeighborStats, Neighbor)

#define PKG_TCPIP_ICMPV4_PACKET_STATS(X)                                                           \
  X(C, , EchoRequest)                                                                              \
  X(C, , EchoReply)                                                                                \
  X(C, , DstUnreachable)                                                                           \
  X(C, , SrcQuench)                                                                                \
  X(C, , Redirect)                                                                                 \
  X(C, , TimeExceeded)                                                                             \
  X(C, , ParamProblem)                                                                             \
  X(C, , Timestamp)                                                                                \
  X(C, , TimestampReply)                                                                           \
  X(C, , InfoRequest)                                                                              \
  X(C, , InfoReply)
PKG_TCPIP_STATS_GROUP(ICMPv4PacketStats, PKG_TCPIP_ICMPV4_PACKET_STATS)
#define PKG_TCPIP_ICMPV4_SENT(X)                                                                   \
  X(G, ICMPv4PacketStats, ICMPv4PacketStats)                                                       \
  X(C, , Dropped)                                                                                  \
  X(C, , RateLimited)
PKG_TCPIP_STATS_GROUP(ICMPv4SentPacketStats, PKG_TCPIP_ICMPV4_SENT)
#define PKG_TCPIP_ICMPV4_RECEIVED(X)                                                               \
  X(G, ICMPv4PacketStats, ICMPv4PacketStats)                                                       \
  X(C, , Invalid)
PKG_TCPIP_STATS_GROUP(ICMPv4ReceivedPacketStats, PKG_TCPIP_ICMPV4_RECEIVED)
#define PKG_TCPIP_ICMPV4_STATS(X)                                                                  \
  X(G, ICMPv4SentPacketStats, PacketsSent)                                                         \
  X(G, ICMPv4ReceivedPacketStats, PacketsReceived)
PKG_TCPIP_STATS_GROUP(ICMPv4Stats, PKG_TCPIP_ICMPV4_STATS)

#define PKG_TCPIP_ICMPV6_PACKET_STATS(X)                                                           \
  X(C, , EchoRequest)                                                                              \
  X(C, , EchoReply)                                                                                \
  X(C, , DstUnreachable)                                                                           \
  X(C, , PacketTooBig)                                                                             \
  X(C, , TimeExceeded)                                                                             \
  X(C, , ParamProblem)                                                                             \
  X(C, , RouterSolicit)                                                                            \
  X(C, , RouterAdvert)                                                                             \
  X(C, , NeighborSolicit)                                                                          \
  X(C, , NeighborAdvert)                                                                           \
  X(C, , RedirectMsg)                                                                              \
  X(C, , MulticastListenerQuery)                                                                   \
  X(C, , MulticastListenerReport)                                                                  \
  X(C, , MulticastListenerReportV2)                                                                \
  X(C, , MulticastListenerDone)
PKG_TCPIP_STATS_GROUP(ICMPv6PacketStats, PKG_TCPIP_ICMPV6_PACKET_STATS)
#define PKG_TCPIP_ICMPV6_SENT(X)                                                                   \
  X(G, ICMPv6PacketStats, ICMPv6PacketStats)                                                       \
  X(C, , Dropped)                                                                                  \
  X(C, , RateLimited)
PKG_TCPIP_STATS_GROUP(ICMPv6SentPacketStats, PKG_TCPIP_ICMPV6_SENT)
#define PKG_TCPIP_ICMPV6_RECEIVED(X)                                                               \
  X(G, ICMPv6PacketStats, ICMPv6PacketStats)                                                       \
  X(C, , Unrecognized)                                                                             \
  X(C, , Invalid)                                                                                  \
  X(C, , RouterOnlyPacketsDroppedByHost)
PKG_TCPIP_STATS_GROUP(ICMPv6ReceivedPacketStats, PKG_TCPIP_ICMPV6_RECEIVED)
#define PKG_TCPIP_ICMPV6_STATS(X)                                                                  \
  X(G, ICMPv6SentPacketStats, PacketsSent)                                                         \
  X(G, ICMPv6ReceivedPacketStats, PacketsReceived)
PKG_TCPIP_STATS_GROUP(ICMPv6Stats, PKG_TCPIP_ICMPV6_STATS)

#define PKG_TCPIP_ICMP_STATS(X)                                                                    \
  X(G, ICMPv4Stats, V4)                                                                            \
  X(G, ICMPv6Stats, V6)
PKG_TCPIP_STATS_GROUP(ICMPStats, PKG_TCPIP_ICMP_STATS)

#define PKG_TCPIP_IGMP_PACKET_STATS(X)                                                             \
  X(C, , MembershipQuery)                                                                          \
  X(C, , V1MembershipReport)                                                                       \
  X(C, , V2MembershipReport)                                                                       \
  X(C, , V3MembershipReport)                                                                       \
  X(C, , LeaveGroup)
PKG_TCPIP_STATS_GROUP(IGMPPacketStats, PKG_TCPIP_IGMP_PACKET_STATS)
#define PKG_TCPIP_IGMP_SENT(X)                                                                     \
  X(G, IGMPPacketStats, IGMPPacketStats)                                                           \
  X(C, , Dropped)
PKG_TCPIP_STATS_GROUP(IGMPSentPacketStats, PKG_TCPIP_IGMP_SENT)
#define PKG_TCPIP_IGMP_RECEIVED(X)                                                                 \
  X(G, IGMPPacketStats, IGMPPacketStats)                                                           \
  X(C, , Invalid)                                                                                  \
  X(C, , ChecksumErrors)                                                                           \
  X(C, , Unrecognized)
PKG_TCPIP_STATS_GROUP(IGMPReceivedPacketStats, PKG_TCPIP_IGMP_RECEIVED)
#define PKG_TCPIP_IGMP_STATS(X)                                                                    \
  X(G, IGMPSentPacketStats, PacketsSent)                                                           \
  X(G, IGMPReceivedPacketStats, PacketsReceived)
PKG_TCPIP_STATS_GROUP(IGMPStats, PKG_TCPIP_IGMP_STATS)

#define PKG_TCPIP_IP_FORWARDING_STATS(X)                                                           \
  X(C, , Unrouteable)                                                                              \
  X(C, , ExhaustedTTL)                                                                             \
  X(C, , InitializingSource)                                                                       \
  X(C, , LinkLocalSource)                                                                          \
  X(C, , LinkLocalDestination)                                                                     \
  X(C, , PacketTooBig)                                                                             \
  X(C, , HostUnreachable)                                                                          \
  X(C, , ExtensionHeaderProblem)                                                                   \
  X(C, , UnexpectedMulticastInputInterface)                                                        \
  X(C, , UnknownOutputEndpoint)                                                                    \
  X(C, , NoMulticastPendingQueueBufferSpace)                                                       \
  X(C, , OutgoingDeviceNoBufferSpace)                                                              \
  X(C, , Errors)
PKG_TCPIP_STATS_GROUP(IPForwardingStats, PKG_TCPIP_IP_FORWARDING_STATS)

#define PKG_TCPIP_IP_STATS(X)                                                                      \
  X(C, , PacketsReceived)                                                                          \
  X(C, , ValidPacketsReceived)                                                                     \
  X(C, , DisabledPacketsReceived)                                                                  \
  X(C, , InvalidDestinationAddressesReceived)                                                      \
  X(C, , InvalidSourceAddressesReceived)                                                           \
  X(C, , PacketsDelivered)                                                                         \
  X(C, , PacketsSent)                                                                              \
  X(C, , OutgoingPacketErrors)                                                                     \
  X(C, , MalformedPacketsReceived)                                                                 \
  X(C, , MalformedFragmentsReceived)                                                               \
  X(C, , IPTablesPreroutingDropped)                                                                \
  X(C, , IPTablesInputDropped)                                                                     \
  X(C, , IPTablesForwardDropped)                                                                   \
  X(C, , IPTablesOutputDropped)                                                                    \
  X(C, , IPTablesPostroutingDropped)                                                               \
  X(C, , OptionTimestampReceived)                                                                  \
  X(C, , OptionRecordRouteReceived)                                                                \
  X(C, , OptionRouterAlertReceived)                                                                \
  X(C, , OptionUnknownReceived)                                                                    \
  X(G, IPForwardingStats, Forwarding)
PKG_TCPIP_STATS_GROUP(IPStats, PKG_TCPIP_IP_STATS)

#define PKG_TCPIP_ARP_STATS(X)                                                                     \
  X(C, , PacketsReceived)                                                                          \
  X(C, , DisabledPacketsReceived)                                                                  \
  X(C, , MalformedPacketsReceived)                                                                 \
  X(C, , RequestsReceived)                                                                         \
  X(C, , RequestsReceivedUnknownTargetAddress)                                                     \
  X(C, , OutgoingRequestInterfaceHasNoLocalAddressErrors)                                          \
  X(C, , OutgoingRequestBadLocalAddressErrors)                                                     \
  X(C, , OutgoingRequestsDropped)                                                                  \
  X(C, , OutgoingRequestsSent)                                                                     \
  X(C, , RepliesReceived)                                                                          \
  X(C, , OutgoingRepliesDropped)                                                                   \
  X(C, , OutgoingRepliesSent)
PKG_TCPIP_STATS_GROUP(ARPStats, PKG_TCPIP_ARP_STATS)

#define PKG_TCPIP_TCP_STATS(X)                                                                     \
  X(C, , ActiveConnectionOpenings)                                                                 \
  X(C, , PassiveConnectionOpenings)                                                                \
  X(C, , CurrentEstablished)                                                                       \
  X(C, , CurrentConnected)                                                                         \
  X(C, , EstablishedResets)                                                                        \
  X(C, , EstablishedClosed)                                                                        \
  X(C, , EstablishedTimedout)                                                                      \
  X(C, , ListenOverflowSynDrop)                                                                    \
  X(C, , ListenOverflowAckDrop)                                                                    \
  X(C, , ListenOverflowSynCookieSent)                                                              \
  X(C, , ListenOverflowSynCookieRcvd)                                                              \
  X(C, , ListenOverflowInvalidSynCookieRcvd)                                                       \
  X(C, , FailedConnectionAttempts)                                                                 \
  X(C, , ValidSegmentsReceived)                                                                    \
  X(C, , InvalidSegmentsReceived)                                                                  \
  X(C, , SegmentsSent)                                                                             \
  X(C, , SegmentSendErrors)                                                                        \
  X(C, , ResetsSent)                                                                               \
  X(C, , ResetsReceived)                                                                           \
  X(C, , Retransmits)                                                                              \
  X(C, , FastRecovery)                                                                             \
  X(C, , SACKRecovery)                                                                             \
  X(C, , TLPRecovery)                                                                              \
  X(C, , SlowStartRetransmits)                                                                     \
  X(C, , FastRetransmit)                                                                           \
  X(C, , Timeouts)                                                                                 \
  X(C, , ChecksumErrors)                                                                           \
  X(C, , FailedPortReservations)                                                                   \
  X(C, , SegmentsAckedWithDSACK)                                                                   \
  X(C, , SpuriousRecovery)                                                                         \
  X(C, , SpuriousRTORecovery)                                                                      \
  X(C, , ForwardMaxInFlightDrop)
PKG_TCPIP_STATS_GROUP(TCPStats, PKG_TCPIP_TCP_STATS)

#define PKG_TCPIP_UDP_STATS(X)                                                                     \
  X(C, , PacketsReceived)                                                                          \
  X(C, , UnknownPortErrors)                                                                        \
  X(C, , ReceiveBufferErrors)                                                                      \
  X(C, , MalformedPacketsReceived)                                                                 \
  X(C, , PacketsSent)                                                                              \
  X(C, , PacketSendErrors)                                                                         \
  X(C, , ChecksumErrors)
PKG_TCPIP_STATS_GROUP(UDPStats, PKG_TCPIP_UDP_STATS)

// Visitors that fill in a record: missing counters and maps are created, present ones kept.
struct FillInVisitor {
  // The pointer is taken by reference so that the new counter is stored in the record itself. For
  // pointer fields this overload and the next win over the template below, because a non-template
  // function is preferred when both match exactly.
  void operator()(const char*, StatCounter*& c) {
    // A field that already has a counter is left alone, so filling in twice gives the same record
    // as filling in once. There is no lock here: a record that is being filled in must not be used
    // by another thread.
    if (c == nullptr) c = internal::NewCounter();
  }
  // Same rule for keyed maps; a created one starts without keys.
  void operator()(const char*, IntegralStatCounterMap*& m) {
    if (m == nullptr) m = internal::NewCounterMap();
  }
  // Whatever is not a counter or map pointer is a nested group, and the same visitor goes down
  // into it. From Stats the path may run through NICs and Tx to Packets, where one of the
  // overloads above ends it.
  template <class G>
  void operator()(const char*, G& group) {
    group.Visit(*this);
  }
};

// Fills in one record in place.
template <class R>
void InitStatCounters(R* record) {
  // A named variable is required, since Visit takes its visitor by non-const reference and a
  // temporary would not bind to that.
  FillInVisitor v;
  record->Visit(v);
}

// Walks a record as FillInVisitor does, but builds the dotted path on the way down and hands each
// leaf to a callback instead of changing it.
template <class F>
struct NamedVisitor {
  // Borrowed: all nested visitors refer to the same callable, so state it gathers, such as a list
  // of names, accumulates over the entire walk.
  F& f;
  // Either empty, at the top level, or ending in a dot, so that a leaf can append its name without
  // a separator.
  std::string prefix;
  // Passes the address of the field, not the counter. The callback can therefore install another
  // counter in the record, and on a record that was not filled in it finds a null pointer behind a
  // valid address.
  void operator()(const char* name, StatCounter*& c) { f(prefix + name, &c, nullptr); }
  // Of the two pointer arguments exactly one is non-null, which tells the callback whether it has
  // a counter or a keyed map.
  void operator()(const char* name, IntegralStatCounterMap*& m) { f(prefix + name, nullptr, &m); }
  template <class G>
  void operator()(const char* name, G& group) {
    // A new visitor per group leaves this one's prefix unchanged for the fields that follow. For
    // NICs the prefix becomes "NICs.", for Tx inside it "NICs.Tx.", and the leaf is reported as
    // "NICs.Tx.Packets".
    NamedVisitor inner{f, prefix + name + "."};
    group.Visit(inner);
  }
};

// Visits every counter pointer (and map pointer) with its dotted name:
// f(name, StatCounter** or nullptr, IntegralStatCounterMap** or nullptr).
template <class R, class F>
void ForEachCounter(R& record, F&& f) {
  // For a callback passed as an lvalue, F is deduced as a reference type; removing the reference
  // yields the plain type that the visitor's F& member expects. A temporary lambda works too,
  // because it lives until the call that received it has ended.
  NamedVisitor<std::remove_reference_t<F>> v{f, ""};
  // Fields come in table order, each group in full at the place where it is declared. The
  // callback's return value is ignored, so it cannot end the walk early.
  record.Visit(v);
}

// Written out rather than made by PKG_TCPIP_STATS_GROUP, whose struct has no room for the extra
// FillIn method. Fields and visits still come from one table, as in the other groups.
struct NICStats {
  PKG_TCPIP_NIC_STATS(PKG_TCPIP_STATS_FIELD_DECLARE)
  template <class V>
  void Visit(V& v) {
    PKG_TCPIP_NIC_STATS(PKG_TCPIP_STATS_FIELD_VISIT)
  }
  // A copy of this record with every missing counter and map created.
  NICStats FillIn() const {
    // The copy is shallow: counters already present are shared between this record and the result,
    // while newly created ones appear in the result alone.
    NICStats s = *this;
    InitStatCounters(&s);
    return s;
  }
};

// The root of the tree. Its order is the order in which ForEachCounter reports: DroppedPackets
// comes first and without a prefix, then everything below "NICs." and so on down to "UDP.".
#define PKG_TCPIP_STATS(X)                                                                         \
  X(C, , DroppedPackets)                                                                           \
  X(G, NICStats, NICs)                                                                             \
  X(G, ICMPStats, ICMP)                                                                            \
  X(G, IGMPStats, IGMP)                                                                            \
  X(G, IPStats, IP)                                                                                \
  X(G, ARPStats, ARP)                                                                              \
  X(G, TCPStats, TCP)                                                                              \
  X(G, UDPStats, UDP)

// Copying this struct copies pointers, so both copies then refer to the same counters. It has no
// destructor that frees them: created counters belong to the process-wide store, and those set
// beforehand remain their owner's.
struct Stats {
  PKG_TCPIP_STATS(PKG_TCPIP_STATS_FIELD_DECLARE)
  template <class V>
  void Visit(V& v) {
    PKG_TCPIP_STATS(PKG_TCPIP_STATS_FIELD_VISIT)
  }
  // The record it is called on stays as it was, so the result has to be assigned. Calling it again
  // on a record that is still empty creates a second, separate set of counters, and those stay
  // allocated until the process ends.
  Stats FillIn() const {
    Stats s = *this;
    InitStatCounters(&s);
    return s;
  }
};
// clang-format on

// Per-endpoint counters, held by value.
struct TransportEndpointStats {
  // Held by value, these counters need no filling in and cannot be null. In return the struct
  // cannot be copied, because StatCounter cannot be, and Clone is the way to carry values over.
  StatCounter PacketsReceived;
  StatCounter PacketsSent;
  // The error groups have unnamed types and are reached only through their members. Unlike the
  // records above they have no table and no Visit, so ForEachCounter does not work on this struct,
  // and a new counter must be added to Clone by hand.
  struct {
    StatCounter ReceiveBufferOverflow, MalformedPacketsReceived, ClosedReceiver, ChecksumErrors;
  } ReceiveErrors;
  struct {
    StatCounter ReadClosed, InvalidEndpointState, NotConnected;
  } ReadErrors;
  struct {
    StatCounter SendToNetworkFailed, NoRoute;
  } SendErrors;
  struct {
    // InvalidEndpointState exists here and in ReadErrors as two independent counters; Clone
    // carries each over to its own counterpart.
    StatCounter WriteClosed, InvalidEndpointState, InvalidArgs;
  } WriteErrors;

  bool IsEndpointStats() const { return true; }
  // Adds each counter's value into the destination's (no effect while counting is off).
  void Clone(TransportEndpointStats* dst) const;
};

}  // namespace pkg::tcpip

#endif  // TAMS_PKG_TCPIP_STATS_H_
