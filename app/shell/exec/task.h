// File: app/shell/exec/task.h
//
// Asynchronous operations of the main thread as C++20 coroutines: an operation that waits for
// an RPC, a child process or a state change suspends without blocking the thread, and resumes
// on it when the answer arrives.
//
//   app::exec::Task<base::Status> VmViewModel::Stop() {
//     state_.Set(VmState::kStopping);
//     base::Status st = co_await vodu_->Stop();   // suspends; other turns run meanwhile
//     ...
//     co_return st;
//   }
//
//   // A source of a value that is not a coroutine (an RPC port, a test's fake):
//   app::exec::Promise<int> p;
//   app::exec::Task<int> t = p.task();
//   p.Set(7);                                     // on the main thread: resumes the awaiter
//
//   // Work on another thread whose answer comes back as a turn of the executor:
//   Task<std::string> t = app::exec::RunOff(main, "read vodu.log", [] { return Read(); });
//
// Contract:
// - A coroutine starts at once, in the caller's turn, and runs until its first suspension.
// - A Task is a handle to the result: it may be awaited once, or dropped (the operation then
//   runs on by itself: a detached task). The coroutine frame frees itself when it ends.
// - Completing (Promise::Set, a coroutine's co_return) resumes the one awaiter directly, on
//   the completing thread, which must be the executor's thread; RunOff posts its result so.
// - Await a named task: `auto t = F(args); auto r = co_await std::move(t);`. g++ 12 destroys
//   some temporaries of a full expression that holds a co_await twice (argument objects,
//   lambdas, strings made from literals), so no such expression keeps one across a suspension.
// - Exceptions are not used: an exception escaping a coroutine ends the process.
// - A coroutine must not take its arguments by reference unless they outlive it: they are
//   copied into the frame only when passed by value. Lambdas that are coroutines and capture
//   are not used for the same reason.
#ifndef TAMS_APP_SHELL_EXEC_TASK_H_
#define TAMS_APP_SHELL_EXEC_TASK_H_

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/shell/exec/executor.h"
#include "base/task.h"

namespace app::exec {

// The result type of Task<void>.
struct Void {};

namespace internal {

template <class T>
struct State {
  std::optional<T> value;
  std::coroutine_handle<> waiter;

  bool done() const { return value.has_value(); }
  // Stores the value and hands back the waiter to resume (or a no-op handle).
  std::coroutine_handle<> Complete(T v) {
    value.emplace(std::move(v));
    std::coroutine_handle<> w = waiter;
    waiter = nullptr;
    return w ? w : std::noop_coroutine();
  }
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Void, T>;

}  // namespace internal

template <class T>
class Task;

template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<internal::State<internal::Stored<T>>>()) {}
  Task<T> task() const;
  // Completes the task (first call only); must run on the executor's thread.
  void Set(internal::Stored<T> v) const {
    if (state_->done()) return;
    state_->Complete(std::move(v)).resume();
  }
  void Set() const
    requires std::is_void_v<T>
  {
    Set(Void{});
  }
  bool done() const { return state_->done(); }

 private:
  std::shared_ptr<internal::State<internal::Stored<T>>> state_;
};

namespace internal {

template <class T>
struct PromiseBase {
  std::shared_ptr<State<Stored<T>>> state = std::make_shared<State<Stored<T>>>();

  std::suspend_never initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      // Take what is needed before the frame (and this awaiter in it) goes away.
      std::shared_ptr<State<Stored<T>>> s = std::move(h.promise().state);
      std::optional<Stored<T>> v = std::move(h.promise().result);
      h.destroy();
      return s->Complete(std::move(*v));
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }

  std::optional<Stored<T>> result;
};

template <class T>
struct TaskPromise : PromiseBase<T> {
  Task<T> get_return_object();
  void return_value(T v) { this->result.emplace(std::move(v)); }
};

template <>
struct TaskPromise<void> : PromiseBase<void> {
  Task<void> get_return_object();
  void return_void() { this->result.emplace(); }
};

}  // namespace internal

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = internal::TaskPromise<T>;
  using Value = internal::Stored<T>;

  explicit Task(std::shared_ptr<internal::State<Value>> s) : state_(std::move(s)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  bool done() const { return state_->done(); }
  // The result of a finished task (tests).
  const Value& value() const { return *state_->value; }

  bool await_ready() const noexcept { return state_->done(); }
  void await_suspend(std::coroutine_handle<> h) noexcept { state_->waiter = h; }
  Value await_resume() { return std::move(*state_->value); }

  // Lets the task run on alone; documents the intent at the call site.
  void Detach() && { state_.reset(); }

 private:
  std::shared_ptr<internal::State<Value>> state_;
};

template <class T>
Task<T> Promise<T>::task() const {
  return Task<T>(state_);
}

namespace internal {
template <class T>
Task<T> TaskPromise<T>::get_return_object() {
  return Task<T>(this->state);
}
inline Task<void> TaskPromise<void>::get_return_object() { return Task<void>(this->state); }
}  // namespace internal

// Runs `work` in a task of its own (a thread named `name`) and completes the returned task
// with its result in a turn of `main`.
template <class F, class R = std::invoke_result_t<F>>
Task<R> RunOff(Executor& main, std::string name, F work) {
  Promise<R> p;
  Task<R> t = p.task();
  base::Go(std::move(name), "app/state", [&main, p, work = std::move(work)]() mutable {
    auto r = std::make_shared<R>(work());
    main.Post([p, r] { p.Set(std::move(*r)); });
  });
  return t;
}

// Suspends until the executor has run the work queued now: the await resumes in a later turn.
struct Yield {
  Executor& main;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    main.Post([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace app::exec

#endif  // TAMS_APP_SHELL_EXEC_TASK_H_
