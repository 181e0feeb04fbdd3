// File: vodu/vnet/proxy/tlsbridge.h
//
// The TLS connection to an "https" proxy, presented as a plain local stream socket, so that
// everything above it (the CONNECT exchange, the event-loop pumps, the reverse proxy's HTTP
// client) works on a descriptor as it does for a plain proxy. `StartTlsBridge` runs the TLS
// client handshake over a connected TCP socket (the system's trust store, TLS 1.2 or newer, SNI
// for names, the certificate checked against the name or IP address) and then starts one task
// that owns the TLS session and relays it to one end of a unix socket pair; the other end is
// returned. This is the full-duplex TLS connection of the proxy path; a half-close of the
// returned socket, in either direction, does nothing on the TLS session (below).
//
//   TAMS_ASSIGN_OR_RETURN(base::UniqueFd plain, StartTlsBridge(std::move(tcp), "proxy.test", ctx));
//   write(plain.get(), "CONNECT ...");   // encrypted towards the proxy
//
// Contract:
// - The handshake is bounded by the context's deadline and ends at once when the context is
//   cancelled. Errors: "tls handshake with NAME: REASON" (a certificate that does not verify
//   gives the verifier's reason), kind kUnavailable; the TCP socket is closed.
// - The relay ends when the proxy ends the session (its close-notify, or the end of its TCP
//   stream, passed on as the end of the returned socket's data), or at the first error of
//   either side (both sockets are then closed). The end of the returned socket's writing is not
//   passed on: proxies end the whole tunnel at a close-notify, and the answer of a server that
//   replies after its client's half-close would be lost (squid behind stunnel does this).
// - At most kMaxTlsBridges relays run at once; beyond that `StartTlsBridge` fails with
//   kUnavailable, and the caller's dial fails.
//
// Thread safety: `StartTlsBridge` may be called from any thread.
#ifndef TAMS_VODU_VNET_PROXY_TLSBRIDGE_H_
#define TAMS_VODU_VNET_PROXY_TLSBRIDGE_H_

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "vodu/vnet/proxy/context.h"

namespace vodu::vnet::proxy {

inline constexpr size_t kMaxTlsBridges = 1024;

base::Result<base::UniqueFd> StartTlsBridge(base::UniqueFd tcp, const std::string& server_name,
                                            proxy::Context* ctx);

// Relays running now.
size_t TlsBridgeCount();

}  // namespace vodu::vnet::proxy

#endif  // TAMS_VODU_VNET_PROXY_TLSBRIDGE_H_
