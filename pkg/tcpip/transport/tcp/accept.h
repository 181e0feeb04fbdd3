// File: pkg/tcpip/transport/tcp/accept.h
//
// Passive opens: the listen context that turns SYNs reaching a listener (or the SYN forwarder)
// into connected endpoints, with the SYN-cookie scheme a full listener answers with.
//
//   listenContext ctx(stack, proto, listener, rcvWnd, v6only, netProto);
//   ctx.handleListenSegment(listener, seg);          // on the listener's processor, locked
//
// Cookies (sent as the SYN-ACK's sequence number):
//   cookie = H(id, 0, 0) + seq + (ts << 24) + ((H(id, ts, 1) + class) mod 2^24)   (mod 2^32)
// with H(id, ts, i) the first 4 bytes (big-endian) of SHA-1 over [local port, remote port (2
// bytes each, big-endian), ts (4 bytes big-endian)], nonce i (64 secret bytes), the local and the
// remote address; ts the monotonic clock in seconds >> 6 (8 bits); class the MSS class (0..3 for
// 536, 1300, 1440, 1460). A cookie is valid for the period it was made in and the two before.
//
// Thread safety: the context's own state is immutable after construction; `handleListenSegment`
// runs with the listener locked.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_ACCEPT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_ACCEPT_H_

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/seqnum/seqnum.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/waiter/waiter.h"

namespace pkg::tcpip::transport::tcp {

class endpoint;
class handshake;
class protocol;
class segment;

inline constexpr std::array<uint16_t, 4> mssTable = {536, 1300, 1440, 1460};
// The class of an MSS: the highest index whose entry is not above it.
int mssClass(uint16_t mss);

// A passive open that holds no endpoint while it waits for the peer's ACK: what its SYN-ACK said,
// so that the SYN-ACK can be sent again and the endpoint made, established, when the ACK comes
// (the SYN forwarder's half-open requests). Unlike a cookie it keeps every option of the SYN
// (window scale, SACK, timestamps) at the cost of these few bytes.
struct halfOpen {
  seqnum::Value iss;
  seqnum::Value irs;
  header::TCPSynOptions peer;  // the SYN's options
  uint32_t rcvWnd = 0;         // the window the SYN-ACK advertised (unscaled)
  int8_t rcvWndScale = 0;      // the window scale it offered (when the peer offered one)
  NICID nic = 0;
  NetworkProtocolNumber proto = 0;
};

class listenContext {
 public:
  listenContext(stack::Stack* s, protocol* p, endpoint* listenEP, seqnum::Size rcvWnd, bool v6Only,
                NetworkProtocolNumber netProto);

  static uint32_t timeStamp(Clock* clock);
  uint32_t cookieHash(const stack::TransportEndpointID& id, uint32_t ts, int nonceIndex) const;
  seqnum::Value createCookie(const stack::TransportEndpointID& id, seqnum::Value seq,
                             uint32_t data) const;
  // (data, valid)
  std::pair<uint32_t, bool> isCookieValid(const stack::TransportEndpointID& id,
                                          seqnum::Value cookie, seqnum::Value seq) const;

  // A new endpoint for the SYN `s`, unlocked and known to no other task yet, or the route error.
  ErrorOr<std::shared_ptr<endpoint>> createConnectingEndpoint(segment* s,
                                                              const header::TCPSynOptions& opts,
                                                              waiter::Queue* wq);
  // Starts a passive handshake for `s`; the new endpoint, unlocked, or the error. With
  // `serveOnRelease` the calling task holds the new endpoint as a user while it sends the SYN-ACK
  // and serves the small segments that came meanwhile (mostly the peer's ACK, which a peer on
  // the same host sends before the send has returned) itself when it lets go, instead of waking
  // a processor for them; for callers that hold no lock of the stack.
  ErrorOr<std::shared_ptr<endpoint>> startHandshake(segment* s, const header::TCPSynOptions& opts,
                                                    waiter::Queue* wq, PacketOwner* owner,
                                                    bool serveOnRelease = false);
  // Starts the handshake and blocks until it completes or fails (the SYN forwarder's path).
  ErrorOr<std::shared_ptr<endpoint>> performHandshake(segment* s, const header::TCPSynOptions& opts,
                                                      waiter::Queue* wq, PacketOwner* owner);
  // After a started handshake's endpoint was notified: the established endpoint (unlocked, with
  // what arrived meanwhile handed back), or the endpoint closed and its error. Shared by the
  // blocking and the asynchronous forwarder paths.
  // With `serveOnRelease` as for startHandshake (the guest's FIN right after its ACK, say).
  ErrorOr<std::shared_ptr<endpoint>> finishHandshake(std::shared_ptr<endpoint> n,
                                                     bool serveOnRelease = false);
  Error handleListenSegment(endpoint* e, segment* s);

  // The record of a half-open request for the SYN `s` (its sequence number, options and NIC)
  // with a fresh initial sequence number.
  halfOpen makeHalfOpen(segment* s, const header::TCPSynOptions& opts) const;
  // Sends (again) the SYN-ACK of a half-open request; the route error when there is none.
  Error sendHalfOpenSynAck(const stack::TransportEndpointID& id, const halfOpen& h) const;
  // The endpoint of a half-open request whose peer acknowledged the SYN-ACK with `ack` (its
  // acknowledgement number iss + 1, checked by the caller): made, registered and established
  // from the record, with the ACK's data or FIN queued to it; unlocked. ErrInvalidEndpointState
  // when the ACK lacks the timestamp both sides agreed on (the peer sends another).
  ErrorOr<std::shared_ptr<endpoint>> establishHalfOpen(segment* ack, const halfOpen& h,
                                                       waiter::Queue* wq);

  seqnum::Size rcvWnd() const { return rcvWnd_; }

 private:
  Error handleCookieAck(endpoint* e, segment* s);
  Error sendCookieSynAck(endpoint* e, segment* s, const header::TCPSynOptions& opts);
  void copyInheritable(endpoint* from, endpoint* to);

  stack::Stack* const stack_;
  protocol* const protocol_;
  const seqnum::Size rcvWnd_;
  std::array<std::array<uint8_t, 64>, 2> nonce_{};
  endpoint* const listenEP_;  // null for the SYN forwarder
  const bool v6Only_;
  const NetworkProtocolNumber netProto_;
};

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_ACCEPT_H_
