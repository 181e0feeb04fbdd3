// File: vodu/vnet/forwards.h
//
// `HostForwards`: the forward table. A host forward is a listener on the host whose connections
// reach a port of the VM, through the stack or through the VM's socket device; the table keeps
// each running one under its host side.
//
//   vnet::Network* net = ...;                     // owns its forward table
//   TAMS_ASSIGN_OR_RETURN(vnet::HostForward * f,
//                         net->Forwards().StartForward({"tcp:127.0.0.1:0", "tcp:80"}));
//   f->Port();                                    // the port chosen for 0
//   TAMS_RETURN_IF_ERROR(net->Forwards().StopForward({"tcp:127.0.0.1:0", "tcp:80"}));
//
// Thread safety: every method may be called from any thread; a start or stop holds the table's
// lock for its whole run.
#ifndef TAMS_VODU_VNET_FORWARDS_H_
#define TAMS_VODU_VNET_FORWARDS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "pkg/tcpip/address.h"

namespace pkg::tcpip::stack {
class Stack;
}  // namespace pkg::tcpip::stack

namespace vodu::vnet {

namespace relay {
class Loops;
}  // namespace relay
namespace udpfwd {
class Relay;
}  // namespace udpfwd

// One host forward: a host side and a guest side, each a protocol word, a colon and the rest
// ("unix:/run/docker.sock" and "tcp:2375", "tcp:127.0.0.1:0" and "vsock:2049").
struct ForwardSpec {
  std::string Host;
  std::string Guest;
  friend bool operator==(const ForwardSpec&, const ForwardSpec&) = default;
};

// A running host forward.
class HostForward {
 public:
  virtual ~HostForward() = default;
  // Stops accepting and closes the listener; connections being relayed go on.
  virtual base::Status Close() = 0;
  // The TCP or UDP listener's port (the one chosen for port 0); 0 for a unix listener.
  virtual uint16_t Port() const = 0;
};

class HostForwards {
 public:
  // Connects to a port of the VM's socket device.
  using VsockDial = std::function<base::Result<base::UniqueFd>(uint32_t port)>;

  // The forwards reach the VM through `stack`'s interface `nic`, relay on `loops` and `udp`, and
  // dial the socket device with `vsock`. All must outlive the table's forwards (Close).
  HostForwards(pkg::tcpip::stack::Stack* stack, pkg::tcpip::NICID nic, relay::Loops* loops,
               udpfwd::Relay* udp, VsockDial vsock);
  ~HostForwards();
  HostForwards(const HostForwards&) = delete;
  HostForwards& operator=(const HostForwards&) = delete;

  // Starts a host forward and keeps it under its host side. Host "tcp" (a listen address),
  // "udp" or "unix" (a path; a unix socket left there is removed first); guest "tcp" or "udp"
  // (a port of the VM's addresses) or "vsock" (a port of its socket device). Errors: "forward
  // already exists: <host>", "invalid spec.From: <host>", "invalid spec.To: <guest>",
  // "unsupported protocol: <word>", "unsupported protocols: <host word> -> <guest word>", and
  // the listener's own; "network closed" once the table is closed. The forward stays owned by
  // the table.
  base::Result<HostForward*> StartForward(const ForwardSpec& spec) TAMS_LOCKS_EXCLUDED(mu_);
  // Closes and removes the forward of `spec.Host`; "forward not found: <host>". A forward whose
  // close fails stays, for another try.
  base::Status StopForward(const ForwardSpec& spec) TAMS_LOCKS_EXCLUDED(mu_);
  // Closes and removes every forward (a failed close is logged); no forward starts after it.
  void Close() TAMS_LOCKS_EXCLUDED(mu_);

 private:
  // Constant after construction.
  pkg::tcpip::stack::Stack* const stack_;
  const pkg::tcpip::NICID nic_;
  relay::Loops* const loops_;
  udpfwd::Relay* const udp_;
  const VsockDial vsock_;

  base::Mutex mu_;
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
  std::map<std::string, std::unique_ptr<HostForward>> forwards_ TAMS_GUARDED_BY(mu_);
};

}  // namespace vodu::vnet

#endif  // TAMS_VODU_VNET_FORWARDS_H_
