// File: vodu/vmbackend/datawatch.h
//
// The data-image watcher: the service stops when its data disk image is deleted.
//
//   base::Status st = vodu::vmbackend::WatchCriticalFiles(data_dir, *stop, nullptr);
//
// Contract: watches "data.img" in `data_dir` for deletion only (inotify on the directory). The first
// removal logs "Data image deleted, stopping VM", runs `uninstall_cleanup` when given (a failure
// is logged as "uninstall cleanup failed"), sends a forced stop with reason "data image deleted"
// to `stop` (waiting while the queue is full) and returns success. A failure to watch, or an
// error of the watcher, is returned. Events other than a removal are logged at debug level and
// ignored. A removal counts when the file is unlinked (also while the machine holds it open) or
// its directory is deleted; a rename is no removal, and the watch goes on (a data.img deleted
// later at that path counts).
//
// Thread safety: runs in its own task; blocks until one of the above.
#ifndef TAMS_VODU_VMBACKEND_DATAWATCH_H_
#define TAMS_VODU_VMBACKEND_DATAWATCH_H_

#include <functional>
#include <string>

#include "base/error.h"
#include "base/queue.h"
#include "vodu/types/types.h"

namespace vodu::vmbackend {

base::Status WatchCriticalFiles(const std::string& data_dir, base::Queue<types::StopRequest>& stop,
                                const std::function<base::Status()>& uninstall_cleanup);

}  // namespace vodu::vmbackend

#endif  // TAMS_VODU_VMBACKEND_DATAWATCH_H_
