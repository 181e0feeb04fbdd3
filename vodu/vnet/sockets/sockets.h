// File: vodu/vnet/sockets/sockets.h
//
// Socket set-up shared by the virtual network's links and relays.
//
//   TAMS_RETURN_IF_ERROR(sockets::SetLargeBuffers(fd));   // 512 KiB send, 2 MiB receive
//   TAMS_ASSIGN_OR_RETURN(sockets::UnixgramPair p, sockets::NewUnixgramPair());
//   vm_devices.push_back(std::move(p.vm));  // the VM's end; p.service feeds the stack
//
// Contract:
// - `SetLargeBuffers` sets SO_SNDBUF to 524288 and then SO_RCVBUF to 2097152; the first failure
//   is returned and the second option is then not set. The kernel caps both at
//   net.core.wmem_max / rmem_max (212992 on a stock Debian); when it does, one line says so in
//   the log, once per process.
// - `NewUnixgramPair` makes a connected AF_UNIX datagram pair (one Ethernet frame per
//   datagram), close-on-exec and non-blocking on both ends, with large buffers. Errors: the
//   failing call with its errno ("socketpair: ...", "setsockopt SO_SNDBUF: ...").
//
// - `LoopbackPeerUid` names the owner of the other end of an accepted TCP connection from this
//   host: it asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) for the socket
//   whose local address is the connection's peer and whose remote address is the connection's
//   local one, and returns that socket's uid. Errors: not a TCP socket of IPv4 or IPv6
//   (kInvalidArgument), the kernel knows no such socket (kNotFound: the peer is not on this
//   host's network namespace, or it is gone), netlink failures with their errno.
//
// Thread safety: any thread.
#ifndef TAMS_VODU_VNET_SOCKETS_SOCKETS_H_
#define TAMS_VODU_VNET_SOCKETS_SOCKETS_H_

#include <sys/types.h>

#include "base/error.h"
#include "base/fd.h"

namespace vodu::vnet::sockets {

inline constexpr int kSendBuffer = 512 * 1024;
inline constexpr int kReceiveBuffer = 2 * 1024 * 1024;

base::Status SetLargeBuffers(int fd);

struct UnixgramPair {
  base::UniqueFd vm;       // the VM's end, named "socketpair0" for the hypervisor
  base::UniqueFd service;  // the stack's end
};
base::Result<UnixgramPair> NewUnixgramPair();

base::Result<uid_t> LoopbackPeerUid(int fd);

}  // namespace vodu::vnet::sockets

#endif  // TAMS_VODU_VNET_SOCKETS_SOCKETS_H_
