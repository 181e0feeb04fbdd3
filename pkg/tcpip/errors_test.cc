/*
 * Checks the package's error values and the ErrorOr result type that carries them. A table test
 * walks the error constants and compares text, statistics flag and uniqueness, with the table
 * length tied to the kind count at compile time. Small helpers return errors and results by value,
 * so the tests pass through the implicit conversions that ordinary callers rely on. The last test
 * feeds one such helper a few inputs and reads the outcome back through several accessors.
 */
#include "pkg/tcpip/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pkg::tcpip {
namespace {

TEST(ErrorTest, KindsMessagesAndIgnoreStats) {
  struct Row {
    Error err;
    const char* message;
    bool ignore;
  } rows[] = {
      {ErrAborted, "operation aborted", false},
      {ErrAddressFamilyNotSupported, "address family not supported by protocol", false},
      {ErrAlreadyBound, "endpoint already bound", true},
      {ErrAlreadyConnected, "endpoint is already connected", true},
      {ErrAlreadyConnecting, "endpoint is already connecting", true},
      {ErrBadAddress, "bad address", false},
      {ErrBadBuffer, "bad buffer", false},
      {ErrBadLocalAddress, "bad local address", false},
      {ErrBroadcastDisabled, "broadcast socket option disabled", false},
      {ErrClosedForReceive, "endpoint is closed for receive", false},
      {ErrClosedForSend, "endpoint is closed for send", false},
      {ErrConnectStarted, "connection attempt started", true},
      {ErrConnectionAborted, "connection aborted", false},
      {ErrConnectionRefused, "connection was refused", false},
      {ErrConnectionReset, "connection reset by peer", false},
      {ErrDestinationRequired, "destination address is required", false},
      {ErrDuplicateAddress, "duplicate address", false},
      {ErrDuplicateNICID, "duplicate nic id", false},
      {ErrInvalidEndpointState, "endpoint is in invalid state", false},
      {ErrInvalidOptionValue, "invalid option value specified", false},
      {ErrInvalidPortRange, "invalid port range", true},
      {ErrMalformedHeader, "header is malformed", false},
      {ErrMessageTooLong, "message too long", false},
      {ErrNetworkUnreachable, "network is unreachable", false},
      {ErrNoBufferSpace, "no buffer space available", false},
      {ErrNoPortAvailable, "no ports are available", false},
      {ErrHostUnreachable, "no route to host", false},
      {ErrHostDown, "host is down", false},
      {ErrNoNet, "machine is not on the network", false},
      {ErrNoSuchFile, "no such file", false},
      {ErrNotConnected, "endpoint not connected", false},
      {ErrNotPermitted, "operation not permitted", false},
      {ErrNotSupported, "operation not supported", false},
      {ErrPortInUse, "port is in use", false},
      {ErrQueueSizeNotSupported, "queue size querying not supported", false},
      {ErrTimeout, "operation timed out", false},
      {ErrUnknownDevice, "unknown device", false},
      {ErrUnknownNICID, "unknown nic id", false},
      {ErrUnknownProtocol, "unknown protocol", false},
      {ErrUnknownProtocolOption, "unknown option for protocol", false},
      {ErrWouldBlock, "operation would block", true},
      {ErrMissingRequiredFields, "mising required fields", true},
      {ErrMulticastInputCannotBeOutput, "output cannot contain input", true},
  };
  // Ties the table to the kind count, so a kind added to that count without a row here stops the
  // build instead of going untested.
  static_assert(sizeof(rows) / sizeof(rows[0]) == kErrorKindCount);
  // Sets drop duplicates, so comparing their final size with the 43 rows proves uniqueness: two
  // rows with the same text would leave only 42 messages.
  std::set<std::string> messages;
  std::set<ErrorKind> kinds;
  int ignored = 0;
  for (const Row& r : rows) {
    // Names the failing row by its message, since the expectations below share the same source
    // lines for the whole table.
    SCOPED_TRACE(r.message);
    EXPECT_EQ(r.err.String(), r.message);
    EXPECT_EQ(r.err.IgnoreStats(), r.ignore);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.err.ok());
    messages.insert(std::string(r.err.String()));
    kinds.insert(r.err.kind());
    // The bool adds 0 or 1, so this counts the rows marked true.
    ignored += r.ignore;
  }
  EXPECT_EQ(messages.size(), 43u);  // no two kinds share a message
  EXPECT_EQ(kinds.size(), 43u);
  // A second guard on the flag column: changing a flag in both the table and the library still
  // fails here until this total is revised.
  EXPECT_EQ(ignored, 8);
}

Error Fails() { return ErrWouldBlock; }
// The empty braces value-initialize the Error, and that state has to equal kNoError and read as
// false.
Error Succeeds() { return {}; }

TEST(ErrorTest, NoneAndComparison) {
  Error none = Succeeds();
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none, kNoError);
  EXPECT_EQ(none.String(), "");
  // Two occurrences of a kind are the same kind wherever they were raised.
  EXPECT_EQ(Fails(), ErrWouldBlock);
  EXPECT_NE(Fails(), ErrTimeout);
  // Holds Error to a single byte, so adding a field such as a text pointer would fail here.
  EXPECT_EQ(sizeof(Error), 1u);

  // A plain int converts to a successful result, while the error below arrives wrapped in
  // std::unexpected.
  ErrorOr<int> v = 3;
  ErrorOr<int> e = std::unexpected(ErrTimeout);
  EXPECT_EQ(*v, 3);
  EXPECT_EQ(e.error(), ErrTimeout);
  EXPECT_EQ(SaveRejectionText("x"), "save rejected due to unsupported networking state: x");
}

// Covers three outcomes: a negative n and zero give different errors, and a positive n succeeds.
// Decide(1) succeeds with the value false, the case most easily confused with a failure.
ErrorOr<bool> Decide(int n) {
  if (n < 0) return ErrInvalidOptionValue;  // built from the error itself
  if (n == 0) return std::unexpected(ErrTimeout);
  return n > 1;
}

// The three ways a result is built, read back by value, by error and by err(); equality tells
// a false value from an error, and one error from another.
TEST(ErrorOrTest, BuildsReadsAndCompares) {
  // For the error rows, value holds what value_or(false) falls back to, not a stored result.
  struct Case {
    int n;
    bool has_value;
    bool value;
    Error err;
  } cases[] = {
      {-1, false, false, ErrInvalidOptionValue},
      {0, false, false, ErrTimeout},
      {1, true, false, kNoError},
      {2, true, true, kNoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    ErrorOr<bool> r = Decide(c.n);
    // The conversion reports whether a value is present, not the value itself: for n = 1 it is
    // true although the stored bool is false.
    EXPECT_EQ(static_cast<bool>(r), c.has_value);
    // On success err() gives kNoError, so it can be compared without testing for a value first.
    EXPECT_EQ(r.err(), c.err);
    EXPECT_EQ(r.value_or(false), c.value);
    if (c.has_value) {
      EXPECT_EQ(r, ErrorOr<bool>(c.value));
      EXPECT_NE(r, ErrorOr<bool>(!c.value));
      EXPECT_NE(r, ErrorOr<bool>(ErrTimeout));
    } else {
      EXPECT_EQ(r, ErrorOr<bool>(c.err));
      EXPECT_NE(r, ErrorOr<bool>(false)) << "an error is not a false value";
      // Picks an error that differs from the row's own: n = 0 holds ErrTimeout and is compared
      // with ErrNoPortAvailable, while n = -1 is compared with ErrTimeout.
      EXPECT_NE(r, ErrorOr<bool>(c.err == ErrTimeout ? ErrNoPortAvailable : ErrTimeout));
    }
  }
}

}  // namespace
}  // namespace pkg::tcpip
