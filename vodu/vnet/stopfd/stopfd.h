// File: vodu/vnet/stopfd/stopfd.h
//
// `StopFD`: the stop signal of a blocking reader. It is one descriptor that a reader waits on
// beside its data descriptor (in poll or epoll); once `Stop` has been called it stays readable
// for good, so every later wait of that reader returns at once.
//
//   auto stop = vodu::vnet::stopfd::StopFD::New();
//   if (!stop) return stop.error();
//   pollfd p[2] = {{stop->EFD(), POLLIN, 0}, {data_fd, POLLIN, 0}};
//   ...                                  // another task: stop->Stop();
//
// On Linux the descriptor is an eventfd (non-blocking, close-on-exec); `Stop` adds 1 to its
// counter and nobody ever reads it, so it never becomes unreadable again. A reader that must run
// again after a stop needs a new `StopFD`.
//
// Contract:
// - `New` fails with "failed to create eventfd: <reason>" when the kernel refuses the eventfd.
// - `Stop` may be called from any thread, any number of times. A write that the kernel does not
//   take whole is a broken invariant: the process ends with
//   "write(EFD) = (<count>, <reason>), want (8, nil)".
// - The object owns its descriptor and closes it when destroyed; it is move-only.
#ifndef TAMS_VODU_VNET_STOPFD_STOPFD_H_
#define TAMS_VODU_VNET_STOPFD_STOPFD_H_

#include "base/error.h"
#include "base/fd.h"

namespace vodu::vnet::stopfd {

class StopFD {
 public:
  static base::Result<StopFD> New();

  StopFD(StopFD&&) noexcept = default;
  StopFD& operator=(StopFD&&) noexcept = default;

  // The descriptor to wait on for readable input; owned by this object.
  int EFD() const { return efd_.get(); }
  // Makes EFD() readable, for good.
  void Stop() const;

 private:
  explicit StopFD(base::UniqueFd efd) : efd_(std::move(efd)) {}
  base::UniqueFd efd_;
};

}  // namespace vodu::vnet::stopfd

#endif  // TAMS_VODU_VNET_STOPFD_STOPFD_H_
