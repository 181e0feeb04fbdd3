// File: vodu/app/migrate.h
//
// Upgrading the service state file (vmstate.json) to the current format at start-up.
//
//   TAMS_RETURN_IF_ERROR(MigrateState());   // a failure is a fault of start-up
//
// `MigrateState` reads the state (a file written by a newer version is a refusal there: "last-
// used version N is newer than current version 2. ..."), runs the version 1 to 2 step when the
// file is at version 1, and writes version 2 and the architecture "amd64" back.
//
// Version 1 to 2: the guest's files used to appear in ~/Linux and now appear in the NFS mount
// point (~/Tamsider). When ~/Linux exists it is replaced by a symbolic link to the mount point:
// a mount still on it is unmounted first (forced), then the entry is removed and the link made.
// Only an empty folder, a symbolic link or a file is removed: a folder that still holds files,
// or one that this user may not remove, is kept (with a log line) and start-up goes on.
//
// Thread safety: called once, by start-up, before other tasks use the state.
#ifndef TAMS_VODU_APP_MIGRATE_H_
#define TAMS_VODU_APP_MIGRATE_H_

#include <string>

#include "base/error.h"

namespace vodu::app {

base::Status MigrateState();

// The version 1 to 2 step on `linux_dir` (~/Linux) with the NFS mount point `mountpoint`.
base::Status MigrateStateV1ToV2(const std::string& linux_dir, const std::string& mountpoint);

}  // namespace vodu::app

#endif  // TAMS_VODU_APP_MIGRATE_H_
