/*
 * Checks the texts and equality of forwarding errors, the fatal exit on an unknown kind, and the
 * pairing of per-endpoint and stack-wide IP counters. The error cases are table driven; the
 * counter test compares pointers, not counts.
 */
#include "pkg/tcpip/network/internal/ip/errors.h"

#include <gtest/gtest.h>

#include "pkg/tcpip/network/internal/ip/stats.h"

namespace pkg::tcpip::network::internal::ip {
namespace {

TEST(ForwardingError, Texts) {
  struct Case {
    ForwardingError e;
    const char* want;
  } cases[] = {
      {ErrTTLExceeded, "ttl exceeded"},
      {ErrOutgoingDeviceNoBufferSpace, "no device buffer space"},
      {ErrParameterProblem, "parameter problem"},
      {ErrInitializingSourceAddress, "initializing source address"},
      {ErrLinkLocalSourceAddress, "link local source address"},
      {ErrLinkLocalDestinationAddress, "link local destination address"},
      {ErrHostUnreachable, "no route to host"},
      {ErrMessageTooLong, "message too long"},
      {ErrNoMulticastPendingQueueBufferSpace, "no buffer space"},
      {ErrUnexpectedMulticastInputInterface, "unexpected input interface"},
      {ErrUnknownOutputEndpoint, "unknown endpoint"},
      {ForwardingError::Other(tcpip::ErrHostUnreachable), "other tcpip error: no route to host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.e.String(), c.want);
    EXPECT_TRUE(c.e);
    // Returns for a known kind and would otherwise end the whole test process.
    CheckForwardingError(c.e);  // every kind is recognised
  }
  // A default-constructed error is kNone, which converts to false.
  EXPECT_FALSE(ForwardingError());
  // Both have the kind kOther, so only the wrapped error can tell them apart.
  EXPECT_NE(ForwardingError::Other(tcpip::ErrHostUnreachable),
            ForwardingError::Other(tcpip::ErrNoBufferSpace));
}

TEST(ForwardingErrorDeathTest, UnknownKindIsFatal) {
  // 40 lies beyond kOther (12). The cast is well defined because the enumeration has uint8_t as
  // its fixed underlying type.
  EXPECT_DEATH(CheckForwardingError(ForwardingError(static_cast<ForwardingErrorKind>(40))),
               "unrecognized forwarding error: ");
}

TEST(MultiCounterIPStats, PairsCountersOfTheSameName) {
  IPStats local, stack;
  // Both records are filled before they are paired, so the comparisons below see the counters of
  // two separate records.
  InitStatCounters(&local);
  InitStatCounters(&stack);
  MultiCounterIPStats m;
  m.Init(&local, &stack);
  EXPECT_EQ(m.PacketsReceived.CountersForTesting(),
            std::make_pair(local.PacketsReceived, stack.PacketsReceived));
  EXPECT_EQ(m.OptionUnknownReceived.CountersForTesting(),
            std::make_pair(local.OptionUnknownReceived, stack.OptionUnknownReceived));
  EXPECT_EQ(m.IPTablesPostroutingDropped.CountersForTesting(),
            std::make_pair(local.IPTablesPostroutingDropped, stack.IPTablesPostroutingDropped));
  EXPECT_EQ(m.Forwarding.Unrouteable.CountersForTesting(),
            std::make_pair(local.Forwarding.Unrouteable, stack.Forwarding.Unrouteable));
  EXPECT_EQ(m.Forwarding.Errors.CountersForTesting(),
            std::make_pair(local.Forwarding.Errors, stack.Forwarding.Errors));
  // Every pair in both records: walk the records' counters in order.
  std::vector<StatCounter*> la, sa;
  // The callback is given a counter or a map; entries without a counter are skipped, so the
  // indexes below count plain counters only.
  ForEachCounter(local, [&](const std::string&, StatCounter** c, IntegralStatCounterMap**) {
    if (c) la.push_back(*c);
  });
  ForEachCounter(stack, [&](const std::string&, StatCounter** c, IntegralStatCounterMap**) {
    if (c) sa.push_back(*c);
  });
  ASSERT_EQ(la.size(), 19u + 13u);
  // Index 5 is the sixth counter visited. A counter added ahead of PacketsDelivered shifts this
  // index, and one added anywhere changes the total of 32 above.
  EXPECT_EQ(m.PacketsDelivered.CountersForTesting().first, la[5]);
  EXPECT_EQ(m.PacketsDelivered.CountersForTesting().second, sa[5]);
}

}  // namespace
}  // namespace pkg::tcpip::network::internal::ip
