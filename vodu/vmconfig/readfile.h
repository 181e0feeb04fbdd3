// File: vodu/vmconfig/readfile.h
//
// Reading a small configuration file whole, with a bound on what is read.
//
//   TAMS_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadSmallFile(path, 1 << 20));
//   if (!text) ...;  // no such file
//
// The bound holds for the reading itself, not only for what is kept: at most `limit` + 1 bytes
// are read, whatever size the file claims, so a huge sparse file costs no more than a small one.
// Only regular files are read: a FIFO would wait for a writer (or never end) and a device such as
// /dev/zero never ends, so both are refused without waiting.
//
// Thread safety: ReadSmallFile may be called from any thread.
#ifndef TAMS_VODU_VMCONFIG_READFILE_H_
#define TAMS_VODU_VMCONFIG_READFILE_H_

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

namespace vodu::vmconfig {

// The contents of the file at `path`, or nullopt when it does not exist. Errors:
//   "open <path>: <errno text>", "read <path>: <errno text>" (with the errno),
//   "read <path>: not a regular file" and "read <path>: larger than <limit> bytes"
//   (kind kInvalidArgument).
base::Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t limit);

}  // namespace vodu::vmconfig

#endif  // TAMS_VODU_VMCONFIG_READFILE_H_
