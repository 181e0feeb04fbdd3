/*
 * Checks on sample stack errors that the conversion keeps the text, picks the expected kind and
 * matches its own tag, also after wrapping.
 */
#include "vodu/vnet/tcpiperr/tcpiperr.h"

#include <gtest/gtest.h>

namespace vodu::vnet::tcpiperr {
namespace {

namespace tcpip = pkg::tcpip;

TEST(TcpipErrTest, KeepsTheStackTextAndGivesAKindAndTag) {
  struct Case {
    tcpip::Error e;
    const char* text;
    base::ErrorKind kind;
  };
  // ErrInvalidEndpointState has no case of its own in KindOf, so its row covers the kIo default.
  const Case cases[] = {
      {tcpip::ErrConnectionRefused, "connection was refused", base::ErrorKind::kUnavailable},
      {tcpip::ErrTimeout, "operation timed out", base::ErrorKind::kTimeout},
      {tcpip::ErrConnectionReset, "connection reset by peer", base::ErrorKind::kClosed},
      {tcpip::ErrPortInUse, "port is in use", base::ErrorKind::kAlreadyExists},
      {tcpip::ErrBadLocalAddress, "bad local address", base::ErrorKind::kInvalidArgument},
      {tcpip::ErrInvalidEndpointState, "endpoint is in invalid state", base::ErrorKind::kIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Error err = ToError(c.e);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(err.kind(), c.kind);
    EXPECT_TRUE(err.Is(Tag(c.e)));
    EXPECT_TRUE(err.Wrap("dial guest").Is(Tag(c.e)));
    // ErrConnectionReset and ErrAborted are both kClosed, so that row shows that Is tells tags
    // apart, not just kinds. ErrAborted itself cannot be a row.
    EXPECT_FALSE(err.Is(Tag(tcpip::ErrAborted)));
  }
}

}  // namespace
}  // namespace vodu::vnet::tcpiperr
