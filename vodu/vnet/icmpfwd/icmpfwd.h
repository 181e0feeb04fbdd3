// File: vodu/vnet/icmpfwd/icmpfwd.h
//
// ICMP forwarding: the guest can ping any address and sees the ICMP errors its traffic causes
// outside. `IcmpFwd` does this with one host ICMP socket per family (platform/icmp): a raw
// socket where the service may have one (CAP_NET_RAW), else the unprivileged ICMP datagram
// ("ping") socket:
//
// - Requests: the stack hands the guest's echo messages that no ping endpoint takes to the
//   forwarder's default handlers; an echo request is written to the host socket with the
//   guest's TTL (hop limit) and TOS (traffic class).
// - Replies: two reply tasks read the host sockets, rebuild each echo reply as a packet for the
//   guest (source: the remote host) and inject it into the stack, which sends it over the link.
// - Errors, raw sockets: every destination unreachable and time exceeded of the host arrives on
//   the raw socket with the packet it quotes. A quoted echo request gets the guest's address as
//   its source; a quoted UDP datagram of a guest flow gets the guest's address and port (its
//   checksum adjusted, or left 0) and the error goes to that guest address; a quoted TCP segment
//   is passed on unchanged but for its length; other quotes are dropped.
// - Errors, ping sockets: the host kernel queues the errors about the requests on the socket's
//   error queue (IP_RECVERR / IPV6_RECVERR); they are rebuilt as errors from the offender (a
//   router, the destination) quoting the guest's own request. Errors about a guest UDP flow
//   arrive on that flow's host UDP socket: the UDP forwarding hands the socket to
//   `ForwardUdpErrors`, which rewrites them to the guest's address and port through the flow
//   registry (`Options::lookup_external_conn`). With a raw socket of the family it only empties
//   the queue.
// - Destination unreachable: built for the TCP NAT (`InjectDestUnreachable4/6`) and for the
//   forwarder's own failed writes.
//
// A raw socket sends the guest's request as it is: identifier and sequence number pass through
// unchanged both ways. A ping socket sends every request under its own identifier and under a
// sequence number that the forwarder chooses; a bounded table (4096 requests per family) turns
// replies and errors back into the guest's identifier, sequence number and checksum. Replies and
// errors go to the last guest address that sent an ICMP packet (initially the VM's); only
// sources within the link subnets count, so a spoofed source redirects nothing. Unreachable
// messages go to the source of the packet they quote.
//
// Example (the network set-up):
//
//   icmpfwd::SetHostNatAddresses();                  // once, before any stack exists
//   auto s = stack::Stack::New(...);
//   base::Result<std::unique_ptr<icmpfwd::IcmpFwd>> icmp = icmpfwd::NewIcmpFwd(
//       s.get(), 1, pellitonaddr::GuestIP4(), pellitonaddr::GuestIP6(),
//       pellitonaddr::GatewayIP4(), pellitonaddr::GatewayIP6(), {.lookup_external_conn = ...});
//   if (!icmp) return icmp.error();
//   (*icmp)->ProxyRequests();                        // before the link delivers
//   (*icmp)->MonitorReplies();
//   ...
//   (*icmp)->Close();
//
// Contract:
// - `NewIcmpFwd` opens both host sockets. Where the host allows neither kind (no CAP_NET_RAW and
//   net.ipv4.ping_group_range leaves out the service's group, or the family is not supported),
//   it logs one line and the forwarder runs without forwarding that family: echo requests to outside addresses are then not answered; the
//   stack still answers the host NAT addresses, and `InjectDestUnreachable4/6` work. Other
//   failures are returned.
// - `ProxyRequests` installs the handlers synchronously as the stack's default handlers of
//   ICMPv4 (1) and ICMPv6 (58); call it before the link starts delivering, so that no early
//   ping is lost. The handlers never block (the host sockets do not block) and run on the task
//   that delivers the packet.
// - `MonitorReplies` starts the two reply tasks and returns. Call each of the two once.
// - `Close` removes the handlers, stops the reply tasks (no log) and closes the sockets; it
//   waits for the reply tasks, so it must not be called from one. Always succeeds; later calls
//   do nothing. The destructor closes.
// - `InjectDestUnreachable4/6`: errors are the stack's (no route, no network endpoint, a failed
//   write; see tcpiperr.h) or kInvalidArgument for a packet without a whole network header of
//   its family or whose source is outside the link subnets.
// - Input from the guest and from the host sockets never crashes the service and never grows
//   its memory: malformed or unexpected messages are dropped (logged at trace level where they
//   come from the guest).
// - The stack must outlive the forwarder.
//
// Thread safety: every operation may be called from any task; `Close` not from a reply task.
#ifndef TAMS_VODU_VNET_ICMPFWD_ICMPFWD_H_
#define TAMS_VODU_VNET_ICMPFWD_ICMPFWD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/stack.h"
#include "platform/icmp/icmp.h"
#include "vodu/vnet/icmpfwd/flow.h"

namespace vodu::vnet::icmpfwd {

namespace internal {
class Core;
}

struct Options {
  // Empty: errors about UDP datagrams are dropped.
  LookupExternalConnFunc lookup_external_conn;
  // The kind of host ICMP socket per family: raw where the process may have one, else ping
  // sockets (the default); tests choose one.
  platform::icmp::IcmpSocketChoice icmp_sockets = platform::icmp::IcmpSocketChoice::kAuto;
};

// Makes the stack answer echo requests to the host NAT addresses (198.19.248.254 and
// fd07:b51a:cc66:f0::fe) itself. Call once at process start, before any stack exists.
void SetHostNatAddresses();

class IcmpFwd {
 public:
  ~IcmpFwd();
  IcmpFwd(const IcmpFwd&) = delete;
  IcmpFwd& operator=(const IcmpFwd&) = delete;

  void ProxyRequests();
  void MonitorReplies();
  base::Status Close();

  // A destination unreachable with `code` (IPv4: 0 network, 1 host unreachable; IPv6: 0 no
  // route, 3 address unreachable) about the guest's packet, from the gateway address to the
  // packet's own source. The packet's network header and what follows it are quoted: 68 bytes
  // at most for IPv4, up to a message of 1280 bytes for IPv6. The packet is only read.
  base::Status InjectDestUnreachable4(pkg::tcpip::stack::PacketBuffer* pkt, uint8_t code);
  base::Status InjectDestUnreachable6(pkg::tcpip::stack::PacketBuffer* pkt, uint8_t code);
  // The same for a packet given as bytes, network header first.
  base::Status InjectDestUnreachable4(std::span<const uint8_t> packet, uint8_t code);
  base::Status InjectDestUnreachable6(std::span<const uint8_t> packet, uint8_t code);

  // Forwards to the guest the ICMP errors queued on a host UDP socket of a guest flow: each
  // destination unreachable or time exceeded becomes one about the guest's own datagram (its
  // address and port from the flow registry), sent from the offender to the guest. Reads the
  // socket's error queue without blocking until it is empty (at most 64 entries a call); other
  // entries and errors of sockets the registry does not know are dropped. Call it when the
  // socket reports an error (POLLERR, or a receive that fails with ECONNREFUSED, EHOSTUNREACH,
  // ...). REQUIRES: a UDP socket with IP_RECVERR (AF_INET) or IPV6_RECVERR (AF_INET6) set; the
  // caller keeps it.
  void ForwardUdpErrors(int fd);

  // Whether the host socket of the family exists (see NewIcmpFwd).
  bool Forwarding4() const;
  bool Forwarding6() const;

 private:
  friend base::Result<std::unique_ptr<IcmpFwd>> NewIcmpFwd(
      pkg::tcpip::stack::Stack*, pkg::tcpip::NICID, const pkg::tcpip::Address&,
      const pkg::tcpip::Address&, const pkg::tcpip::Address&, const pkg::tcpip::Address&, Options);
  explicit IcmpFwd(std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<internal::Core> core_;
};

// Creates the forwarder on `nic` of `s` (which must outlive it). `last_source4/6` are the first
// destinations of replies (the VM's addresses); `gateway4/6` the sources of the unreachable
// messages built here.
base::Result<std::unique_ptr<IcmpFwd>> NewIcmpFwd(
    pkg::tcpip::stack::Stack* s, pkg::tcpip::NICID nic, const pkg::tcpip::Address& last_source4,
    const pkg::tcpip::Address& last_source6, const pkg::tcpip::Address& gateway4,
    const pkg::tcpip::Address& gateway6, Options opts = {});

}  // namespace vodu::vnet::icmpfwd

#endif  // TAMS_VODU_VNET_ICMPFWD_ICMPFWD_H_
