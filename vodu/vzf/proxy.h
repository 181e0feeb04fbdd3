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
#include "base/jsonfield/jsonfield.h"

namespace vodu::vzf {

struct SwextProxySettings {
  bool HTTPEnable = false;
  std::string HTTPProxy;
  int64_t HTTPPort = 0;
  std::string HTTPUser;
  std::string HTTPPassword;
  bool HTTPSEnable = false;
  std::string HTTPSProxy;
  int64_t HTTPSPort = 0;
  std::string HTTPSUser;
  std::string HTTPSPassword;
  bool SOCKSEnable = false;
  std::string SOCKSProxy;
  int64_t SOCKSPort = 0;
  std::string SOCKSUser;
  std::string SOCKSPassword;
  std::vector<std::string> ExceptionsList;
};

// The native half's keys: httpEnable, httpProxy, httpPort, httpUser, httpPassword, the same for
// https and socks, exceptionsList.
TAMS_JSON_RECORD(SwextProxySettings);
base::Result<SwextProxySettings> SwextProxyGetSettings(bool need_auth);
base::Status SwextProxyMonitorChangesOnRunLoop();

}  // namespace vodu::vzf

#endif  // TAMS_VODU_VZF_PROXY_H_
