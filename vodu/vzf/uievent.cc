#include "vodu/vzf/uievent.h"

#include <nlohmann/json.hpp>

#include "base/jsonfield/jsonfield.h"
#include "base/log.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/cstr.h"

namespace vodu::vzf {

namespace {
// The longest JSON text parsed here: settings and records of a few kilobytes.
constexpr size_t kMaxBridgeText = 16 << 20;

uitypes::Snapshot& Snapshot() {
  static uitypes::Snapshot* s = new uitypes::Snapshot;  // never destroyed: tasks post at exit
  return *s;
}
}  // namespace

const uitypes::Snapshot& UiEventSnapshot() { return Snapshot(); }

void SwextIpcNotifyUIEvent(const uitypes::UIEvent& event) {
  std::string json;
  try {
    json = uitypes::Encode(event);
  } catch (const std::exception& e) {
    base::LogError("failed to marshal event", {{"error", e.what()}});
    return;
  }
  SwextIpcNotifyUIEventRaw(json);
}

void SwextIpcNotifyUIEventRaw(const std::string& json) {
  base::LogDebug("sending UI event");
  Snapshot().Merge(json);
  CStr text(json);
  swext_ipc_notify_uievent(text.get());
}

base::Result<SwextUserSettings> SwextDefaultsGetUserSettings() {
  TAMS_ASSIGN_OR_RETURN(std::string json, TakeEOrJson(swext_defaults_get_user_settings()));
  // The one member must be there, a boolean: the strict rules.
  SwextUserSettings s;
  if (!base::jsonfield::Parse(json, s, kMaxBridgeText, {.rules = base::jsonfield::kStrict})) {
    return base::Error(base::ErrorKind::kProtocol, "decode user settings: " + json);
  }
  return s;
}

}  // namespace vodu::vzf
