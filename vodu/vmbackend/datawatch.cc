/*
 * Blocks on an inotify watch of the data directory until the disk image in it is gone, then asks
 * the service to stop. Each read returns a batch of events, which is scanned to its end before the
 * code acts on a removal. The clean-up then runs before the stop request is sent, and the function
 * returns, so one call sends at most one request.
 */
#include "vodu/vmbackend/datawatch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/log.h"

namespace vodu::vmbackend {
namespace {

constexpr char kImageName[] = "data.img";

// Bits without an entry here are left out: IN_DELETE | IN_ISDIR gives "IN_DELETE".
std::string MaskText(uint32_t mask) {
  std::string s;
  auto add = [&](uint32_t bit, const char* name) {
    if (mask & bit) s += s.empty() ? name : std::string("|") + name;
  };
  add(IN_DELETE, "IN_DELETE");
  add(IN_MOVED_FROM, "IN_MOVED_FROM");
  add(IN_MOVED_TO, "IN_MOVED_TO");
  add(IN_DELETE_SELF, "IN_DELETE_SELF");
  add(IN_MOVE_SELF, "IN_MOVE_SELF");
  add(IN_IGNORED, "IN_IGNORED");
  add(IN_Q_OVERFLOW, "IN_Q_OVERFLOW");
  return s;
}

}  // namespace

base::Status WatchCriticalFiles(const std::string& data_dir, base::Queue<types::StopRequest>& stop,
                                const std::function<base::Status()>& uninstall_cleanup) {
  const std::string img = data_dir + "/" + kImageName;
  struct stat st;
  // A missing image has to be caught here, since the directory watch would succeed without it.
  if (stat(img.c_str(), &st) != 0) return base::Error::FromErrno(errno, "watch " + img);
  base::UniqueFd in(inotify_init1(IN_CLOEXEC));
  if (!in.valid()) return base::Error::FromErrno(errno, "inotify_init1");
  // The directory is watched, not the file: the machine keeps the image open, so the file's
  // own deletion event would only come when the machine lets go of it. A rename of the image is
  // not a deletion and is ignored.
  if (inotify_add_watch(in.get(), data_dir.c_str(),
                        IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    return base::Error::FromErrno(errno, "watch " + data_dir);
  }
  // Room for 16 events with the longest names; read fails with EINVAL when the next event does not
  // fit.
  alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read data image watcher");
    }
    if (n == 0) return base::Error(base::ErrorKind::kClosed, "data image watcher ended");
    bool removed = false;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      // The kernel pads names with NULs and len counts the padding: "data.img" has len 16, so its
      // record takes 32 bytes.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      std::string name = ev->len ? std::string(ev->name, strnlen(ev->name, ev->len)) : "";
      base::LogDebug("Critical file event: {Name:\"" + data_dir + (name.empty() ? "" : "/") + name +
                     "\" Op:" + MaskText(ev->mask) + "}");
      if ((ev->mask & IN_DELETE) && name == kImageName) removed = true;
      // The data directory itself deleted or moved away takes the image with it.
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF))
        removed = removed || stat(img.c_str(), &st) != 0;
      // The kernel has dropped the watch and sends nothing more for it, so another read would
      // block for ever.
      if (ev->mask & IN_IGNORED) {
        if (!removed) return base::Error(base::ErrorKind::kClosed, "data image watcher ended");
      }
    }
    if (!removed) continue;
    base::LogInfo("Data image deleted, stopping VM");
    // A failed clean-up does not hold back the stop.
    if (uninstall_cleanup) {
      if (base::Status cst = uninstall_cleanup(); !cst) {
        base::LogError("uninstall cleanup failed", {{"error", cst.error()}});
      }
    }
    (void)stop.Send({types::StopType::kForce, types::StopReason::kDataImageDeleted});
    return base::Ok();
  }
}

}  // namespace vodu::vmbackend
