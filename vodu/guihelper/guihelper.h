// File: vodu/guihelper/guihelper.h
//
// `Notify`: shows one user notification through the notification helper executable
// "Tamsider Helper (UI)", which lies beside the service's executable.
//
//   base::Status st = vodu::guihelper::Notify("Out of memory", "A process was stopped", "",
//                                             /*silent=*/false, "tamsider://logs");
//
// Contract: the helper is run as `notify <title> <message> <subtitle> --sound|--no-sound <url>`
// (all five values always passed, empty ones as empty arguments) and waited for. A failure to
// find the helper is returned unchanged; a failure to start it or a non-zero exit is
// "run guihelper: <cause>; output: <its combined output>". The helper's output is dropped on
// success.
//
// Thread safety: any thread; blocks its caller until the helper exits (run it on its own task).
#ifndef TAMS_VODU_GUIHELPER_GUIHELPER_H_
#define TAMS_VODU_GUIHELPER_GUIHELPER_H_

#include <string>

#include "base/error.h"

namespace vodu::guihelper {

inline constexpr char kHelperName[] = "Tamsider Helper (UI)";

base::Status Notify(const std::string& title, const std::string& message,
                    const std::string& subtitle, bool silent, const std::string& url);

// Notify with a given helper executable.
base::Status NotifyWith(const std::string& helper, const std::string& title,
                        const std::string& message, const std::string& subtitle, bool silent,
                        const std::string& url);

}  // namespace vodu::guihelper

#endif  // TAMS_VODU_GUIHELPER_GUIHELPER_H_
