// File: platform/mountmark/mountmark.h
//
// Hiding a mount from browsing. Linux has no mount flag for it; file managers (GIO's volume
// monitor and those built on it) leave out of their lists of places a mount whose user-space
// options carry x-gvfs-hide. Those options live in libmount's own table (/run/mount/utab, or
// $LIBMOUNT_UTAB), which mount(8) keeps and which is writable by root only.
//
//   base::Status st = platform::mountmark::MarkHidden("Tamsider:/", "/home/me/Tamsider", "nfs4",
//                                                     true);
//   ...
//   (void)platform::mountmark::MarkHidden("", "/home/me/Tamsider", "", false);  // at unmount
//
// Errors: "mark <target> hidden: <reason>" or "unmark <target>: <reason>". Removing a mark that
// is not there is no error.
//
// Thread safety: libmount locks its table; calls may come from any thread.
#ifndef TAMS_PLATFORM_MOUNTMARK_MOUNTMARK_H_
#define TAMS_PLATFORM_MOUNTMARK_MOUNTMARK_H_

#include <string>

#include "base/error.h"

namespace platform::mountmark {

inline constexpr char kHiddenOption[] = "x-gvfs-hide";

// With `hide`, records the mount of `source` (type `type`) on `target` as hidden; without,
// removes any record of `target`.
base::Status MarkHidden(const std::string& source, const std::string& target,
                        const std::string& type, bool hide);

}  // namespace platform::mountmark

#endif  // TAMS_PLATFORM_MOUNTMARK_MOUNTMARK_H_
