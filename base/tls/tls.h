// File: base/tls/tls.h
//
// TLS client sessions (OpenSSL) over any `base::http::Stream`: a kernel TCP socket, or a
// connection of the user-mode network stack. A `ClientContext` holds what every session of one
// peer shares (trust anchors, an optional client certificate, the name to check); `Handshake`
// turns a connected stream into a TLS stream.
//
//   TAMS_ASSIGN_OR_RETURN(auto ctx, base::tls::ClientContext::Create({
//       .ca_pem = cluster_ca, .cert_pem = cert, .key_pem = key, .server_name = "127.0.0.1"}));
//   TAMS_ASSIGN_OR_RETURN(auto tcp, base::http::DialTcp("127.0.0.1:6443", deadline));
//   TAMS_ASSIGN_OR_RETURN(auto tls, ctx->Handshake(std::move(tcp), deadline));
//
// Contract:
// - Verification: the peer's chain must lead to one of the anchors (`ca_pem`, else `ca_file`,
//   else the system's trust store) and the certificate must name `server_name`, as a DNS name
//   or, when it is an IPv4 or IPv6 literal, as an IP address. A DNS name is also sent as SNI.
//   `insecure_skip_verify` turns both checks off (for configurations that ask for it).
// - TLS 1.2 or newer.
// - Errors: `Create` fails with kInvalidArgument naming the PEM that does not load ("tls: load
//   client certificate: ..."); `Handshake` with kUnavailable "tls handshake with NAME: REASON",
//   where a certificate that does not verify gives the verifier's reason. Read and write errors
//   of the session read "tls read: ..." / "tls write: ..."; the peer's close_notify is the end
//   of the data (0).
// - The deadline given to `Handshake` bounds the handshake; later calls use the deadlines set on
//   the returned stream, which pass through to the inner stream.
// - Never logs, and never puts key material into error texts.
//
// Thread safety: a ClientContext is immutable and may be shared by threads. A TLS stream has
// one reader and one writer at a time, like every Stream; `Close` may come from any thread and
// wakes blocked calls by closing the inner stream.
#ifndef TAMS_BASE_TLS_TLS_H_
#define TAMS_BASE_TLS_TLS_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/stream.h"

namespace base::tls {

struct ClientConfig {
  std::string ca_pem;    // trust anchors; empty: `ca_file`
  std::string ca_file;   // a PEM file of anchors; empty: the system's trust store
  std::string cert_pem;  // client certificate chain (PEM), with `key_pem`; empty: none
  std::string key_pem;
  std::string server_name;  // the name the certificate must carry (and SNI for DNS names)
  bool insecure_skip_verify = false;
};

class ClientContext {
 public:
  static Result<std::shared_ptr<const ClientContext>> Create(const ClientConfig& config);
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // Runs the client handshake over `inner`; on success the returned stream owns it.
  Result<std::unique_ptr<http::Stream>> Handshake(std::unique_ptr<http::Stream> inner,
                                                  http::Deadline deadline) const;

 private:
  struct Impl;
  explicit ClientContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::tls

#endif  // TAMS_BASE_TLS_TLS_H_
