// File: vodu/vzf/fsevents.h
//
// The host's file-system event streams over the bridge. Every batch of either stream arrives,
// encoded as one file-change message, on bridge::SwextFseventsKrpcEventsChan().
//
//   TAMS_ASSIGN_OR_RETURN(std::unique_ptr<FsVmNotifier> n, FsVmNotifier::New());
//   (void)n->Start();
//   TAMS_RETURN_IF_ERROR(SwextFseventsMonitorDirs());        // the whole-disk stream
//   TAMS_RETURN_IF_ERROR(n->UpdatePaths({"/home/a/project"})); // the watched paths
//   n->Close();
//
// Contract:
// - SwextFseventsMonitorDirs starts one more whole-disk stream (directory level: each entry
//   names a changed directory), which runs until the process ends. It needs the privilege of
//   fanotify's filesystem marks; without it there is no such stream (logged once per call) and
//   the call succeeds. Its error is "FSEventStreamStart failed".
// - FsVmNotifier follows exactly the watched paths (file level), within a budget of inotify
//   watches (an eighth of the user's limit). UpdatePaths makes the stream follow the whole new
//   list (an empty list watches nothing), in place: the watches of paths that stay are kept;
//   it starts the stream. Errors are "createFail", "streamNil" (after Stop) and "startFail". After Close every operation fails with "FsVmNotifier closed" without reaching
//   the native side; Close itself always succeeds. The destructor closes.
//
// Thread safety: FsVmNotifier's operations exclude each other (one lock).
#ifndef TAMS_VODU_VZF_FSEVENTS_H_
#define TAMS_VODU_VZF_FSEVENTS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vodu::vzf {

base::Status SwextFseventsMonitorDirs();

class FsVmNotifier {
 public:
  // "failed to create FsVmNotifier" when the native side cannot make its stream.
  static base::Result<std::unique_ptr<FsVmNotifier>> New();
  ~FsVmNotifier();
  FsVmNotifier(const FsVmNotifier&) = delete;
  FsVmNotifier& operator=(const FsVmNotifier&) = delete;

  base::Status Start() TAMS_LOCKS_EXCLUDED(mu_);
  base::Status Stop() TAMS_LOCKS_EXCLUDED(mu_);
  base::Status UpdatePaths(const std::vector<std::string>& paths) TAMS_LOCKS_EXCLUDED(mu_);
  base::Status Close() TAMS_LOCKS_EXCLUDED(mu_);

 private:
  explicit FsVmNotifier(void* ptr) : ptr_(ptr) {}

  base::Mutex mu_;
  void* ptr_ TAMS_GUARDED_BY(mu_);
};

}  // namespace vodu::vzf

#endif  // TAMS_VODU_VZF_FSEVENTS_H_
