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
  if (!parsed || !parsed->is_object()) {
    return base::Error(base::ErrorKind::kProtocol, "decode proxy settings: invalid JSON");
  }
  // The native half writes what it has: keys exactly, absent ones empty, never a null.
  SwextProxySettings s;
  if (base::Status st = base::jsonfield::Unmarshal(*parsed, s,
                                                   {.rules = {.fold_case = false,
                                                              .require_fields = false,
                                                              .null_fields = false,
                                                              .null_elements = false}});
      !st) {
    return st.error().Wrap("decode proxy settings");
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
