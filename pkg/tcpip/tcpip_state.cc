#include "pkg/tcpip/tcpip_state.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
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
  if (length != 0 && length != 4 && length != 16) {
    Refuse(fmt::format("address of length {}", length));
  }
  for (int i = length; i < 16; i++) {
    if (bytes[i] != 0) Refuse(fmt::format("address of length {} has bytes past its end", length));
  }
}

std::vector<uint8_t> ViewBytes(const pkg::buffer::View* v) {
  return v == nullptr ? std::vector<uint8_t>() : v->ToSlice();
}

}  // namespace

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

TAMS_STATE_DEFINE(AddressMask, b) {
  b.Name("pkg/tcpip.AddressMask").Slot<std::string>("mask");
  b.Save([](Sink& s, const AddressMask& m) {
    auto bytes = m.AsSlice();
    s.SaveValue(0, std::string(bytes.begin(), bytes.end()));
  });
  b.Load([](Source& s, AddressMask& m) {
    std::string bytes;
    s.Load(0, &bytes);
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
    auto elapsed = std::chrono::steady_clock::now() - c.base_time_;
    s.SaveValue(0, c.monotonic_offset_.Add(std::chrono::duration_cast<Duration>(elapsed)));
  });
  b.AfterLoad([](StdClock& c) { c.base_time_ = std::chrono::steady_clock::now(); });
}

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
    uint8_t origin = 0;
    s.Load(0, &c.code);
    s.Load(1, &c.info);
    s.Load(2, &origin);
    s.Load(3, &c.type);
    if (origin > static_cast<uint8_t>(SockErrOrigin::kICMPv6)) {
      Refuse(fmt::format("socket error origin {}", origin));
    }
    c.origin = static_cast<SockErrOrigin>(origin);
  });
}

// The error is saved as its kind's number (0 for none); the payload as its bytes.
TAMS_STATE_DEFINE(SockError, b) {
  b.Name("pkg/tcpip.SockError")
      .Slot<uint8_t>("Err")
      .Field("Cause", &SockError::cause)
      .Slot<std::vector<uint8_t>>("Payload")
      .Field("Dst", &SockError::dst)
      .Field("Offender", &SockError::offender)
      .Field("NetProto", &SockError::net_proto);
  b.Save([](Sink& s, const SockError& e) {
    s.SaveValue(0, static_cast<uint8_t>(e.err.kind()));
    s.Save(1, &e.cause);
    s.SaveValue(2, ViewBytes(e.payload.get()));
    s.Save(3, &e.dst);
    s.Save(4, &e.offender);
    s.Save(5, &e.net_proto);
  });
  b.Load([](Source& s, SockError& e) {
    uint8_t kind = 0;
    s.Load(0, &kind);
    if (kind > kErrorKindCount) Refuse(fmt::format("error kind {}", kind));
    e.err = Error(static_cast<ErrorKind>(kind));
    s.Load(1, &e.cause);
    s.LoadValue<std::vector<uint8_t>>(2, [&e](std::vector<uint8_t> bytes) {
      e.payload.reset(bytes.empty() ? nullptr : pkg::buffer::NewViewWithData(bytes));
    });
    s.Load(3, &e.dst);
    s.Load(4, &e.offender);
    s.Load(5, &e.net_proto);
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
    s.SaveValue(0, static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            m.timestamp.time_since_epoch())
                                            .count()));
    for (size_t i = 1; i + 1 < fields.size(); i++) {
      s.SaveSlot(i, *fields[i].type, reinterpret_cast<const char*>(&m) + fields[i].offset);
    }
    s.SaveValue(fields.size() - 1, m.sock_err.get());
  });
  b.Load([](Source& s, M& m) {
    const auto& fields = pkg::state::TypeOf<M>().fields;
    for (size_t i = 1; i + 1 < fields.size(); i++) {
      s.LoadSlot(i, *fields[i].type, reinterpret_cast<char*>(&m) + fields[i].offset, false,
                 nullptr);
    }
    s.LoadValue<int64_t>(0, [&m](int64_t ns) {
      m.timestamp =
          WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
    });
    // The loaded entry belongs to the load's arena; the messages get a copy of their own.
    s.LoadValue<SockError*>(fields.size() - 1, [&m](SockError* e) {
      m.sock_err = e == nullptr ? nullptr : std::make_shared<SockError>(std::move(*e));
    });
  });
}

namespace pkg::tcpip {

void RegisterStateTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    pkg::buffer::RegisterStateTypes();
    using pkg::state::Register;
    Register<Address>();
    Register<AddressMask>();
    Register<FullAddress>();
    Register<AddressWithPrefix>();
    Register<MonotonicTime>();
    Register<StdClock>();
    Register<StatCounter>();
    Register<ReceiveErrorsT>();
    Register<ReadErrorsT>();
    Register<SendErrorsT>();
    Register<WriteErrorsT>();
    Register<TransportEndpointStats>();
    Register<LingerOption>();
    Register<IPPacketInfo>();
    Register<IPv6PacketInfo>();
    Register<LinkPacketInfo>();
    Register<ICMPv6Filter>();
    Register<SockErrorCause>();
    Register<SockError>();
    Register<SendableControlMessages>();
    Register<ReceivableControlMessages>();
  });
}

}  // namespace pkg::tcpip
