// File: vodu/vnet/stackconn/udp.h
//
// UDP over the user-mode stack as a blocking datagram connection with deadlines: `UDPConn`, made
// by `DialUDP` or, around an endpoint the caller made, by `NewUDPConn`.
//
//   TAMS_ASSIGN_OR_RETURN(auto c, DialUDP(stack, std::nullopt, {{0, guest, 53}}, ipv4::ProtocolNumber));
//   c->SetReadDeadline(Deadline::After(std::chrono::seconds(2)));
//   WriteResult w = c->Write(query);
//   TAMS_ASSIGN_OR_RETURN(Datagram d, c->ReadFrom(buf));   // d.n bytes from d.from
//   uint8_t hops = c->LastTTL();
//
// Contract:
// - One read takes one datagram; one longer than the buffer is cut to it. Errors are operation
//   errors (errors.h) with network "udp", the local address as source and, for writes to a
//   given destination, that destination: "write udp 198.19.248.1:5000->198.19.248.2:53: i/o
//   timeout". Once the endpoint is closed for receiving a read gives kErrEndOfStream unwrapped.
// - `LastTTL` is the IPv4 TTL or IPv6 hop limit of the last datagram read that carried one (the
//   endpoint reports them when its ReceiveTTL / ReceiveHopLimit option is on); 0 until then.
// - `Close` may be called from any thread, also while reads and writes wait: they end promptly
//   with kErrConnClosed (kClosed). The destructor calls it.
// - Waiter queues: `DialUDP`'s endpoint owns its queue. `NewUDPConn` takes the endpoint's queue,
//   which must live as long as the endpoint (which may outlive the connection by a delivery
//   still running): an endpoint made without a queue gives its own (udp::endpoint::waiterQueue).
//
// - For an event loop: `Endpoint()` and `Queue()` let it register its own entries, and
//   `TryReadFrom`/`TryWriteTo` never wait (kErrWouldBlock, unwrapped, when nothing can move
//   now); `LastTTL` follows `TryReadFrom` as it follows `ReadFrom`.
//
// Thread safety: any thread; reads are not serialised (each takes one whole datagram).
#ifndef TAMS_VODU_VNET_STACKCONN_UDP_H_
#define TAMS_VODU_VNET_STACKCONN_UDP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/http/stream.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/waiter/waiter.h"
#include "vodu/vnet/stackconn/cancel.h"
#include "vodu/vnet/stackconn/deadline.h"
#include "vodu/vnet/stackconn/errors.h"
#include "vodu/vnet/stackconn/wait_internal.h"

namespace vodu::vnet::stackconn {

// One datagram read: its size and its sender.
struct Datagram {
  size_t n = 0;
  UDPAddr from;
};

class UDPConn final : private internal::opErrorer {
 public:
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  base::Result<Datagram> ReadFrom(std::span<uint8_t> buf);
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Sends one datagram to `to`, or to the connected peer without one.
  WriteResult WriteTo(std::span<const uint8_t> data, const std::optional<UDPAddr>& to);
  WriteResult Write(std::span<const uint8_t> data) { return WriteTo(data, std::nullopt); }
  // One attempt each, never waiting; otherwise as ReadFrom and WriteTo.
  base::Result<Datagram> TryReadFrom(std::span<uint8_t> buf);
  WriteResult TryWriteTo(std::span<const uint8_t> data, const std::optional<UDPAddr>& to);
  void Close();
  std::optional<UDPAddr> LocalAddr() const;
  std::optional<UDPAddr> RemoteAddr() const;
  void SetDeadline(base::http::Deadline d) { deadlines_.SetDeadline(d); }
  void SetReadDeadline(base::http::Deadline d) { deadlines_.SetReadDeadline(d); }
  void SetWriteDeadline(base::http::Deadline d) { deadlines_.SetWriteDeadline(d); }
  uint8_t LastTTL() const { return lastTTL_.load(); }
  pkg::tcpip::Endpoint* Endpoint() const { return ep_.get(); }
  pkg::waiter::Queue* Queue() const { return wq_; }

 private:
  friend std::unique_ptr<UDPConn> NewUDPConn(pkg::tcpip::stack::Stack* s, pkg::waiter::Queue* wq,
                                             std::shared_ptr<pkg::tcpip::Endpoint> ep);
  UDPConn(pkg::tcpip::stack::Stack* s, pkg::waiter::Queue* wq,
          std::shared_ptr<pkg::tcpip::Endpoint> ep);
  base::Error newOpError(std::string_view op, const base::Error& inner) const override;
  base::Error newRemoteOpError(std::string_view op, const std::optional<UDPAddr>& to,
                               const base::Error& inner) const;
  base::Result<Datagram> readFrom(std::span<uint8_t> buf, bool block);

  deadlineTimer deadlines_;
  pkg::tcpip::stack::Stack* const stack_;
  const std::shared_ptr<pkg::tcpip::Endpoint> ep_;
  pkg::waiter::Queue* const wq_;
  CancelSignal closed_;  // fired by Close
  std::atomic<uint8_t> lastTTL_{0};
};

std::unique_ptr<UDPConn> NewUDPConn(pkg::tcpip::stack::Stack* s, pkg::waiter::Queue* wq,
                                    std::shared_ptr<pkg::tcpip::Endpoint> ep);

// A UDP endpoint, bound to `local` and connected to `remote` when they are given. Errors: the
// stack's text when no endpoint can be made; "bind udp <local>: ...", "connect udp <remote>: ...".
base::Result<std::unique_ptr<UDPConn>> DialUDP(pkg::tcpip::stack::Stack* s,
                                               const std::optional<pkg::tcpip::FullAddress>& local,
                                               const std::optional<pkg::tcpip::FullAddress>& remote,
                                               pkg::tcpip::NetworkProtocolNumber network);

}  // namespace vodu::vnet::stackconn

#endif  // TAMS_VODU_VNET_STACKCONN_UDP_H_
