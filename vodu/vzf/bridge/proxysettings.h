// File: vodu/vzf/bridge/proxysettings.h
//
// The proxy settings record the native half writes (swext_proxy_get_settings) and the service
// reads back, and its field table: one definition below both halves.
//
//   vodu::vzf::bridge::SwextProxySettings s{.HTTPEnable = true, .HTTPProxy = "p", .HTTPPort = 80};
//   base::jsonfield::EncodeText(s);
//   // {"exceptionsList":[],"httpEnable":true,"httpPort":80,"httpProxy":"p",
//   //  "httpsEnable":false,"socksEnable":false}
//
// Bytes: keys sorted; httpEnable, httpProxy, httpPort, httpUser, httpPassword, the same for
// https and socks, exceptionsList. Each protocol's Enable and the exception list ([] when
// empty) are always written, the other keys only when they are not empty.
//
// Thread safety: plain values; the table is built once and then read-only.
#ifndef TAMS_VODU_VZF_BRIDGE_PROXYSETTINGS_H_
#define TAMS_VODU_VZF_BRIDGE_PROXYSETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/jsonfield/jsonfield.h"

namespace vodu::vzf::bridge {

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

TAMS_JSON_RECORD(SwextProxySettings);

}  // namespace vodu::vzf::bridge

#endif  // TAMS_VODU_VZF_BRIDGE_PROXYSETTINGS_H_
