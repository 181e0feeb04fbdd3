// File: app/shell/exec/published.h
//
// A published field: a value of the main thread whose changes redraw the views that read it.
// Writes within one turn of the executor coalesce into one change notice at the turn's end,
// carrying the value the field holds then; a turn that writes a field several times, or writes
// the value it already had, still sends one notice (the views redraw from the value).
//
//   app::exec::Published<VmState> state{main, VmState::kStopped};
//   auto sub = state.Subscribe([](const VmState& s) { Redraw(s); });
//   state.Set(VmState::kSpawning);                // notice at the end of this turn
//   co_await state.WaitFor([](const VmState& s) { return s == VmState::kStopped; });
//
// Waiters (WaitFor) see every write, not only the coalesced notices, so a wait for a value that
// the field holds only in the middle of a turn still ends; the waiter resumes in a later turn.
//
// Contract: main thread only. A Subscription ends its callback when destroyed; callbacks may
// subscribe, unsubscribe and write fields (a write from a callback gives its own notice).
#ifndef TAMS_APP_SHELL_EXEC_PUBLISHED_H_
#define TAMS_APP_SHELL_EXEC_PUBLISHED_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/shell/exec/executor.h"
#include "app/shell/exec/task.h"

namespace app::exec {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::move(o.cancel_)) { o.cancel_ = nullptr; }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Reset();
      cancel_ = std::move(o.cancel_);
      o.cancel_ = nullptr;
    }
    return *this;
  }
  ~Subscription() { Reset(); }
  void Reset() {
    if (cancel_) cancel_();
    cancel_ = nullptr;
  }

 private:
  std::function<void()> cancel_;
};

template <class T>
class Published {
 public:
  Published(Executor& main, T initial)
      : main_(main), core_(std::make_shared<Core>(std::move(initial))) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return core_->value; }
  const T& operator*() const { return core_->value; }
  const T* operator->() const { return &core_->value; }

  void Set(T v) {
    core_->value = std::move(v);
    Changed();
  }
  // Set that hands back the value it replaced (to be freed elsewhere: reclaimer.h).
  [[nodiscard]] T Exchange(T v) {
    T old = std::exchange(core_->value, std::move(v));
    Changed();
    return old;
  }
  // Changes the value in place (a set, a map) and counts as a write.
  template <class F>
  void Mutate(F&& f) {
    f(core_->value);
    Changed();
  }

  // `fn` receives the value at the end of each turn that wrote the field.
  [[nodiscard]] Subscription Subscribe(std::function<void(const T&)> fn) {
    const uint64_t id = core_->next_id++;
    core_->subscribers.emplace(id, std::move(fn));
    std::weak_ptr<Core> weak = core_;
    return Subscription([weak, id] {
      if (auto c = weak.lock()) c->subscribers.erase(id);
    });
  }

  // Notices sent so far (benchmarks and tests count them).
  uint64_t notices() const { return core_->notices; }

  // Resumes in a later turn once the field holds a value for which `pred` is true (at once,
  // in a later turn, when it holds one now).
  Task<void> WaitFor(std::function<bool(const T&)> pred) {
    Promise<void> p;
    if (pred(core_->value)) {
      main_.Post([p] { p.Set(); });
    } else {
      core_->waiters.push_back({std::move(pred), p});
    }
    return p.task();
  }

 private:
  struct Waiter {
    std::function<bool(const T&)> pred;
    Promise<void> promise;
  };
  struct Core {
    explicit Core(T v) : value(std::move(v)) {}
    T value;
    std::map<uint64_t, std::function<void(const T&)>> subscribers;
    uint64_t next_id = 0;
    uint64_t notices = 0;
    std::vector<Waiter> waiters;
  };

  void Changed() {
    Core& c = *core_;
    if (!c.waiters.empty()) {
      std::vector<Waiter> keep;
      for (Waiter& w : c.waiters) {
        if (w.pred(c.value)) {
          Promise<void> p = w.promise;
          main_.Post([p] { p.Set(); });
        } else {
          keep.push_back(std::move(w));
        }
      }
      c.waiters = std::move(keep);
    }
    std::weak_ptr<Core> weak = core_;
    main_.AtTurnEnd(&c, [weak] {
      auto core = weak.lock();
      if (!core) return;
      core->notices++;
      // A callback may unsubscribe others: walk a copy of the ids.
      std::vector<uint64_t> ids;
      for (auto& [id, fn] : core->subscribers) ids.push_back(id);
      for (uint64_t id : ids) {
        auto it = core->subscribers.find(id);
        if (it == core->subscribers.end()) continue;
        auto fn = it->second;
        fn(core->value);
      }
    });
  }

  Executor& main_;
  std::shared_ptr<Core> core_;
};

}  // namespace app::exec

#endif  // TAMS_APP_SHELL_EXEC_PUBLISHED_H_
