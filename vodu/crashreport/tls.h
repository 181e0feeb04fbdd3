// File: vodu/crashreport/tls.h
//
// A dialer for base/http's client that opens TLS connections (OpenSSL) to one host: the name is
// resolved, the certificate is checked against the trust anchors and the host name, and the
// client then speaks HTTP/1.1 inside the TLS stream.
//
//   base::http::Client c({.dial = vodu::crashreport::TlsDialer("reports.example", 443, "")});
//
// Errors: "resolve <host>: ...", the TCP dial's error, "tls handshake with <host>: <reason>"
// (a certificate that does not verify is such a failure). The deadline bounds the whole attempt.
// Thread safety: a dialer may be called from several threads; a stream belongs to one reader and
// one writer at a time (Close may come from any thread).
#ifndef TAMS_VODU_CRASHREPORT_TLS_H_
#define TAMS_VODU_CRASHREPORT_TLS_H_

#include <cstdint>
#include <string>

#include "base/http/client.h"

namespace vodu::crashreport {

// `ca_file` empty: the system's trust store.
base::http::Dialer TlsDialer(std::string host, uint16_t port, std::string ca_file);

// A plain TCP dialer that resolves `host` first.
base::http::Dialer TcpNameDialer(std::string host, uint16_t port);

}  // namespace vodu::crashreport

#endif  // TAMS_VODU_CRASHREPORT_TLS_H_
