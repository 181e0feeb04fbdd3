#include "vodu/vmbackend/datawatch.h"

#include <memory>
#include <optional>

#include "base/log.h"
#include "vodu/kqwatch/kqwatch.h"

namespace vodu::vmbackend {

base::Status WatchCriticalFiles(const std::string& data_dir, base::Queue<types::StopRequest>& stop,
                                const std::function<base::Status()>& uninstall_cleanup) {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<kqwatch::Watcher> w, kqwatch::NewWatcher());
  TAMS_RETURN_IF_ERROR(w->AddWithEvents(data_dir + "/data.img", kqwatch::kNoteDelete));
  for (;;) {
    std::optional<kqwatch::Event> event;
    std::optional<base::Error> error;
    bool closed = false;
    base::Select()
        .Receive(w->Events(),
                 [&](std::optional<kqwatch::Event> e) {
                   closed = !e;
                   event = std::move(e);
                 })
        .Receive(w->Errors(),
                 [&](std::optional<base::Error> e) {
                   closed = !e;
                   error = std::move(e);
                 })
        .Wait();
    if (error) return *error;
    if (closed) return base::Error(base::ErrorKind::kClosed, "data image watcher ended");
    base::LogDebug("Critical file event: " + event->String());
    if (!event->Has(kqwatch::Remove)) continue;
    base::LogInfo("Data image deleted, stopping VM");
    if (uninstall_cleanup) {
      if (base::Status st = uninstall_cleanup(); !st) {
        base::LogError("uninstall cleanup failed", {{"error", st.error()}});
      }
    }
    (void)stop.Send({types::StopType::kForce, types::StopReason::kDataImageDeleted});
    return base::Ok();
  }
}

}  // namespace vodu::vmbackend
