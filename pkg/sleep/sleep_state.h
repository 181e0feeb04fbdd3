// File: pkg/sleep/sleep_state.h
//
// Saved-state records (pkg/state) of sleepers and wakers:
// - "pkg/sleep.Sleeper": the stack of asserted wakers ("sharedList", saved as the waker it
//   points to), the ready list ("localList") and every attached waker ("allWakers").
// - "pkg/sleep.Waker": its state ("s", saved as a "pkg/sleep.wakerState": `asserted`, or the
//   sleeper it is attached to as `other`), its ready-list link ("next") and its link in the
//   list of all wakers ("allWakersNext").
// Not saved: whether the sleeper's owner is asleep (a loaded sleeper is not waiting).
//
//   pkg::sleep::RegisterStateTypes();   // once, at start-up
//   base::Status s = pkg::state::Save(out, holder);   // a structure holding a sleeper and wakers
//
// Contract: the sleeper and its wakers must be idle while saved (no thread asserting, the owner
// not fetching). Loaded atomics are written with atomic stores. A load refuses a sleeper whose
// lists its owner could not walk or end: a cycle, a waker on both ready lists, a ready waker
// that is not attached, an attached waker that names another sleeper, or an attached asserted
// waker on no ready list (Done would wait for it forever).
#ifndef TAMS_PKG_SLEEP_SLEEP_STATE_H_
#define TAMS_PKG_SLEEP_SLEEP_STATE_H_

#include "pkg/sleep/sleep.h"
#include "pkg/state/record.h"

namespace pkg::sleep {

// The saved form of a waker's state.
struct WakerState {
  bool asserted = false;
  Sleeper* other = nullptr;
};

}  // namespace pkg::sleep

TAMS_STATE_DECLARE(pkg::sleep::WakerState);
TAMS_STATE_DECLARE(pkg::sleep::Sleeper);
TAMS_STATE_DECLARE(pkg::sleep::Waker);

namespace pkg::sleep {

// Enters the records of this package into the registry; idempotent.
void RegisterStateTypes();

}  // namespace pkg::sleep

#endif  // TAMS_PKG_SLEEP_SLEEP_STATE_H_
