/*
 * Checks the saved form of the tcpip value types by saving a value, loading it into a fresh object
 * and comparing the two. The helpers share one path: SaveOK makes the bytes, LoadError and
 * RoundTrip read them back, and RewriteRoot decodes a good stream into wire objects, lets a test
 * spoil one field and encodes it again. The refusal tests thus differ from a valid stream in a
 * single known place, or in length only. The fixture registers the types before each test body
 * runs.
 */
#include "pkg/tcpip/tcpip_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/buffer/view.h"

namespace pkg::tcpip {
namespace {

using Bytes = std::vector<uint8_t>;
namespace wire = state::wire;

// A failed save is recorded as a test failure but does not stop the test, so the caller still
// receives whatever bytes were written.
template <typename T>
Bytes SaveOK(const T& v) {
  Bytes out;
  auto s = state::Save(out, v);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return out;
}

// An empty result means that the load succeeded; a refusal gives the message, which callers search
// for the expected words.
template <typename T>
std::string LoadError(const Bytes& in, T* root) {
  state::Arena arena;
  auto s = state::Load(in, root, &arena);
  return s ? "" : s.error().message();
}

// Rewrites the root object (object 1) of a saved stream.
template <typename F>
Bytes RewriteRoot(const Bytes& in, F&& fn) {
  wire::Reader r(in);
  auto h = wire::ReadHeader(r);
  EXPECT_TRUE(h.has_value());
  Bytes out;
  // The header's length and object count are copied unchanged, so fn may alter fields of the root
  // but the stream must keep the same number of objects.
  EXPECT_TRUE(wire::WriteHeader(out, h->length, h->object).has_value());
  bool next_is_root = false;
  // At the top level an object's number comes just before the object itself, so a Uint of 1 marks
  // the next object as the root. The flag is worked out afresh from each object, which clears it
  // once the root has passed.
  while (r.remaining() > 0) {
    auto o = wire::Load(r);
    EXPECT_TRUE(o.has_value());
    if (next_is_root) fn(*o);
    auto* id = std::get_if<wire::Uint>(&*o);
    next_is_root = id != nullptr && id->value == 1;
    EXPECT_TRUE(wire::Save(out, *o).has_value());
  }
  return out;
}

// The names of a saved stream's type records, in order.
std::vector<std::string> RecordNames(const Bytes& in) {
  wire::Reader r(in);
  EXPECT_TRUE(wire::ReadHeader(r).has_value());
  std::vector<std::string> names;
  while (r.remaining() > 0) {
    auto o = wire::Load(r);
    // Reading stops at the first object that does not decode, and the names found so far are
    // returned.
    if (!o) break;
    if (auto* t = std::get_if<wire::Type>(&*o)) names.push_back(t->name);
  }
  return names;
}

// Round-trips v and checks that the loaded value saves to the same bytes.
template <typename T>
T RoundTrip(const T& v) {
  Bytes out = SaveOK(v);
  T back;
  state::Arena arena;
  auto s = state::Load(out, &back, &arena);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  // Comparing the second save with the first covers every saved field, including those that a test
  // does not compare itself.
  EXPECT_EQ(SaveOK(back), out);
  return back;
}

class TcpipStateTest : public ::testing::Test {
 protected:
  // This runs before each test, which is harmless because registering again has no effect.
  void SetUp() override { RegisterStateTypes(); }
};

TEST_F(TcpipStateTest, AddressesRoundTrip) {
  FullAddress fa{3, AddrFrom16({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 8080,
                 LinkAddress(std::string("\x02\x00\x00\x00\x00\x07", 6))};
  EXPECT_EQ(RoundTrip(fa), fa);
  AddressWithPrefix ap{AddrFrom4({192, 0, 2, 1}), 24};
  EXPECT_EQ(RoundTrip(ap), ap);
  EXPECT_EQ(RoundTrip(Address()), Address());
  for (AddressMask m :
       {AddressMask(), MaskFromBytes(Bytes{0xff, 0xff, 0xf0, 0}), MaskFromBytes(Bytes(16, 0xff))}) {
    SCOPED_TRACE(m.String());
    EXPECT_EQ(RoundTrip(m), m);
  }
  // The link address adds no record of its own because it travels as a plain string, and the
  // root's type comes before the type of its field.
  EXPECT_EQ(RecordNames(SaveOK(fa)),
            (std::vector<std::string>{"pkg/tcpip.FullAddress", "pkg/tcpip.Address"}));
}

TEST_F(TcpipStateTest, ImpossibleAddressesAreRefused) {
  Address a = AddrFrom4({10, 0, 0, 1});
  Bytes good = SaveOK(a);
  struct Case {
    const char* name;
    wire::Object addr;
    wire::Object length;
    std::string error;
  } cases[] = {
      {"length 7", wire::Nil{}, wire::Int{7}, "address of length 7"},
      {"negative length", wire::Nil{}, wire::Int{-4}, "address of length -4"},
      {"bytes past the end",
       wire::Array{{wire::Uint{10}, wire::Uint{0}, wire::Uint{0}, wire::Uint{1}, wire::Uint{9},
                    wire::Uint{0}, wire::Uint{0}, wire::Uint{0}, wire::Uint{0}, wire::Uint{0},
                    wire::Uint{0}, wire::Uint{0}, wire::Uint{0}, wire::Uint{0}, wire::Uint{0},
                    wire::Uint{0}}},
       wire::Int{4}, "address of length 4 has bytes past its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = RewriteRoot(good, [&](wire::Object& o) {
      // The indexes follow the order of the fields in the Address record: 0 is the bytes and 1 is
      // the length. Reordering that record would make this edit hit the wrong field.
      auto& s = std::get<wire::Struct>(o);
      if (!std::holds_alternative<wire::Nil>(c.addr)) s.fields[0] = c.addr;
      s.fields[1] = c.length;
    });
    Address back;
    EXPECT_NE(LoadError(bad, &back).find(c.error), std::string::npos) << LoadError(bad, &back);
    EXPECT_EQ(back, Address());  // nothing was stored
  }
  // Seventeen bytes is one more than the longest mask, that of a 16-byte IPv6 address.
  Bytes mask = RewriteRoot(SaveOK(MaskFromBytes(Bytes{0xff})), [](wire::Object& o) {
    std::get<wire::Struct>(o).fields[0] = wire::String{std::string(17, '\xff')};
  });
  AddressMask m;
  EXPECT_NE(LoadError(mask, &m).find("address mask of 17 bytes"), std::string::npos);
}

TEST_F(TcpipStateTest, ClockContinuesFromItsSavedReading) {
  StdClock clock;
  // The wait puts the saved reading at 20 ms or more, so a loaded clock that merely started again
  // near 0 would fall short of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  MonotonicTime before = clock.NowMonotonic();
  Bytes out = SaveOK(clock);
  MonotonicTime after = clock.NowMonotonic();
  // Saving does not move the live clock forward.
  EXPECT_LT(after.Sub(before), std::chrono::milliseconds(15));

  StdClock back;  // a fresh clock reads about 0
  state::Arena arena;
  ASSERT_TRUE(state::Load(out, &back, &arena).has_value());
  MonotonicTime loaded = back.NowMonotonic();
  EXPECT_GE(loaded.Nanoseconds(), before.Nanoseconds());
  // The upper bound is loose to allow for a slow machine, yet still catches a reading in the wrong
  // unit or from another base.
  EXPECT_LT(loaded.Sub(before), std::chrono::seconds(5));
  EXPECT_FALSE(back.NowMonotonic().Before(loaded));
}

TEST_F(TcpipStateTest, ControlMessagesRoundTrip) {
  ReceivableControlMessages m;
  // The wall clock's own resolution (nanoseconds in libstdc++, microseconds in libc++).
  m.timestamp = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::nanoseconds(1700000000123456789)));
  m.has_inq = true;
  m.inq = -5;
  m.has_tos = true;
  m.tos = 0x10;
  m.has_ttl = true;
  m.ttl = 64;
  m.has_tclass = true;
  m.tclass = 7;
  m.has_ip_packet_info = true;
  m.packet_info = {2, AddrFrom4({10, 0, 0, 2}), AddrFrom4({10, 0, 0, 255})};
  m.has_ipv6_packet_info = true;
  m.ipv6_packet_info = {AddrFrom16({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}), 4};
  m.has_original_dst_address = true;
  m.original_dst_address = {1, AddrFrom4({192, 0, 2, 9}), 443, LinkAddress()};
  auto err = std::make_shared<SockError>();
  err->err = ErrConnectionRefused;
  err->cause = SockErrorCause{3, 1500, SockErrOrigin::kICMPv4, 3};
  err->payload.reset(buffer::NewViewWithData(Bytes{0x45, 0, 0, 20}));
  err->dst = {0, AddrFrom4({192, 0, 2, 9}), 443, LinkAddress()};
  err->offender = {0, AddrFrom4({192, 0, 2, 1}), 0, LinkAddress()};
  err->net_proto = 0x0800;
  m.sock_err = err;

  ReceivableControlMessages back = RoundTrip(m);
  // The comparison uses m's own timestamp, since a clock with microsecond ticks has already cut
  // the literal to 1700000000123456 microseconds.
  EXPECT_EQ(back.timestamp, m.timestamp);
  EXPECT_EQ(back.inq, -5);
  EXPECT_EQ(back.tos, 0x10);
  EXPECT_EQ(back.ttl, 64);
  EXPECT_EQ(back.tclass, 7u);
  EXPECT_EQ(back.packet_info.destination_addr, m.packet_info.destination_addr);
  EXPECT_EQ(back.ipv6_packet_info.nic, 4);
  EXPECT_EQ(back.original_dst_address, m.original_dst_address);
  ASSERT_NE(back.sock_err, nullptr);
  // The load must build a new error; getting the same pointer back would mean that the original
  // was shared and not restored from the bytes.
  EXPECT_NE(back.sock_err, err);
  EXPECT_EQ(back.sock_err->err, ErrConnectionRefused);
  EXPECT_EQ(back.sock_err->cause.info, 1500u);
  EXPECT_EQ(back.sock_err->cause.origin, SockErrOrigin::kICMPv4);
  ASSERT_NE(back.sock_err->payload, nullptr);
  EXPECT_EQ(back.sock_err->payload->ToSlice(), (Bytes{0x45, 0, 0, 20}));
  EXPECT_EQ(back.sock_err->offender, err->offender);
  EXPECT_EQ(back.sock_err->net_proto, 0x0800u);

  SendableControlMessages sm;
  sm.has_hop_limit = true;
  sm.hop_limit = 255;
  sm.has_ipv6_packet_info = true;
  sm.ipv6_packet_info.nic = 9;
  SendableControlMessages sback = RoundTrip(sm);
  EXPECT_TRUE(sback.has_hop_limit);
  EXPECT_EQ(sback.hop_limit, 255);
  EXPECT_EQ(sback.ipv6_packet_info.nic, 9);
}

// Field 1 of the saved error holds its kind as a number, so a value that names no kind has to be
// caught at load time.
TEST_F(TcpipStateTest, BadErrorKindIsRefused) {
  SockError e;
  e.err = ErrTimeout;
  Bytes bad = RewriteRoot(
      SaveOK(e), [](wire::Object& o) { std::get<wire::Struct>(o).fields[1] = wire::Uint{44}; });
  SockError back;
  EXPECT_NE(LoadError(bad, &back).find("error kind 44"), std::string::npos);
}

TEST_F(TcpipStateTest, OptionsAndStatsRoundTrip) {
  LingerOption l{true, std::chrono::seconds(30)};
  EXPECT_EQ(RoundTrip(l), l);
  ICMPv6Filter f;
  // Each word covers 32 types: type 3 is bit 3 of word 0, and type 255 is bit 31 of word 7, as 7 *
  // 32 + 31 = 255. Type 4 shares a word with type 3 and shows that neighbouring bits stay clear.
  f.deny_type[0] = 1u << 3;
  f.deny_type[7] = 0x80000000u;
  ICMPv6Filter fb = RoundTrip(f);
  EXPECT_TRUE(fb.ShouldDeny(3));
  EXPECT_TRUE(fb.ShouldDeny(255));
  EXPECT_FALSE(fb.ShouldDeny(4));
  LinkPacketInfo lp{0x86dd, 2};
  LinkPacketInfo lb = RoundTrip(lp);
  EXPECT_EQ(lb.protocol, 0x86ddu);
  EXPECT_EQ(lb.pkt_type, 2);
  // The statistics are loaded in place because RoundTrip returns its value, which needs a type
  // that can be copied or moved.
  TransportEndpointStats st;
  Bytes out = SaveOK(st);
  TransportEndpointStats sb;
  state::Arena arena;
  ASSERT_TRUE(state::Load(out, &sb, &arena).has_value());
  EXPECT_EQ(sb.WriteErrors.InvalidArgs.Value(), 0u);
  EXPECT_EQ(RecordNames(out).front(), "pkg/tcpip.TransportEndpointStats");
}

TEST_F(TcpipStateTest, TruncatedStreamsAreRefused) {
  ReceivableControlMessages m;
  m.has_ttl = true;
  m.ttl = 1;
  m.sock_err = std::make_shared<SockError>();
  m.sock_err->payload.reset(buffer::NewViewWithData(Bytes{1, 2, 3}));
  Bytes out = SaveOK(m);
  // Every proper prefix is tried, from no bytes to one short of the whole. The error and its
  // payload make the cuts fall inside nested objects as well as in the root.
  for (size_t n = 0; n < out.size(); n++) {
    SCOPED_TRACE(n);
    ReceivableControlMessages back;
    EXPECT_NE(LoadError(Bytes(out.begin(), out.begin() + n), &back), "");
  }
}

}  // namespace
}  // namespace pkg::tcpip
