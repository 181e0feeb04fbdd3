#include "vodu/vzf/proxy.h"

#include <nlohmann/json.hpp>

#include "base/jsonfield/jsonfield.h"
#include "vodu/crashreport/crashreport.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/cstr.h"

namespace vodu::vzf {

namespace {
// The longest JSON text parsed here: settings and records of a few kilobytes.
constexpr size_t kMaxBridgeText = 16 << 20;
}  // namespace

base::Result<SwextProxySettings> SwextProxyGetSettings(bool need_auth) {
  std::string text = TakeText(swext_proxy_get_settings(need_auth));
  base::Result<nlohmann::json> parsed = base::jsonfield::ParseText(text, kMaxBridgeText);
  nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
  if (!j.is_object()) {
    return base::Error(base::ErrorKind::kProtocol, "decode proxy settings: invalid JSON");
  }
  SwextProxySettings s;
  try {
    auto str = [&](const char* k) { return j.contains(k) ? j[k].get<std::string>() : ""; };
    auto num = [&](const char* k) { return j.contains(k) ? j[k].get<int64_t>() : int64_t{0}; };
    auto flag = [&](const char* k) { return j.contains(k) && j[k].get<bool>(); };
    s.HTTPEnable = flag("httpEnable");
    s.HTTPProxy = str("httpProxy");
    s.HTTPPort = num("httpPort");
    s.HTTPUser = str("httpUser");
    s.HTTPPassword = str("httpPassword");
    s.HTTPSEnable = flag("httpsEnable");
    s.HTTPSProxy = str("httpsProxy");
    s.HTTPSPort = num("httpsPort");
    s.HTTPSUser = str("httpsUser");
    s.HTTPSPassword = str("httpsPassword");
    s.SOCKSEnable = flag("socksEnable");
    s.SOCKSProxy = str("socksProxy");
    s.SOCKSPort = num("socksPort");
    s.SOCKSUser = str("socksUser");
    s.SOCKSPassword = str("socksPassword");
    if (j.contains("exceptionsList")) {
      s.ExceptionsList = j["exceptionsList"].get<std::vector<std::string>>();
    }
  } catch (const std::exception& e) {
    return base::Error(base::ErrorKind::kProtocol,
                       std::string("decode proxy settings: ") + e.what());
  }
  // Crash reports blank the proxy passwords out wherever they might appear.
  for (const std::string* p : {&s.HTTPPassword, &s.HTTPSPassword, &s.SOCKSPassword}) {
    if (!p->empty()) crashreport::AddSecret(*p);
  }
  return s;
}

base::Status SwextProxyMonitorChangesOnRunLoop() {
  return ErrFromC(swext_proxy_monitor_changes().err);
}

}  // namespace vodu::vzf
