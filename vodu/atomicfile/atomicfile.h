// File: vodu/atomicfile/atomicfile.h
//
// Replacing a file's whole content so that a crash at any moment leaves either the old content
// or the new one, never a mix or a truncated file.
//
//   TAMS_RETURN_IF_ERROR(vodu::atomicfile::WriteFile(path, json_text, 0644));
//
// How: the data goes to a new temporary file in the same directory, which is flushed (fsync),
// given its mode and renamed over the target; the directory is flushed too. When the target is
// a symbolic link, its final target is replaced and the link stays (dotfile managers link
// configuration files).
//
// Errors: the failing step's errno with its context ("write /x/.y.tmp-ab12: No space left on
// device"); the temporary file is removed on failure and the target keeps its old content.
// Thread safety: concurrent writers of one path each leave a complete file; the last rename wins.
#ifndef TAMS_VODU_ATOMICFILE_ATOMICFILE_H_
#define TAMS_VODU_ATOMICFILE_ATOMICFILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vodu::atomicfile {

base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vodu::atomicfile

#endif  // TAMS_VODU_ATOMICFILE_ATOMICFILE_H_
