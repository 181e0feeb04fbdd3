// File: vodu/vzf/security.h
//
// The host's extra certificate authorities for the guest, as PEM texts, over the bridge.
//
//   auto pems = vodu::vzf::SwextSecurityGetExtraCaCerts();  // or "fetchCertificate(-25300)"
//
// Thread safety: any task may call it at any time.
#ifndef TAMS_VODU_VZF_SECURITY_H_
#define TAMS_VODU_VZF_SECURITY_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace vodu::vzf {

base::Result<std::vector<std::string>> SwextSecurityGetExtraCaCerts();

}  // namespace vodu::vzf

#endif  // TAMS_VODU_VZF_SECURITY_H_
