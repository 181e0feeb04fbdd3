// File: vodu/vzf/native/certs.h
//
// Extra certificate authorities for the guest: the certificates of this host that are trusted
// TLS anchors by themselves, as PEM texts (the swext_security_get_extra_ca_certs entry).
//
// Where certificates come from (the host's "keychains"): the PEM or DER files in
// /usr/local/share/ca-certificates (the administrator's local CAs) and in
// $XDG_DATA_HOME/tamsider/certificates. A certificate is kept when OpenSSL verifies it for TLS
// server use, with no other certificate offered and no network access, against the system's
// trust store plus the user's anchors in $XDG_DATA_HOME/tamsider/trusted-anchors, and the chain
// is that certificate alone. A certificate whose subject common name is "Avast trusted CA" is
// never returned.
//
//   CaSources src = DefaultCaSources();
//   auto pems = CollectExtraCaCerts(src);   // error "fetchCertificate(-25300)" when none found
//
// Thread safety: keeps no state; may run on several threads at once.
#ifndef TAMS_VODU_VZF_NATIVE_CERTS_H_
#define TAMS_VODU_VZF_NATIVE_CERTS_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace vodu::vzf::native {

struct CaSources {
  std::vector<std::string> candidate_dirs;
  std::vector<std::string> anchor_dirs;  // trusted anchors (PEM or DER files)
  bool system_store = true;              // OpenSSL's default trust store too
};
CaSources DefaultCaSources();

// The status the platform reports when nothing matches the query.
inline constexpr int kErrSecItemNotFound = -25300;

base::Result<std::vector<std::string>> CollectExtraCaCerts(const CaSources& src);

// The text the swext_security_get_extra_ca_certs entry returns for `r`: the PEM texts as a JSON
// array of strings ([] when none was kept), or "E" and the error's message.
std::string ExtraCaCertsReply(const base::Result<std::vector<std::string>>& r);

// PEM with 64-column base64 lines separated by CR LF.
std::string CertificatePem(const std::string& der);

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_CERTS_H_
