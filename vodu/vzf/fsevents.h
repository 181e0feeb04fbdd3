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
//   names a changed directory), which runs until the process ends; its errors are
//   "FSEventStreamCreate failed" and "FSEventStreamStart failed".
// - FsVmNotifier follows exactly the watched paths (file level). UpdatePaths replaces the
//   stream by one over the whole new list (an empty list watches nothing) and starts it;
//   errors are "createFail", "streamNil" (after Stop, or after a failed update) and
//   "startFail". After Close every operation fails with "FsVmNotifier closed" without reaching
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
