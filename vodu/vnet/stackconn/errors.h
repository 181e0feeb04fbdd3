// File: vodu/vnet/stackconn/errors.h
//
// The errors and addresses that the stack connections report: the sentinels callers test for
// (`kErrTimeout`, `kErrCanceled`, `kErrEndOfStream`, `kErrConnClosed`, `kErrWouldBlock`,
// `kErrContextCanceled`), the host-style address of a stack endpoint (`SocketAddr`, with the
// converters `fullToTCPAddr` and `fullToUDPAddr`), the network operation error (`OpError`) and the
// result of a write that may stop short (`WriteResult`).
//
//   base::Error e = OpError("read", "tcp", local, remote, base::Error(kErrTimeout));
//   e.message();           // "read tcp 198.19.248.1:40000->198.19.248.2:80: i/o timeout"
//   e.Is(kErrTimeout);     // true, also after any number of Wrap()s
//
// Contract:
// - An operation error's text is the operation, a blank, the network, a blank, the source, "->",
//   the destination, ": " and the inner error's text. An absent source drops itself and the
//   arrow (the destination then follows a blank); an absent destination drops itself. Its kind,
//   errno and sentinel are the inner error's, so `Is(kErrTimeout)` sees through it.
// - Every time-out of the stack connections is the one sentinel `kErrTimeout`.
// - Addresses are numeric: "198.19.248.2:80", "[fd07:b51a:cc66:f0::2]:80".
//
// Thread safety: values and pure functions.
#ifndef TAMS_VODU_VNET_STACKCONN_ERRORS_H_
#define TAMS_VODU_VNET_STACKCONN_ERRORS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/errors.h"

namespace vodu::vnet::stackconn {

// A deadline passed before or while an operation waited.
inline constexpr base::ErrorTag kErrTimeout{"i/o timeout", base::ErrorKind::kTimeout};
// `TCPListener::Accept` woken by `Shutdown`.
inline constexpr base::ErrorTag kErrCanceled{"operation canceled", base::ErrorKind::kCancelled};
// The end of the stream: the inner error of an accept on a closed listener, and what a datagram
// read returns once the endpoint is closed for receiving.
inline constexpr base::ErrorTag kErrEndOfStream{"end of stream", base::ErrorKind::kClosed};
// The listener-closed case of a serving loop tests for this name.
inline constexpr const base::ErrorTag& kErrListenerClosed = kErrEndOfStream;
// An operation on a connection that was closed here (also one that was waiting when it closed).
inline constexpr base::ErrorTag kErrConnClosed{"use of closed network connection",
                                               base::ErrorKind::kClosed};
// A non-blocking try found nothing to do now; wait on the endpoint's queue.
inline constexpr base::ErrorTag kErrWouldBlock{"operation would block",
                                               base::ErrorKind::kUnavailable};
// A dial context that was cancelled (its deadline gives vodu::util::kErrDeadlineExceeded).
inline constexpr base::ErrorTag kErrContextCanceled{"context canceled",
                                                    base::ErrorKind::kCancelled};

// An IP address (4 or 16 bytes, network order) and a port (host order).
struct SocketAddr {
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  std::string String() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};
using TCPAddr = SocketAddr;
using UDPAddr = SocketAddr;

// The stack address's IP bytes (as many as it holds) and port; NIC and link address dropped.
TCPAddr fullToTCPAddr(const pkg::tcpip::FullAddress& a);
UDPAddr fullToUDPAddr(const pkg::tcpip::FullAddress& a);
// Back to the stack: 4 bytes stay IPv4, 16 stay IPv6 (mapped forms included), any other length
// gives the empty address. NIC 0.
pkg::tcpip::FullAddress SocketAddrToFull(const SocketAddr& a);

// The network operation error described in the file comment.
base::Error OpError(std::string_view op, std::string_view net,
                    const std::optional<SocketAddr>& source, const std::optional<SocketAddr>& addr,
                    const base::Error& inner);

// A stack error as the inner error of an operation error (its text is the stack's text).
base::Error StackError(pkg::tcpip::Error e);

// What a write took before it ended: `n` bytes, and why it stopped short (Ok when all went).
struct WriteResult {
  size_t n = 0;
  base::Status status;
  bool ok() const { return status.has_value(); }
};

}  // namespace vodu::vnet::stackconn

#endif  // TAMS_VODU_VNET_STACKCONN_ERRORS_H_
