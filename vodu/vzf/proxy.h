// File: vodu/vzf/proxy.h
//
// The host's proxy settings over the bridge, and the watch for their changes.
//
//   auto s = vodu::vzf::SwextProxyGetSettings(/*needAuth=*/true);
//   vodu::vzf::SwextProxyMonitorChangesOnRunLoop();   // tokens on bridge::SwextProxyChangesChan()
//
// Absent members decode as empty text, zero or an empty list. The password members are
// secrets: never log them.
#ifndef TAMS_VODU_VZF_PROXY_H_
#define TAMS_VODU_VZF_PROXY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "vodu/vzf/bridge/records.h"

namespace vodu::vzf {

// The native half's record (vodu/vzf/bridge/records.h, shared with it).
using bridge::SwextProxySettings;

base::Result<SwextProxySettings> SwextProxyGetSettings(bool need_auth);
base::Status SwextProxyMonitorChangesOnRunLoop();

}  // namespace vodu::vzf

#endif  // TAMS_VODU_VZF_PROXY_H_
