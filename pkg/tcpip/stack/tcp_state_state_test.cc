/*
 * Checks the TCP state records from two sides: that the stack's registration enters each under its
 * expected name with the expected fields, and that a filled endpoint snapshot survives a save and
 * a load. Both tests register the types themselves, so either can run alone; registration is
 * idempotent, so running both in one process is fine.
 */
#include "pkg/tcpip/stack/tcp_state_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/tcpip/stack/stack_state.h"

namespace pkg::tcpip::stack {
namespace {

std::vector<std::string> FieldNames(const state::TypeInfo& t) {
  std::vector<std::string> out;
  for (const auto& f : t.fields) out.push_back(f.name);
  return out;
}

// Goes through the stack-wide registration, not the TCP one directly, so it also fails if the
// stack stops calling the latter.
TEST(TCPStateStateTest, TheStacksRegistrationEntersEachRecordWithItsFields) {
  RegisterStackStateTypes();
  struct Case {
    std::string name;
    const state::TypeInfo* type;
    size_t slots;
    std::string first, last;
  };
  // The counts are written out by hand, so adding or dropping a field in a definition fails here
  // until its row is updated. The endpoint snapshot has 8 slots: one for the base part and seven
  // for its own fields.
  const Case cases[] = {
      {"TCPCubicState", &state::TypeOf<TCPCubicState>(), 9, "WLastMax", "WEst"},
      {"TCPRACKState", &state::TypeOf<TCPRACKState>(), 10, "XmitTime", "RTTSeq"},
      {"TCPEndpointID", &state::TypeOf<TCPEndpointID>(), 4, "LocalPort", "RemoteAddress"},
      {"TCPFastRecoveryState", &state::TypeOf<TCPFastRecoveryState>(), 6, "Active", "RescueRxt"},
      {"TCPReceiverState", &state::TypeOf<TCPReceiverState>(), 4, "RcvNxt", "PendingBufUsed"},
      {"TCPRTTState", &state::TypeOf<TCPRTTState>(), 3, "SRTT", "SRTTInited"},
      {"TCPSenderState", &state::TypeOf<TCPSenderState>(), 23, "LastSendTime", "SpuriousRecovery"},
      {"TCPSACKInfo", &state::TypeOf<TCPSACKInfo>(), 3, "Blocks", "MaxSACKED"},
      {"RcvBufAutoTuneParams", &state::TypeOf<RcvBufAutoTuneParams>(), 9, "MeasureTime",
       "Disabled"},
      {"TCPRcvBufState", &state::TypeOf<TCPRcvBufState>(), 3, "RcvBufUsed", "RcvClosed"},
      {"TCPSndBufState", &state::TypeOf<TCPSndBufState>(), 6, "SndBufSize",
       "AutoTuneSndBufDisabled"},
      {"TCPEndpointStateInner", &state::TypeOf<TCPEndpointStateInner>(), 4, "TSOffset", "RecentTS"},
      {"TCPEndpointState", &state::TypeOf<TCPEndpointState>(), 8, "TCPEndpointStateInner",
       "Sender"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares addresses: the name must lead to the very type object that `TypeOf` returns.
    EXPECT_EQ(state::LookupRegistered("pkg/tcpip/stack." + c.name), c.type);
    std::vector<std::string> f = FieldNames(*c.type);
    // Stops the test on a wrong count, so `front` and `back` never run on an empty list.
    ASSERT_EQ(f.size(), c.slots);
    EXPECT_EQ(f.front(), c.first);
    EXPECT_EQ(f.back(), c.last);
  }
}

// Sets at least one value in each nested record, each different from its default, so a part lost
// on the way would come back as the default and fail.
TEST(TCPStateStateTest, ASnapshotComesBackWhole) {
  RegisterStackStateTypes();
  TCPEndpointState s;
  // These first three values live in the base part, so they exercise the slot saved by hand.
  s.TSOffset = internal::tcp::TSOffset(0x1234);
  s.SACKPermitted = true;
  s.RecentTS = 77;
  s.ID = {8080, AddrFrom4({10, 0, 0, 1}), 443, AddrFrom4({10, 0, 0, 2})};
  s.SegTime = MonotonicTime::FromNanoseconds(5000);
  s.RcvBufState.RcvBufUsed = 11;
  s.RcvBufState.RcvAutoParams.RTT = std::chrono::milliseconds(3);
  s.SndBufState.SndMTU = 1400;
  s.SACK.Blocks = {{100, 200}};
  s.SACK.MaxSACKED = seqnum::Value(200);
  s.Receiver.RcvNxt = seqnum::Value(9);
  s.Sender.SndCwnd = 42;
  s.Sender.RTTState.SRTTInited = true;
  s.Sender.FastRecovery.HighRxt = seqnum::Value(31);
  s.Sender.Cubic.WMax = 12.5;
  // A negative value shows that the sign of this 8-bit field is kept.
  s.Sender.RACKState.ReoWndPersist = -2;
  s.Sender.SpuriousRecovery = true;

  std::vector<uint8_t> out;
  ASSERT_TRUE(state::Save(out, s).has_value());
  TCPEndpointState back;
  state::Arena arena;
  ASSERT_TRUE(state::Load(out, &back, &arena).has_value());
  // Offsets are compared through the timestamp value each gives for the same zero time.
  EXPECT_EQ(back.TSOffset.TSVal(MonotonicTime{}), s.TSOffset.TSVal(MonotonicTime{}));
  EXPECT_TRUE(back.SACKPermitted);
  EXPECT_EQ(back.RecentTS, 77u);
  EXPECT_EQ(back.ID.LocalPort, 8080);
  EXPECT_EQ(back.ID.RemoteAddress, s.ID.RemoteAddress);
  EXPECT_EQ(back.SegTime, s.SegTime);
  EXPECT_EQ(back.RcvBufState.RcvBufUsed, 11);
  EXPECT_EQ(back.RcvBufState.RcvAutoParams.RTT, std::chrono::milliseconds(3));
  EXPECT_EQ(back.SndBufState.SndMTU, 1400);
  // Must hold before element 0 is read below.
  ASSERT_EQ(back.SACK.Blocks.size(), 1u);
  EXPECT_EQ(back.SACK.Blocks[0].End, 200u);
  EXPECT_EQ(back.SACK.MaxSACKED, seqnum::Value(200));
  EXPECT_EQ(back.Receiver.RcvNxt, seqnum::Value(9));
  EXPECT_EQ(back.Sender.SndCwnd, 42);
  EXPECT_TRUE(back.Sender.RTTState.SRTTInited);
  EXPECT_EQ(back.Sender.FastRecovery.HighRxt, seqnum::Value(31));
  EXPECT_EQ(back.Sender.Cubic.WMax, 12.5);
  EXPECT_EQ(back.Sender.RACKState.ReoWndPersist, -2);
  EXPECT_TRUE(back.Sender.SpuriousRecovery);
}

}  // namespace
}  // namespace pkg::tcpip::stack
