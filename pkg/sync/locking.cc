#include "pkg/sync/locking.h"

namespace pkg::sync::locking {

Registries::Registries()
    : ancestors_hasher(rand::SecureUint64()),
      held_locks_hasher(rand::SecureUint64()),
      ancestors(0, ancestors_hasher),
      held_locks(0, held_locks_hasher) {}

namespace {
// Made when the process starts, as the stack's other process-wide state.
Registries* const registries = new Registries;
}  // namespace

Registries& Process() { return *registries; }

}  // namespace pkg::sync::locking
