// File: tests/fwdhandler/loopback_handler.h
//
// A handler for the TCP SYN forwarder that sends every connection the guest opens to the host's
// loopback instead of the address the guest asked for: for each request it dials 127.0.0.1 (::1
// for IPv6) on the requested port, or on the port the caller's map gives, with a host socket. A
// refused dial completes the request with a reset (the guest's connect fails with "Connection
// refused"); a connected one completes the guest's handshake and then copies bytes both ways
// between the stack's endpoint and the host socket until both directions have ended.
//
//   auto h = LoopbackHandler::Create({.port_map = [](uint16_t) { return uint16_t{5201}; }});
//   auto fwd = tcp::NewForwarder(s, 0, 65535, (*h)->Handler());
//   s->SetTransportProtocolHandler(6, fwd->HandlerFunc());
//   ...
//   s->SetTransportProtocolHandler(6, nullptr);
//   fwd.reset();
//   s->Close();
//   s->Wait();
//   h->reset();                                  // after the stack has been closed
//
// Behaviour of a connection:
// - Each direction ends on its own, and its end is carried across: the guest's FIN becomes a
//   shutdown(SHUT_WR) of the host socket once everything before it was sent; the host's end of
//   stream becomes a shutdown of the endpoint's sending side. When both directions have ended the
//   endpoint and the socket are closed normally.
// - A reset or an error on one side ends the connection at once and resets the other side (the
//   endpoint is aborted, the host socket closed with a zero linger).
// - A dial that does not finish within `dial_timeout` completes the request without a reset (the
//   guest retries its SYN and starts a new request).
// - Every request is completed exactly once, whatever happens: by the handler when it knows the
//   outcome, and without a reset when the handler stops first.
//
// Tasks: no task per connection. One loop task owns every connection: it waits on an epoll set
// for the host sockets and on an eventfd that the endpoints' waiter callbacks and the forwarder's
// tasks post to. `Handler()` returns at once; the dial and the handshake continue asynchronously
// (`CreateEndpointAsync`).
//
// Lifetimes: the endpoints keep a pointer to waiter queues the handler owns, so destroy the
// handler after the stack has been closed (Stack::Close, then Wait). Destroying it ends every
// connection still open (aborted) and completes every request in hand. The function returned by
// `Handler()` may outlive the handler object; requests it receives afterwards are completed
// without a reset.
//
// Thread safety: `Handler()`, `GetStats()` and the destructor may be called from any thread.
#ifndef TAMS_TESTS_FWDHANDLER_LOOPBACK_HANDLER_H_
#define TAMS_TESTS_FWDHANDLER_LOOPBACK_HANDLER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "pkg/tcpip/transport/tcp/forwarder.h"

namespace tests::fwdhandler {

struct LoopbackOptions {
  // The loopback port to dial for a request to `port`; the requested port itself when empty.
  std::function<uint16_t(uint16_t port)> port_map;
  // How long a dial may take before the request is given up (completed without a reset).
  std::chrono::milliseconds dial_timeout{10000};
  // Bytes buffered per connection from the host socket towards the guest.
  size_t buffer_size = 256 * 1024;
};

struct LoopbackStats {
  uint64_t requests = 0;     // requests received
  uint64_t refused = 0;      // dials refused or reset (completed with a reset)
  uint64_t dial_failed = 0;  // other dial failures and time-outs (completed without a reset)
  uint64_t handshake_failed = 0;
  uint64_t connections = 0;    // connections established (guest and host)
  uint64_t open = 0;           // connections open now
  uint64_t bytes_to_host = 0;  // guest -> host
  uint64_t bytes_to_guest = 0;
  uint64_t resets = 0;  // connections ended by a reset or error on either side
};

class LoopbackHandler {
 public:
  // Starts the loop task. Errors: no epoll or eventfd.
  static base::Result<std::unique_ptr<LoopbackHandler>> Create(LoopbackOptions opts = {});
  ~LoopbackHandler();
  LoopbackHandler(const LoopbackHandler&) = delete;
  LoopbackHandler& operator=(const LoopbackHandler&) = delete;

  // The forwarder's handler.
  pkg::tcpip::transport::tcp::Forwarder::Handler Handler();
  LoopbackStats GetStats() const;

  class Core;

 private:
  explicit LoopbackHandler(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tests::fwdhandler

#endif  // TAMS_TESTS_FWDHANDLER_LOOPBACK_HANDLER_H_
