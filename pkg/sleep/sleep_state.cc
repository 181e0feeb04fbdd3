#include "pkg/sleep/sleep_state.h"

#include <cstddef>
#include <mutex>
#include <unordered_set>

using pkg::sleep::Sleeper;
using pkg::sleep::Waker;
using pkg::sleep::WakerState;
using pkg::state::Refuse;
using pkg::state::Sink;
using pkg::state::Source;

namespace {

// More wakers than one sleeper waits on in any use of the package.
constexpr size_t kMaxWakers = size_t{1} << 20;

}  // namespace

TAMS_STATE_DEFINE(WakerState, b) {
  b.Name("pkg/sleep.wakerState")
      .Field("asserted", &WakerState::asserted)
      .Field("other", &WakerState::other);
}

TAMS_STATE_DEFINE(Sleeper, b) {
  b.Name("pkg/sleep.Sleeper")
      .Slot<Waker*>("sharedList")
      .Field("localList", &Sleeper::local_list_)
      .Field("allWakers", &Sleeper::all_wakers_);
  b.Save([](Sink& s, const Sleeper& sl) {
    s.SaveValue(0, sl.shared_list_.load());
    s.Save(1, &sl.local_list_);
    s.Save(2, &sl.all_wakers_);
  });
  b.Load([](Source& s, Sleeper& sl) {
    Waker* shared = nullptr;
    s.Load(0, &shared);
    s.Load(1, &sl.local_list_);
    s.Load(2, &sl.all_wakers_);
    sl.shared_list_.store(shared);
    sl.waiting_.store(0);
  });
  // Every waker is decoded by now. The owner walks these lists without bounds (Fetch, Done), so
  // they must end and hold only this sleeper's wakers.
  b.AfterLoad([](Sleeper& sl) {
    auto fail = [&sl](const char* what) {
      sl.shared_list_.store(nullptr);
      sl.local_list_ = nullptr;
      sl.all_wakers_ = nullptr;
      Refuse(what);
    };
    std::unordered_set<const Waker*> attached;
    for (const Waker* w = sl.all_wakers_; w != nullptr; w = w->all_wakers_next_) {
      if (attached.size() >= kMaxWakers || !attached.insert(w).second) {
        fail("sleeper whose wakers form a cycle");
      }
      const Sleeper* o = w->s_.load();
      if (o != nullptr && o != &sl && o != &Sleeper::asserted_) {
        fail("sleeper with a waker attached to another sleeper");
      }
    }
    // One link per waker: a waker is on one ready list at most, once.
    std::unordered_set<const Waker*> ready;
    for (Waker* head : {sl.shared_list_.load(), sl.local_list_}) {
      for (const Waker* w = head; w != nullptr; w = w->next_) {
        if (!ready.insert(w).second) fail("sleeper whose ready wakers form a cycle");
        if (!attached.contains(w)) fail("sleeper with a ready waker that is not attached to it");
      }
    }
    // An attached waker that is not waiting for an assert (asserted, or cleared after it) is on
    // a ready list; Done would wait for it forever otherwise.
    for (const Waker* w : attached) {
      if (w->s_.load() != &sl && !ready.contains(w)) {
        fail("sleeper with an asserted waker on no ready list");
      }
    }
  });
}

TAMS_STATE_DEFINE(Waker, b) {
  b.Name("pkg/sleep.Waker")
      .Slot<WakerState>("s")
      .Field("next", &Waker::next_)
      .Field("allWakersNext", &Waker::all_wakers_next_);
  b.Save([](Sink& s, const Waker& w) {
    Sleeper* cur = w.s_.load();
    WakerState st;
    if (cur == &Sleeper::asserted_) {
      st.asserted = true;
    } else {
      st.other = cur;
    }
    s.SaveValue(0, st);
    s.Save(1, &w.next_);
    s.Save(2, &w.all_wakers_next_);
  });
  b.Load([](Source& s, Waker& w) {
    WakerState st;
    s.Load(0, &st);
    s.Load(1, &w.next_);
    s.Load(2, &w.all_wakers_next_);
    if (st.asserted && st.other != nullptr) Refuse("waker both asserted and attached");
    w.s_.store(st.asserted ? &Sleeper::asserted_ : st.other);
  });
}

namespace pkg::sleep {

void RegisterStateTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    using pkg::state::Register;
    Register<Sleeper>();
    Register<Waker>();
    Register<WakerState>();
  });
}

}  // namespace pkg::sleep
