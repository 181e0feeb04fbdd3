#include "pkg/waiter/waiter_state.h"

#include <cstddef>
#include <mutex>

using pkg::state::Refuse;
using pkg::state::Sink;
using pkg::state::Source;
using pkg::waiter::Entry;
using pkg::waiter::Queue;

namespace {

using Links = pkg::ilist::Entry<Entry>;
using List = pkg::ilist::List<Entry>;

// More entries than any loaded queue can hold: the stream would have to be larger than the
// arena's budget for each of them.
constexpr size_t kMaxEntries = size_t{1} << 24;

}  // namespace

// The links are the entry's base subobject; the listener slot stays empty (see the header).
TAMS_STATE_DEFINE(Entry, b) {
  b.Name("pkg/waiter.Entry")
      .Slot<Links>("waiterEntry")
      .Slot<bool>("eventListener")
      .Field("mask", &Entry::mask_);
  b.Save([](Sink& s, const Entry& e) {
    s.Save(0, static_cast<const Links*>(&e));
    s.Save(2, &e.mask_);
  });
  b.Load([](Source& s, Entry& e) {
    s.Load(0, static_cast<Links*>(&e));
    s.Load(2, &e.mask_);
  });
}

TAMS_STATE_DEFINE(Queue, b) {
  b.Name("pkg/waiter.Queue").Field("list", &Queue::list_);
  b.Load([](Source& s, Queue& q) {
    pkg::sync::MutexLock l(&q.mu_);
    while (Entry* e = q.list_.Front()) q.list_.Remove(e);
    s.Load(0, &q.list_);
  });
  b.AfterLoad([](Queue& q) {
    pkg::sync::MutexLock l(&q.mu_);
    if (!pkg::ilist::CheckedLinks(q.list_, kMaxEntries)) {
      q.list_.Reset();  // nothing may walk the broken links
      Refuse("waiter queue whose entries are not one list");
    }
  });
}

namespace pkg::waiter {

void RegisterStateTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    using pkg::state::Register;
    Register<Entry>();
    Register<Queue>();
    Register<List>();
    Register<Links>();
  });
}

}  // namespace pkg::waiter
