/*
 * Wraps the native file-event stream behind one locked pointer. New obtains the native object, the
 * operations use it while holding the lock, and Close finalizes it and leaves null, which later
 * operations report as closed. Native error texts become statuses through the helpers in cstr.h.
 */
#include "vodu/vzf/fsevents.h"

#include <memory>

#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/cstr.h"
#include "vodu/vzf/native/fsevents.h"

namespace vodu::vzf {
namespace {

inline constexpr base::ErrorTag kErrClosed{"FsVmNotifier closed", base::ErrorKind::kClosed};

}  // namespace

base::Status SwextFseventsMonitorDirs() {
  // Null and empty text both mean success here, whereas ErrFromC takes every non-null pointer as
  // an error.
  std::string text = TakeText(swext_fsevents_monitor_dirs());
  if (!text.empty()) return base::Error(base::ErrorKind::kUnknown, std::move(text));
  return base::Ok();
}

base::Result<std::unique_ptr<FsVmNotifier>> FsVmNotifier::New() {
  void* ptr = swext_fsevents_VmNotifier_new();
  if (!ptr) return base::Error(base::ErrorKind::kUnavailable, "failed to create FsVmNotifier");
  return std::unique_ptr<FsVmNotifier>(new FsVmNotifier(ptr));
}

FsVmNotifier::~FsVmNotifier() { (void)Close(); }

base::Status FsVmNotifier::Start() {
  base::MutexLock l(&mu_);
  if (!ptr_) return base::Error(kErrClosed);
  return ErrFromC(swext_fsevents_VmNotifier_start(ptr_).err);
}

base::Status FsVmNotifier::Stop() {
  base::MutexLock l(&mu_);
  if (!ptr_) return base::Error(kErrClosed);
  swext_fsevents_VmNotifier_stop(ptr_);
  return base::Ok();
}

base::Status FsVmNotifier::UpdatePaths(const std::vector<std::string>& paths) {
  base::MutexLock l(&mu_);
  if (!ptr_) return base::Error(kErrClosed);
  // `copies` owns the strings and `array` only borrows their pointers, so both must live until the
  // native call returns.
  std::vector<std::unique_ptr<CStr>> copies;
  std::vector<const char*> array;
  // An empty list is sent as one placeholder path, so the count passed is at least 1.
  if (paths.empty()) {
    copies.push_back(std::make_unique<CStr>(native::kPlaceholderPath));
  } else {
    for (const std::string& p : paths) copies.push_back(std::make_unique<CStr>(p));
  }
  for (const auto& c : copies) array.push_back(c->get());
  return ErrFromC(
      swext_fsevents_VmNotifier_updatePaths(ptr_, array.data(), static_cast<int32_t>(array.size()))
          .err);
}

base::Status FsVmNotifier::Close() {
  base::MutexLock l(&mu_);
  if (ptr_) {
    swext_fsevents_VmNotifier_finalize(ptr_);
    ptr_ = nullptr;
  }
  return base::Ok();
}

}  // namespace vodu::vzf
