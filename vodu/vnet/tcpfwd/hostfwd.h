// File: vodu/vnet/tcpfwd/hostfwd.h
//
// Host-to-guest stream forwards: a listener on this host (a TCP port or a unix socket path)
// whose every connection is connected into the VM and relayed both ways by a pump pair.
//
//   TcpHostForward       TCP listener    -> TCP through the stack to the guest's IPv4/IPv6 port
//   UnixTcpHostForward   unix listener   -> TCP through the stack to one guest address and port
//   StreamVsockHostForward  TCP or unix listener -> a VM socket port opened by a dialer
//
//   TAMS_ASSIGN_OR_RETURN(auto f, StartTcpHostForward(fwd->Loops()->Pick(), stack, 1,
//       "127.0.0.1:2375", "198.19.248.2:2375", "[fd07:b51a:cc66:f0::2]:2375"));
//   uint16_t port = f->TcpPort();        // the chosen one for ":0"
//   f->Close();
//
// Contract:
// - Listening (`ListenTCP`): an IPv4 address listens on IPv4 only; an IPv6 address on IPv6, the
//   IPv6 wildcard dual-stack. A loopback address (127.0.0.0/8 or exactly ::1) with a port from 1
//   to 1023 listens on the wildcard of its family instead (IPv6 only for ::1) and the forward
//   then refuses every client that is not on loopback itself ("rejecting connection from
//   non-loopback address ..." at level debug). Accepted TCP connections have keep-alive off.
// - Unix listeners are made with mode 0600, and accept only peers of this process's own uid
//   (SO_PEERCRED); closing the forward removes the socket file. The TCP VM-socket forward (it
//   carries NFS, which trusts whoever connects) accepts only connections from sockets of this
//   process's uid on this host (the kernel's socket diagnostics name the peer socket's owner);
//   others are closed at once ("host-vsock forward: peer of another user refused").
// - A guest dial or VM socket dial that fails (a reset from the guest, 30 s without an answer, no
//   VM socket) closes the client's connection and is logged at level error ("host-tcp forward:
//   dial failed", "host-unix forward: dial failed", "host-vsock forward: dial failed"); the
//   forward keeps serving. A failed start (parse, listen) leaves nothing behind.
// - Host TCP clients get `setExtNodelay` (no-delay by the client's port; for the TCP VM-socket
//   forward always, as it carries NFS); VM-socket relays get large socket buffers on both ends
//   (vnet/sockets: "failed to set buffers ..." logged, handling goes on).
// - `Close` stops accepting and returns the listener's close result; connections being relayed
//   are not touched. Idempotent; any thread (it waits for the loop unless called on it).
// - Accepting never spends a thread: the listener is a descriptor on `loop`. Every connection
//   holds a place in the forward's share of the process's descriptor account (vnet/fdaccount;
//   two places for a VM-socket forward) until it ends; a forward at its share takes its
//   listener out of the poll set, so that the kernel's backlog holds or refuses new clients,
//   and puts it back as connections end; the account logs one warning a minute naming the full
//   forward. When the process runs out of descriptors all the same, accepting pauses for 100 ms
//   instead of ending the forward ("host forward: accept failed, out of descriptors ...", a
//   warning, once a minute per forward).
//
// Thread safety: the start functions and `Close`/`TcpPort` from any thread.
#ifndef TAMS_VODU_VNET_TCPFWD_HOSTFWD_H_
#define TAMS_VODU_VNET_TCPFWD_HOSTFWD_H_

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/stack/stack.h"
#include "vodu/vnet/relay/loop.h"

namespace vodu::vnet::tcpfwd {

struct TcpListen {
  base::UniqueFd fd;  // listening, non-blocking
  bool require_loopback = false;
};

// "127.0.0.1:8080", "[::1]:443", "0.0.0.0:0", "[::]:53". Errors: a malformed address
// (kInvalidArgument), socket/bind/listen failures with their errno.
base::Result<TcpListen> ListenTCP(const std::string& address);

// "host:port" with a numeric host ("198.19.248.2:80", "[fd07:b51a:cc66:f0::2]:80") as a stack
// address and port. Errors: kInvalidArgument.
base::Result<pkg::tcpip::FullAddress> ParseGuestAddress(pkg::tcpip::NICID nic,
                                                        const std::string& text);

// Opens a new connection to a VM socket port: a connected unix stream socket. Runs on the loop's
// task, so it must not block for long (a unix connect does not).
using VsockDialFunc = std::function<base::Result<base::UniqueFd>()>;

class Acceptor;

// What the three forwards share: the listener on a loop.
class StreamHostForward {
 public:
  virtual ~StreamHostForward();
  StreamHostForward(const StreamHostForward&) = delete;
  StreamHostForward& operator=(const StreamHostForward&) = delete;

  // Stops accepting and closes the listener. Idempotent.
  base::Status Close();
  // The TCP listener's port (the one chosen for port 0); 0 for a unix listener.
  uint16_t TcpPort() const { return port_; }

  // Runs on the loop for every accepted connection; the connection keeps `place` (its share of
  // the descriptor account) until it ends.
  using Handler =
      std::function<void(base::UniqueFd, const sockaddr_storage&, std::shared_ptr<void> place)>;

 protected:
  StreamHostForward() = default;
  // Puts `fd` (listening) on `loop` as the forward `name` ("tcp:127.0.0.1:8080"), whose every
  // connection costs `cost` descriptors of the account.
  base::Status Serve(relay::EventLoop* loop, base::UniqueFd fd, std::string unix_path,
                     std::string name, size_t cost, Handler handle);

  relay::EventLoop* loop_ = nullptr;

 private:
  uint64_t acceptor_ = 0;
  uint16_t port_ = 0;
  std::string unix_path_;
  bool closed_ = false;
};

class TcpHostForward final : public StreamHostForward {
 public:
  // Stops accepting before the members the accept handler uses go.
  ~TcpHostForward() override { (void)Close(); }

 private:
  friend base::Result<std::unique_ptr<TcpHostForward>> StartTcpHostForward(
      relay::EventLoop*, pkg::tcpip::stack::Stack*, pkg::tcpip::NICID, const std::string&,
      const std::string&, const std::string&);
  TcpHostForward() = default;
  void handleConn(base::UniqueFd fd, const sockaddr_storage& peer, std::shared_ptr<void> place);

  pkg::tcpip::stack::Stack* stack_ = nullptr;
  bool require_loopback_ = false;
  pkg::tcpip::FullAddress connect_addr4_;
  pkg::tcpip::FullAddress connect_addr6_;
};

class UnixTcpHostForward final : public StreamHostForward {
 public:
  // Stops accepting before the members the accept handler uses go.
  ~UnixTcpHostForward() override { (void)Close(); }

 private:
  friend base::Result<std::unique_ptr<UnixTcpHostForward>> StartUnixTcpHostForward(
      relay::EventLoop*, pkg::tcpip::stack::Stack*, pkg::tcpip::NICID, const std::string&,
      const std::string&);
  UnixTcpHostForward() = default;
  void handleConn(base::UniqueFd fd, std::shared_ptr<void> place);

  pkg::tcpip::stack::Stack* stack_ = nullptr;
  pkg::tcpip::FullAddress connect_addr_;
};

class StreamVsockHostForward final : public StreamHostForward {
 public:
  // Stops accepting before the members the accept handler uses go.
  ~StreamVsockHostForward() override { (void)Close(); }

 private:
  friend base::Result<std::unique_ptr<StreamVsockHostForward>> StartTcpVsockHostForward(
      relay::EventLoop*, const std::string&, VsockDialFunc);
  friend base::Result<std::unique_ptr<StreamVsockHostForward>> StartUnixVsockHostForward(
      relay::EventLoop*, const std::string&, VsockDialFunc);
  StreamVsockHostForward() = default;
  void handleConn(base::UniqueFd fd, const sockaddr_storage& peer, std::shared_ptr<void> place);

  VsockDialFunc dialer_;
  bool require_loopback_ = false;
  bool nfs_mode_ = false;
};

// `listen_addr` as for ListenTCP; `guest4`/`guest6` "host:port" of the guest's addresses (an
// IPv4 client goes to `guest4`, an IPv6 one, IPv4-mapped included, to `guest6`).
base::Result<std::unique_ptr<TcpHostForward>> StartTcpHostForward(
    relay::EventLoop* loop, pkg::tcpip::stack::Stack* s, pkg::tcpip::NICID nic,
    const std::string& listen_addr, const std::string& guest4, const std::string& guest6);
// Listens on `path` (the caller removed a left-over socket there first).
base::Result<std::unique_ptr<UnixTcpHostForward>> StartUnixTcpHostForward(
    relay::EventLoop* loop, pkg::tcpip::stack::Stack* s, pkg::tcpip::NICID nic,
    const std::string& path, const std::string& guest);
base::Result<std::unique_ptr<StreamVsockHostForward>> StartTcpVsockHostForward(
    relay::EventLoop* loop, const std::string& listen_addr, VsockDialFunc dialer);
base::Result<std::unique_ptr<StreamVsockHostForward>> StartUnixVsockHostForward(
    relay::EventLoop* loop, const std::string& path, VsockDialFunc dialer);

// Listens on a unix stream socket at `path` with mode 0600, non-blocking.
base::Result<base::UniqueFd> ListenUnixPath(const std::string& path);

}  // namespace vodu::vnet::tcpfwd

#endif  // TAMS_VODU_VNET_TCPFWD_HOSTFWD_H_
