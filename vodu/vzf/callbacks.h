// File: vodu/vzf/callbacks.h
//
// The queues that the bridge's callbacks feed, created before any entry can be called and
// living for the whole process:
//
//   SwextProxyChangesChan()        a token per proxy-settings change (capacity 1: changes
//                                  collapse into one pending token; re-read the settings)
//   SwextNetPathChangesChan()      the same for network-path changes
//   SwextFseventsKrpcEventsChan()  encoded file-event batches, handed over (capacity 0)
//
// Thread safety: the queues are thread-safe; the callbacks may arrive on any native thread.
#ifndef TAMS_VODU_VZF_CALLBACKS_H_
#define TAMS_VODU_VZF_CALLBACKS_H_

#include <string>

#include "base/queue.h"

namespace vodu::vzf {

base::Queue<base::Token>& SwextProxyChangesChan();
base::Queue<base::Token>& SwextNetPathChangesChan();
base::Queue<std::string>& SwextFseventsKrpcEventsChan();

}  // namespace vodu::vzf

#endif  // TAMS_VODU_VZF_CALLBACKS_H_
