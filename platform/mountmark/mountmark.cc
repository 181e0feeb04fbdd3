#include "platform/mountmark/mountmark.h"

#include <libmount/libmount.h>

#include <cerrno>

namespace platform::mountmark {

base::Status MarkHidden(const std::string& source, const std::string& target,
                        const std::string& type, bool hide) {
  libmnt_update* upd = mnt_new_update();
  if (upd == nullptr) return base::Error(base::ErrorKind::kInternal, "out of memory");
  libmnt_fs* fs = nullptr;
  int rc = 0;
  if (hide) {
    fs = mnt_new_fs();
    if (fs == nullptr || mnt_fs_set_source(fs, source.c_str()) != 0 ||
        mnt_fs_set_target(fs, target.c_str()) != 0 || mnt_fs_set_fstype(fs, type.c_str()) != 0 ||
        mnt_fs_set_options(fs, kHiddenOption) != 0) {
      rc = -ENOMEM;
    } else {
      // A mount: no target of an unmount, the description of the new one.
      rc = mnt_update_set_fs(upd, 0, nullptr, fs);
    }
  } else {
    rc = mnt_update_set_fs(upd, 0, target.c_str(), nullptr);
  }
  // 1: nothing to record (no table that can be written, or nothing of ours in it).
  if (rc == 0) rc = mnt_update_table(upd, nullptr);
  if (fs != nullptr) mnt_unref_fs(fs);
  mnt_free_update(upd);
  if (rc < 0) {
    return base::Error::FromErrno(-rc, hide ? "mark " + target + " hidden" : "unmark " + target);
  }
  return base::Ok();
}

}  // namespace platform::mountmark
