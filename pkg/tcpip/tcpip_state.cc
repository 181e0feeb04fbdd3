/*
 * Describes how the stack's address, clock, statistics, control message and socket option types
 * are saved and loaded. Each descriptor gives a type its record name and its slots, numbered from
 * 0 in the order they are declared; the Save and Load callbacks refer to slots by those numbers,
 * so a slot inserted in the middle shifts the later ones. Loaded values that break a type's rules
 * end in Refuse. Queued socket errors are saved as linked records and pushed as fresh copies once
 * the whole list is loaded. RegisterStateTypes registers the described types in one go.
 */
#include "pkg/tcpip/tcpip_state.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/buffer/buffer_state.h"
#include "pkg/buffer/view.h"

using pkg::state::Refuse;
using pkg::state::Sink;
using pkg::state::Source;
using namespace pkg::tcpip;  // NOLINT: the descriptors below name many of its types

namespace {

// Only the lengths the stack makes: empty, IPv4 and IPv6, with no byte set past the length.
void CheckAddress(const std::array<uint8_t, 16>& bytes, int length) {
  // A negative length is refused here too, so the loop below is meant to start at 0, 4 or 16.
  if (length != 0 && length != 4 && length != 16) {
    Refuse(fmt::format("address of length {}", length));
  }
  // With length 4, bytes 4 to 15 must be zero; with length 0 all sixteen must be; with length 16
  // there is nothing left to check.
  for (int i = length; i < 16; i++) {
    if (bytes[i] != 0) Refuse(fmt::format("address of length {} has bytes past its end", length));
  }
}

// A null view and an empty one both give an empty vector, so the saved form does not tell them
// apart.
std::vector<uint8_t> ViewBytes(const pkg::buffer::View* v) {
  return v == nullptr ? std::vector<uint8_t>() : v->ToSlice();
}

// A socket error of its own with the same contents, on no queue; the payload's bytes are shared.
std::shared_ptr<SockError> CopyOf(const SockError& e) {
  // The copy's queue_links are left as constructed: copying e's links would tie the new error to
  // neighbours on a queue it is not part of.
  auto c = std::make_shared<SockError>();
  c->err = e.err;
  c->cause = e.cause;
  if (e.payload != nullptr) c->payload.reset(e.payload->Clone());
  c->dst = e.dst;
  c->offender = e.offender;
  c->net_proto = e.net_proto;
  return c;
}

// More errors than a loaded queue may hold (a socket queues one per failed datagram or ICMP
// error; nothing queues near this many).
constexpr size_t kMaxQueuedErrors = size_t{1} << 20;

// The errors of a loaded queue from head to tail, or empty with *ok false when the links do not
// run from head to tail (prev matching, no cycle).
std::vector<const SockError*> QueuedErrors(const SockErrorListState& q, bool* ok) {
  // For a head A followed by B, A.prev must be null, B.prev must be A and the tail must be B. The
  // caller has to look at *ok and not at the size, because an empty queue is a valid result with
  // no errors in it.
  std::vector<const SockError*> out;
  *ok = false;
  const SockError* prev = nullptr;
  for (const SockError* e = q.head; e != nullptr; e = e->queue_links.next) {
    // The prev test alone stops a cycle: an error reached a second time would need two different
    // prev values. The size test bounds the walk for a list that is linked properly but too long,
    // at 1048576 errors.
    if (out.size() >= kMaxQueuedErrors || e->queue_links.prev != prev) return {};
    out.push_back(e);
    prev = e;
  }
  // This also covers a null head with a tail that is set, which is refused, and a queue with both
  // null, which passes.
  if (prev != q.tail) return {};
  *ok = true;
  return out;
}

}  // namespace

namespace pkg::tcpip {

// The number of the kind is the index into the table. Entry 0 is the empty name for no error, and
// the macro list supplies the names from 1 on, so the enum has to number its kinds in the order of
// that list. A number past the table gives the empty string as well.
const char* ErrorKindName(ErrorKind k) {
  static constexpr const char* kNames[] = {"",
#define PKG_TCPIP_ERROR_NAME(name, message, ignore) #name,
                                           PKG_TCPIP_ERROR_KINDS(PKG_TCPIP_ERROR_NAME)
#undef PKG_TCPIP_ERROR_NAME
  };
  auto i = static_cast<size_t>(k);
  return i < std::size(kNames) ? kNames[i] : "";
}

}  // namespace pkg::tcpip

// Both slots are read into locals and checked as a pair, since the length decides which bytes may
// be set. The address itself is written only after the check.
TAMS_STATE_DEFINE(Address, b) {
  b.Name("pkg/tcpip.Address").Field("addr", &Address::addr_).Field("length", &Address::length_);
  b.Load([](Source& s, Address& a) {
    std::array<uint8_t, 16> bytes{};
    int length = 0;
    s.Load(0, &bytes);
    s.Load(1, &length);
    CheckAddress(bytes, length);
    a.addr_ = bytes;
    a.length_ = length;
  });
}

// The mask's bytes travel as a string whose size carries the mask length, so no separate length
// slot is needed: a 4 byte mask is a string of 4 bytes.
TAMS_STATE_DEFINE(AddressMask, b) {
  b.Name("pkg/tcpip.AddressMask").Slot<std::string>("mask");
  b.Save([](Sink& s, const AddressMask& m) {
    auto bytes = m.AsSlice();
    s.SaveValue(0, std::string(bytes.begin(), bytes.end()));
  });
  b.Load([](Source& s, AddressMask& m) {
    std::string bytes;
    s.Load(0, &bytes);
    // Sixteen bytes is the longest mask, that of an IPv6 address. The size is tested before the
    // bytes are handed to MaskFromBytes.
    if (bytes.size() > 16) Refuse(fmt::format("address mask of {} bytes", bytes.size()));
    m = MaskFromBytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  });
}

TAMS_STATE_DEFINE(FullAddress, b) {
  b.Name("pkg/tcpip.FullAddress")
      .Field("NIC", &FullAddress::nic)
      .Field("Addr", &FullAddress::addr)
      .Field("Port", &FullAddress::port)
      .Field("LinkAddr", &FullAddress::link_addr);
}

TAMS_STATE_DEFINE(AddressWithPrefix, b) {
  b.Name("pkg/tcpip.AddressWithPrefix")
      .Field("Address", &AddressWithPrefix::address)
      .Field("PrefixLen", &AddressWithPrefix::prefix_len);
}

TAMS_STATE_DEFINE(MonotonicTime, b) {
  b.Name("pkg/tcpip.MonotonicTime").Field("nanoseconds", &MonotonicTime::ns_);
}

// The live clock is not changed by a save: its reading is computed and saved as the offset that
// the loaded clock starts from.
TAMS_STATE_DEFINE(StdClock, b) {
  b.Name("pkg/tcpip.stdClock").Field("monotonicOffset", &StdClock::monotonic_offset_);
  b.Save([](Sink& s, const StdClock& c) {
    // With an offset of 5 s and a base time 3 s ago, the saved offset is 8 s. Both the base time
    // and now come from the steady clock, so changes to the wall clock do not matter.
    auto elapsed = std::chrono::steady_clock::now() - c.base_time_;
    s.SaveValue(0, c.monotonic_offset_.Add(std::chrono::duration_cast<Duration>(elapsed)));
  });
  // A steady clock reading means nothing in another process or after a reboot, so the base time is
  // not saved but taken afresh. The clock goes on from the saved offset, and the time between save
  // and load is not counted.
  b.AfterLoad([](StdClock& c) { c.base_time_ = std::chrono::steady_clock::now(); });
}

// The slot is a plain uint64_t because the field itself is an atomic; the callbacks convert
// between the two. Relaxed order is enough for a lone number that publishes no other data.
TAMS_STATE_DEFINE(StatCounter, b) {
  b.Name("pkg/tcpip.StatCounter").Slot<uint64_t>("count");
  b.Save([](Sink& s, const StatCounter& c) { s.SaveValue(0, c.Value()); });
  b.Load([](Source& s, StatCounter& c) {
    uint64_t n = 0;
    s.Load(0, &n);
    c.count_.store(n, std::memory_order_relaxed);
  });
}

using ReceiveErrorsT = decltype(TransportEndpointStats::ReceiveErrors);
using ReadErrorsT = decltype(TransportEndpointStats::ReadErrors);
using SendErrorsT = decltype(TransportEndpointStats::SendErrors);
using WriteErrorsT = decltype(TransportEndpointStats::WriteErrors);

// The four error groups are named through decltype of the TransportEndpointStats members that hold
// them. Each has a record of its own, which the descriptor of TransportEndpointStats then uses as
// a field.
TAMS_STATE_DEFINE(ReceiveErrorsT, b) {
  b.Name("pkg/tcpip.ReceiveErrors")
      .Field("ReceiveBufferOverflow", &ReceiveErrorsT::ReceiveBufferOverflow)
      .Field("MalformedPacketsReceived", &ReceiveErrorsT::MalformedPacketsReceived)
      .Field("ClosedReceiver", &ReceiveErrorsT::ClosedReceiver)
      .Field("ChecksumErrors", &ReceiveErrorsT::ChecksumErrors);
}

TAMS_STATE_DEFINE(ReadErrorsT, b) {
  b.Name("pkg/tcpip.ReadErrors")
      .Field("ReadClosed", &ReadErrorsT::ReadClosed)
      .Field("InvalidEndpointState", &ReadErrorsT::InvalidEndpointState)
      .Field("NotConnected", &ReadErrorsT::NotConnected);
}

TAMS_STATE_DEFINE(SendErrorsT, b) {
  b.Name("pkg/tcpip.SendErrors")
      .Field("SendToNetworkFailed", &SendErrorsT::SendToNetworkFailed)
      .Field("NoRoute", &SendErrorsT::NoRoute);
}

TAMS_STATE_DEFINE(WriteErrorsT, b) {
  b.Name("pkg/tcpip.WriteErrors")
      .Field("WriteClosed", &WriteErrorsT::WriteClosed)
      .Field("InvalidEndpointState", &WriteErrorsT::InvalidEndpointState)
      .Field("InvalidArgs", &WriteErrorsT::InvalidArgs);
}

TAMS_STATE_DEFINE(TransportEndpointStats, b) {
  b.Name("pkg/tcpip.TransportEndpointStats")
      .Field("PacketsReceived", &TransportEndpointStats::PacketsReceived)
      .Field("PacketsSent", &TransportEndpointStats::PacketsSent)
      .Field("ReceiveErrors", &TransportEndpointStats::ReceiveErrors)
      .Field("ReadErrors", &TransportEndpointStats::ReadErrors)
      .Field("SendErrors", &TransportEndpointStats::SendErrors)
      .Field("WriteErrors", &TransportEndpointStats::WriteErrors);
}

TAMS_STATE_DEFINE(LingerOption, b) {
  b.Name("pkg/tcpip.LingerOption")
      .Field("Enabled", &LingerOption::enabled)
      .Field("Timeout", &LingerOption::timeout);
}

TAMS_STATE_DEFINE(IPPacketInfo, b) {
  b.Name("pkg/tcpip.IPPacketInfo")
      .Field("NIC", &IPPacketInfo::nic)
      .Field("LocalAddr", &IPPacketInfo::local_addr)
      .Field("DestinationAddr", &IPPacketInfo::destination_addr);
}

TAMS_STATE_DEFINE(IPv6PacketInfo, b) {
  b.Name("pkg/tcpip.IPv6PacketInfo")
      .Field("Addr", &IPv6PacketInfo::addr)
      .Field("NIC", &IPv6PacketInfo::nic);
}

TAMS_STATE_DEFINE(LinkPacketInfo, b) {
  b.Name("pkg/tcpip.LinkPacketInfo")
      .Field("Protocol", &LinkPacketInfo::protocol)
      .Field("PktType", &LinkPacketInfo::pkt_type);
}

TAMS_STATE_DEFINE(ICMPv6Filter, b) {
  using Deny = std::array<uint32_t, 8>;
  // The filter keeps its words in a built-in array, while the slot holds a std::array, hence the
  // copies in both directions. The two must have the same length of eight words, 256 bits: a
  // longer deny_type would write past d on save.
  b.Name("pkg/tcpip.ICMPv6Filter").Slot<Deny>("DenyType");
  b.Save([](Sink& s, const ICMPv6Filter& f) {
    Deny d;
    std::copy(std::begin(f.deny_type), std::end(f.deny_type), d.begin());
    s.SaveValue(0, d);
  });
  b.Load([](Source& s, ICMPv6Filter& f) {
    Deny d{};
    s.Load(0, &d);
    std::copy(d.begin(), d.end(), std::begin(f.deny_type));
  });
}

TAMS_STATE_DEFINE(SockErrorCause, b) {
  b.Name("pkg/tcpip.SockErrorCause")
      .Field("Code", &SockErrorCause::code)
      .Field("Info", &SockErrorCause::info)
      .Field("Origin", &SockErrorCause::origin)
      .Field("Type", &SockErrorCause::type);
  b.Load([](Source& s, SockErrorCause& c) {
    // The origin is read as a raw number so that it can be checked before it becomes an enum
    // value.
    uint8_t origin = 0;
    s.Load(0, &c.code);
    s.Load(1, &c.info);
    s.Load(2, &origin);
    s.Load(3, &c.type);
    // The test takes kICMPv6 as the highest origin. An origin added after it would be refused on
    // load until this bound is moved.
    if (origin > static_cast<uint8_t>(SockErrOrigin::kICMPv6)) {
      Refuse(fmt::format("socket error origin {}", origin));
    }
    c.origin = static_cast<SockErrOrigin>(origin);
  });
}

TAMS_STATE_DEFINE(LocalSockErrorState, b) {
  b.Name("pkg/tcpip.LocalSockError").Field("info", &LocalSockErrorState::info);
}

// An error waits for the errors after it on its queue, and a queue for its first error, so
// that the queue's after-load step sees every error complete (payload included). A cycle of
// next links cannot complete and fails the load.
TAMS_STATE_DEFINE(SockErrorLinks, b) {
  b.Name("pkg/tcpip.sockErrorEntry")
      .Field("next", &SockErrorLinks::next)
      .Field("prev", &SockErrorLinks::prev);
  b.Load([](Source& s, SockErrorLinks& l) {
    // Only next is waited for. If prev were waited for as well, two neighbours would wait for each
    // other and no queue of two or more errors could complete.
    s.LoadWait(0, &l.next);
    s.Load(1, &l.prev);
  });
}

TAMS_STATE_DEFINE(SockErrorListState, b) {
  b.Name("pkg/tcpip.sockErrorList")
      .Field("head", &SockErrorListState::head)
      .Field("tail", &SockErrorListState::tail);
  b.Load([](Source& s, SockErrorListState& l) {
    // Waiting for the head is enough for the whole queue, because the head waits for its next
    // error, that one for the one after it, and so on to the last. The tail is one of these, so it
    // needs no wait of its own.
    s.LoadWait(0, &l.head);
    s.Load(1, &l.tail);
  });
}

// The error is saved as its kind's number (0 for none); the payload as its bytes.
TAMS_STATE_DEFINE(SockError, b) {
  b.Name("pkg/tcpip.SockError")
      .Field("sockErrorEntry", &SockError::queue_links)
      .Slot<uint8_t>("Err")
      .Field("Cause", &SockError::cause)
      .Slot<std::vector<uint8_t>>("Payload")
      .Field("Dst", &SockError::dst)
      .Field("Offender", &SockError::offender)
      .Field("NetProto", &SockError::net_proto);
  b.Save([](Sink& s, const SockError& e) {
    s.Save(0, &e.queue_links);
    s.SaveValue(1, static_cast<uint8_t>(e.err.kind()));
    s.Save(2, &e.cause);
    // The view stays owned by the error; only its bytes go into the slot, and a missing payload
    // becomes an empty vector.
    s.SaveValue(3, ViewBytes(e.payload.get()));
    s.Save(4, &e.dst);
    s.Save(5, &e.offender);
    s.Save(6, &e.net_proto);
  });
  b.Load([](Source& s, SockError& e) {
    s.Load(0, &e.queue_links);
    uint8_t kind = 0;
    s.Load(1, &kind);
    // The bound is inclusive: 0 stands for no error and the kinds run from 1 to kErrorKindCount.
    // The check comes before the cast, so an unknown number does not become an Error.
    if (kind > kErrorKindCount) Refuse(fmt::format("error kind {}", kind));
    e.err = Error(static_cast<ErrorKind>(kind));
    s.Load(2, &e.cause);
    // The bytes are turned into a new view that the error owns. No bytes give a null payload,
    // matching what the save writes for null; a payload that was present but empty therefore comes
    // back as null. The callback holds e by reference, so e must stay where it is until it has
    // run.
    s.LoadValue<std::vector<uint8_t>>(3, [&e](std::vector<uint8_t> bytes) {
      e.payload.reset(bytes.empty() ? nullptr : pkg::buffer::NewViewWithData(bytes));
    });
    s.Load(4, &e.dst);
    s.Load(5, &e.offender);
    s.Load(6, &e.net_proto);
  });
}

// Options are read one by one (each is an atomic of its own), the queue and the linger option
// under their locks. See the header for what is not saved.
TAMS_STATE_DEFINE(SocketOptions, b) {
  using O = SocketOptions;
  struct BoolOption {
    const char* name;
    std::atomic<uint32_t> O::*field;
  };
  // The order of this table is the order of the slots: entry i is declared, saved and loaded as
  // slot 1 + i. One entry is all a new boolean option needs here, since kN and the later slot
  // numbers are derived from the table.
  static constexpr BoolOption kBools[] = {
      {"broadcastEnabled", &O::broadcast_enabled_},
      {"passCredEnabled", &O::pass_cred_enabled_},
      {"noChecksumEnabled", &O::no_checksum_enabled_},
      {"reuseAddressEnabled", &O::reuse_address_enabled_},
      {"reusePortEnabled", &O::reuse_port_enabled_},
      {"keepAliveEnabled", &O::keep_alive_enabled_},
      {"multicastLoopEnabled", &O::multicast_loop_enabled_},
      {"receiveTOSEnabled", &O::receive_tos_enabled_},
      {"receiveTTLEnabled", &O::receive_ttl_enabled_},
      {"receiveHopLimitEnabled", &O::receive_hop_limit_enabled_},
      {"receiveTClassEnabled", &O::receive_tclass_enabled_},
      {"receivePacketInfoEnabled", &O::receive_packet_info_enabled_},
      {"receiveIPv6PacketInfoEnabled", &O::receive_ipv6_packet_info_enabled_},
      {"hdrIncludedEnabled", &O::hdr_included_enabled_},
      {"v6OnlyEnabled", &O::v6_only_enabled_},
      {"quickAckEnabled", &O::quick_ack_enabled_},
      {"delayOptionEnabled", &O::delay_option_enabled_},
      {"corkOptionEnabled", &O::cork_option_enabled_},
      {"receiveOriginalDstAddress", &O::receive_original_dst_address_},
      {"ipv4RecvErrEnabled", &O::ipv4_recv_err_enabled_},
      {"ipv6RecvErrEnabled", &O::ipv6_recv_err_enabled_},
  };
  static constexpr size_t kN = std::size(kBools);
  // With the 21 options above, the booleans take slots 1 to 21, errQueue is 22 and rcvlowat is 27.
  // These constants must follow the order of the Slot calls below.
  static constexpr size_t kErrQueue = 1 + kN, kBindToDevice = kErrQueue + 1,
                          kSendBufferSize = kErrQueue + 2, kReceiveBufferSize = kErrQueue + 3,
                          kLinger = kErrQueue + 4, kRcvlowat = kErrQueue + 5;
  // The handler takes slot 0 but neither callback reads or writes it, which is why the booleans
  // start at 1.
  b.Name("pkg/tcpip.SocketOptions").Slot<bool>("handler");
  for (const BoolOption& o : kBools) b.Slot<bool>(o.name);
  b.Slot<SockErrorListState>("errQueue")
      .Slot<int32_t>("bindToDevice")
      .Slot<int64_t>("sendBufferSize")
      .Slot<int64_t>("receiveBufferSize")
      .Slot<LingerOption>("linger")
      .Slot<int32_t>("rcvlowat");
  b.Save([](Sink& s, const O& o) {
    O& m = const_cast<O&>(o);  // for the locks only
    for (size_t i = 0; i < kN; i++) s.SaveValue(1 + i, (o.*kBools[i].field).load() != 0);
    {
      // Head and tail are read under one lock, so they describe the same state of the queue. Only
      // pointers are taken and the queue keeps its errors; those in between are reached through
      // their own next links.
      sync::MutexLock l(&m.err_queue_mu_);
      SockErrorListState q;
      if (!m.err_queue_.empty()) {
        q.head = m.err_queue_.front().get();
        q.tail = m.err_queue_.back().get();
      }
      s.SaveValue(kErrQueue, q);
    }
    s.SaveValue(kBindToDevice, o.bind_to_device_.load());
    s.SaveValue(kSendBufferSize, o.send_buffer_size_.load());
    s.SaveValue(kReceiveBufferSize, o.receive_buffer_size_.load());
    {
      sync::MutexLock l(&m.mu_);
      s.SaveValue(kLinger, m.linger_);
    }
    s.SaveValue(kRcvlowat, o.rcvlowat_.load());
  });
  // The plain options are read into locals first and stored only after the checks, so a refused
  // value does not end up in the socket options.
  b.Load([](Source& s, O& o) {
    bool bools[kN] = {};
    for (size_t i = 0; i < kN; i++) s.Load(1 + i, &bools[i]);
    SockErrorListState q;
    s.Load(kErrQueue, &q);
    int32_t device = 0, rcvlowat = 0;
    int64_t send = 0, receive = 0;
    LingerOption linger;
    s.Load(kBindToDevice, &device);
    s.Load(kSendBufferSize, &send);
    s.Load(kReceiveBufferSize, &receive);
    s.Load(kLinger, &linger);
    s.Load(kRcvlowat, &rcvlowat);
    // Zero is accepted here and for the buffer sizes below; only negative numbers are refused.
    if (device < 0) Refuse(fmt::format("socket bound to device {}", device));
    if (send < 0 || receive < 0) {
      Refuse(fmt::format("socket buffer sizes {} and {}", send, receive));
    }
    for (size_t i = 0; i < kN; i++) (o.*kBools[i].field).store(bools[i] ? 1 : 0);
    o.bind_to_device_.store(device);
    o.send_buffer_size_.store(send);
    o.receive_buffer_size_.store(receive);
    {
      sync::MutexLock l(&o.mu_);
      o.linger_ = linger;
    }
    o.rcvlowat_.store(rcvlowat);
    // The queue is cleared before the step below is set up, so that the loaded errors are not
    // appended to errors that o held already.
    o.PurgeErrQueue();
    // Once every error is loaded: the queue takes copies of its own, in order.
    s.AfterLoad([&o, q] {
      bool ok = false;
      std::vector<const SockError*> errs = QueuedErrors(q, &ok);
      if (!ok) Refuse("error queue whose errors are not one list");
      // PushErrLocked is called with the lock already held, so it is taken once around the loop
      // and the errors go in as one batch, head first. The list is checked before this point, so a
      // bad one adds nothing.
      sync::MutexLock l(&o.err_queue_mu_);
      for (const SockError* e : errs) o.PushErrLocked(CopyOf(*e));
    });
  });
}

TAMS_STATE_DEFINE(SendableControlMessages, b) {
  using M = SendableControlMessages;
  b.Name("pkg/tcpip.SendableControlMessages")
      .Field("HasTTL", &M::has_ttl)
      .Field("TTL", &M::ttl)
      .Field("HasHopLimit", &M::has_hop_limit)
      .Field("HopLimit", &M::hop_limit)
      .Field("HasIPv6PacketInfo", &M::has_ipv6_packet_info)
      .Field("IPv6PacketInfo", &M::ipv6_packet_info);
}

TAMS_STATE_DEFINE(ReceivableControlMessages, b) {
  using M = ReceivableControlMessages;
  // The first and the last slot are handled by hand and the 17 between them by the loops in the
  // callbacks. Another plain field can be added anywhere in the middle, but Timestamp has to stay
  // first and SockErr last.
  b.Name("pkg/tcpip.ReceivableControlMessages")
      .Slot<int64_t>("Timestamp")
      .Field("HasInq", &M::has_inq)
      .Field("Inq", &M::inq)
      .Field("HasTOS", &M::has_tos)
      .Field("TOS", &M::tos)
      .Field("HasTTL", &M::has_ttl)
      .Field("TTL", &M::ttl)
      .Field("HasHopLimit", &M::has_hop_limit)
      .Field("HopLimit", &M::hop_limit)
      .Field("HasTimestamp", &M::has_timestamp)
      .Field("HasTClass", &M::has_tclass)
      .Field("TClass", &M::tclass)
      .Field("HasIPPacketInfo", &M::has_ip_packet_info)
      .Field("PacketInfo", &M::packet_info)
      .Field("HasIPv6PacketInfo", &M::has_ipv6_packet_info)
      .Field("IPv6PacketInfo", &M::ipv6_packet_info)
      .Field("HasOriginalDstAddress", &M::has_original_dst_address)
      .Field("OriginalDstAddress", &M::original_dst_address)
      .Slot<SockError*>("SockErr");
  b.Save([](Sink& s, const M& m) {
    const auto& fields = pkg::state::TypeOf<M>().fields;
    // The time is saved as a count of nanoseconds since the epoch, which does not depend on the
    // tick length of the clock type.
    s.SaveValue(0, static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            m.timestamp.time_since_epoch())
                                            .count()));
    // Starts after Timestamp and stops before SockErr: with 19 slots, i runs from 1 to 17. The
    // offset of a field counts bytes from the start of the object, hence the cast to a char
    // pointer.
    for (size_t i = 1; i + 1 < fields.size(); i++) {
      s.SaveSlot(i, *fields[i].type, reinterpret_cast<const char*>(&m) + fields[i].offset);
    }
    // Saves the plain pointer; the messages keep their ownership. An error that is also on a queue
    // can thus be the same object in both places.
    s.SaveValue(fields.size() - 1, m.sock_err.get());
  });
  b.Load([](Source& s, M& m) {
    const auto& fields = pkg::state::TypeOf<M>().fields;
    for (size_t i = 1; i + 1 < fields.size(); i++) {
      s.LoadSlot(i, *fields[i].type, reinterpret_cast<char*>(&m) + fields[i].offset, false,
                 nullptr);
    }
    // Converts back to the tick of the clock type, which drops any part of the nanoseconds finer
    // than that tick.
    s.LoadValue<int64_t>(0, [&m](int64_t ns) {
      m.timestamp =
          WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
    });
    // The loaded entry belongs to the load's arena (and may be on a loaded queue too); the
    // messages get a copy of their own.
    s.LoadValue<SockError*>(fields.size() - 1, [&m](SockError* e) {
      m.sock_err = e == nullptr ? nullptr : CopyOf(*e);
    });
  });
}

namespace pkg::tcpip {

namespace {

// The sequence runs from 0 to kErrorKindCount - 1 and the + 1 moves it to the kinds: for a count
// of 3 it registers kinds 1, 2 and 3. Kind 0 is no error and gets no record.
template <size_t... I>
void RegisterAllErrorRecords(std::index_sequence<I...>) {
  (pkg::state::Register<ErrorRecord<static_cast<ErrorKind>(I + 1)>>(), ...);
}

}  // namespace

void RegisterStateTypes() {
  static std::once_flag once;
  // Later calls do nothing, and a call made while the first is still running waits for it to
  // finish. If the registration throws, the flag stays unset and the next call runs the whole list
  // again from the start.
  std::call_once(once, [] {
    pkg::buffer::RegisterStateTypes();
    using pkg::state::Register;
    // Error records are made from a template, one for each kind, so they follow kErrorKindCount
    // without a line of their own. The types described by hand above are listed one by one, and a
    // new one needs its line here as well.
    RegisterAllErrorRecords(std::make_index_sequence<kErrorKindCount>());
    Register<SockErrorListState>();
    Register<SockErrorLinks>();
    Register<SocketOptions>();
    Register<LocalSockErrorState>();
    Register<SockError>();
    Register<StdClock>();
    Register<MonotonicTime>();
    Register<Address>();
    Register<AddressMask>();
    Register<FullAddress>();
    Register<SendableControlMessages>();
    Register<ReceivableControlMessages>();
    Register<LinkPacketInfo>();
    Register<ICMPv6Filter>();
    Register<LingerOption>();
    Register<IPPacketInfo>();
    Register<IPv6PacketInfo>();
    Register<StatCounter>();
    Register<ReceiveErrorsT>();
    Register<SendErrorsT>();
    Register<ReadErrorsT>();
    Register<WriteErrorsT>();
    Register<TransportEndpointStats>();
    Register<AddressWithPrefix>();
    // The cause of a socket error, saved as one record whatever its origin.
    Register<SockErrorCause>();
  });
}

}  // namespace pkg::tcpip
