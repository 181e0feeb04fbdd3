// File: vodu/vzf/uievent.h
//
// UI events to the application and the application's user settings, over the bridge.
//
//   vodu::vzf::SwextIpcNotifyUIEvent(event);            // encodes and posts; never fails
//   vodu::vzf::SwextIpcNotifyUIEventRaw(json_from_guest);
//   auto s = vodu::vzf::SwextDefaultsGetUserSettings();  // ShowMenubarExtra
//   nlohmann::json lists = vodu::vzf::UiEventSnapshot().Lists();
//
// Every event posted is also merged into the process's snapshot (uitypes/snapshot.h), from
// which the control socket answers an application that cannot hear the events.
//
// Thread safety: any task may call these at any time.
#ifndef TAMS_VODU_VZF_UIEVENT_H_
#define TAMS_VODU_VZF_UIEVENT_H_

#include <string>

#include "base/error.h"
#include "vodu/uitypes/snapshot.h"
#include "vodu/uitypes/uitypes.h"
#include "vodu/vzf/bridge/records.h"

namespace vodu::vzf {

void SwextIpcNotifyUIEvent(const uitypes::UIEvent& event);
void SwextIpcNotifyUIEventRaw(const std::string& json);
// What the events posted so far say about each list; lives as long as the process.
const uitypes::Snapshot& UiEventSnapshot();

// The native half's record (vodu/vzf/bridge/records.h, shared with it).
using bridge::SwextUserSettings;
base::Result<SwextUserSettings> SwextDefaultsGetUserSettings();

}  // namespace vodu::vzf

#endif  // TAMS_VODU_VZF_UIEVENT_H_
