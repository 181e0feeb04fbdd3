// File: vodu/vm/disks.h
//
// The machine's disk images and kernel command line:
//
//   KernelCmdline(opts)               the guest kernel's command-line words, in their fixed order
//   PrepareDisks(assets, data_dir)    data.img from its asset on first run, swap.img every start
//   EnsureDataLock(data_img)          waits (10 s) until no other process holds a lock on it
//   FlushDisk(data_img)               flushes the data image to stable storage
//
// Assets: "<name>" in the assets directory, or "<name>.b64" holding the same bytes as Base64
// text. Each ".tar" asset holds its image as a sparse file; bsdtar extracts it so that only the
// used blocks are written. An image is extracted into a temporary directory beside its final
// place and renamed into place only once complete and flushed, so an interrupted first run
// never leaves a partial data.img that later starts would trust.
//
// Thread safety: functions keep no state; run them from one task at a time per directory.
#ifndef TAMS_VODU_VM_DISKS_H_
#define TAMS_VODU_VM_DISKS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vodu::vm {

struct CmdlineOptions {
  uint64_t data_size_mib = 0;  // at most 8,388,608
  int host_major_version = 13;
  bool rootfs = true;  // a root image is attached
  int console = 2;     // 0 none, 1 the service's terminal, 2 the log pipe
  bool stdout_is_terminal = false;
};
std::vector<std::string> KernelCmdline(const CmdlineOptions& o);

// Size in MiB of the file system holding `dir` (blocks times block size), capped at 8 TiB.
base::Result<uint64_t> DiskSizeMiB(const std::string& dir);

// Returns the asset's bytes source: the plain file's path, or the decoded ".b64" text written to
// `scratch` (a path to create). Errors: neither exists, or the text is not Base64.
base::Result<std::string> AssetFile(const std::string& assets_dir, const std::string& name,
                                    const std::string& scratch);

// Extracts the tar asset `tar_path` into `dir` through a temporary directory in `dir`; each
// extracted file is flushed and renamed into `dir`.
base::Status ExtractSparse(const std::string& tar_path, const std::string& dir);

// data.img only when missing, swap.img always.
base::Status PrepareDisks(const std::string& assets_dir, const std::string& data_dir);

inline constexpr auto kDataLockWait = std::chrono::seconds(10);
base::Status EnsureDataLock(const std::string& data_img,
                            std::chrono::milliseconds limit = kDataLockWait);

base::Status FlushDisk(const std::string& data_img);

}  // namespace vodu::vm

#endif  // TAMS_VODU_VM_DISKS_H_
