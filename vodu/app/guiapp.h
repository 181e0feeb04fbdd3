// File: vodu/app/guiapp.h
//
// Opening the desktop application in the background when the machine first runs, so that its
// menu-bar item appears without the user starting it.
//
//   base::Status st = OpenGuiApp([&] { return backends.ShowMenubarExtra(); },
//                                conf::FindAuxiliaryExe(ids::kAppExecutable));
//
// Contract: when `show` answers true, logs "opening GUI app" and starts `app_exe` with the one
// argument "--internal-cli-background", in a session of its own, standard streams on
// /dev/null; the call does not wait for it (a task reaps it when it ends). When `show` answers
// false nothing is opened. An application that is not installed (no executable at the path) is
// a log line, not an error: the service runs without it. Errors: "get user settings: ...",
// "find app: ..." (the path could not be computed), "open app: ..." (it could not be started).
//
// Thread safety: any thread.
#ifndef TAMS_VODU_APP_GUIAPP_H_
#define TAMS_VODU_APP_GUIAPP_H_

#include <functional>
#include <string>

#include "base/error.h"

namespace vodu::app {

base::Status OpenGuiApp(const std::function<base::Result<bool>()>& show,
                        const base::Result<std::string>& app_exe);

}  // namespace vodu::app

#endif  // TAMS_VODU_APP_GUIAPP_H_
