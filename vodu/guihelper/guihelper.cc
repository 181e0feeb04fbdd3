/*
 * Turns one notification into one run of a helper executable, and the way that run ends into a
 * Status. The lookup by name comes first; its result is the path that gets run.
 */
#include "vodu/guihelper/guihelper.h"

#include "vodu/conf/conf.h"
#include "vodu/util/run.h"

namespace vodu::guihelper {

base::Status NotifyWith(const std::string& helper, const std::string& title,
                        const std::string& message, const std::string& subtitle, bool silent,
                        const std::string& url) {
  util::ChildResult r = util::RunCollect(
      {helper, "notify", title, message, subtitle, silent ? "--no-sound" : "--sound", url});
  if (!r.status) {
    // The kind of the original failure is kept, so callers can still tell causes apart after the
    // text is wrapped.
    return base::Error(r.status.error().kind(),
                       "run guihelper: " + r.status.error().message() + "; output: " + r.output);
  }
  return base::Ok();
}

base::Status Notify(const std::string& title, const std::string& message,
                    const std::string& subtitle, bool silent, const std::string& url) {
  auto helper = conf::FindAuxiliaryExe(kHelperName);
  if (!helper) return helper.error();
  return NotifyWith(*helper, title, message, subtitle, silent, url);
}

}  // namespace vodu::guihelper
