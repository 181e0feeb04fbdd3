// File: vodu/vzf/native/uievent.h
//
// The native side of UI events and the application's user settings (the swext_ipc_* and
// swext_defaults_* entries of bridge.h), and the names the application listens for.
//
// A UI event goes out as a D-Bus signal on the user's session bus:
//   path ids::kUiEventPath, interface ids::kUiEventInterface, member ids::kUiEventMember,
//   arguments (s name, s event): name is "<uid>." + ids::kUiEventNameSuffix, event the
//   document's JSON text, unchanged.
// The session bus belongs to one user, and the application checks that the sender runs as its
// own user, so neither another user's processes see the events nor can they forge them.
// Posting never fails: an event that nobody receives (no session bus) is lost.
//
// The user settings come from the application's own settings file,
// $XDG_CONFIG_HOME/<ids::kAppBundleId>/settings.json (key "global_showMenubarExtra", default
// true), and the application counts as running when a process whose executable is named
// ids::kAppExecutable runs as this user.
//
// Thread safety: every entry may be called from any thread at any time.
#ifndef TAMS_VODU_VZF_NATIVE_UIEVENT_H_
#define TAMS_VODU_VZF_NATIVE_UIEVENT_H_

#include <string>

namespace vodu::vzf::native {

// "<uid>.<prefix>.vodu.private.UIEvent" for this process's user.
std::string UiEventName();

// Whether a process whose executable is named ids::kAppExecutable runs as this user.
bool AppRunning();

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_UIEVENT_H_
