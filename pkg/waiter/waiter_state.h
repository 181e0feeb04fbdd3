// File: pkg/waiter/waiter_state.h
//
// Saved-state records (pkg/state) of waiter queues: "pkg/waiter.Queue" (its list of entries,
// "pkg/waiter.waiterList"), "pkg/waiter.Entry" (its links, "pkg/waiter.waiterEntry", its
// listener and its mask).
//
//   pkg::waiter::RegisterStateTypes();   // once, at start-up
//   std::vector<uint8_t> out;
//   base::Status s = pkg::state::Save(out, queue);   // the queue and its registered entries
//
// What is saved: the registered entries in order, each with its mask. The listener is not
// saved: it belongs to the running waiter (a thread blocked on a channel, a callback of a live
// object). The `eventListener` slot stays empty and a loaded entry keeps the listener the object
// held before (none for an entry the load creates) until its owner calls Init.
//
// A load into a queue forgets the entries the queue held (their links are cleared, so that
// unregistering them later changes nothing) and refuses a list whose links do not read back
// whole (a cycle, a prev that does not match, a tail that is not the last element).
// The queue must not change while it is saved.
#ifndef TAMS_PKG_WAITER_WAITER_STATE_H_
#define TAMS_PKG_WAITER_WAITER_STATE_H_

#include "pkg/ilist/list_state.h"
#include "pkg/state/record.h"
#include "pkg/waiter/waiter.h"

template <>
struct pkg::ilist::ListRecordName<pkg::ilist::List<pkg::waiter::Entry>> {
  static constexpr const char* kName = "pkg/waiter.waiterList";
};
template <>
struct pkg::ilist::EntryRecordName<pkg::waiter::Entry> {
  static constexpr const char* kName = "pkg/waiter.waiterEntry";
};

TAMS_STATE_DECLARE(pkg::waiter::Entry);
TAMS_STATE_DECLARE(pkg::waiter::Queue);

namespace pkg::waiter {

// Enters the records of this package into the registry; idempotent.
void RegisterStateTypes();

}  // namespace pkg::waiter

#endif  // TAMS_PKG_WAITER_WAITER_STATE_H_
