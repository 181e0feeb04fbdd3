// File: vodu/vzf/native/dispatch.h
//
// The native module's dispatch queues and the blocking hand-over of asynchronous results.
//
//   SerialQueue& q = VzQueue();           // one thread, blocks run one at a time, in order
//   q.Dispatch([] { ... });
//
//   ResultBox<GResultErr> box;            // an asynchronous call: the entry waits here
//   StartWork([&box] { ...; box.Set(result); });
//   return box.Wait();
//
// Labels are reverse-domain identifiers under kIdentifierPrefix. Queues are created on first use
// and live for the whole process.
//
// Thread safety: Dispatch may be called from any thread, also from a block on the same queue.
#ifndef TAMS_VODU_VZF_NATIVE_DISPATCH_H_
#define TAMS_VODU_VZF_NATIVE_DISPATCH_H_

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace vodu::vzf::native {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() = delete;  // process-wide
  void Dispatch(std::function<void()> block) TAMS_LOCKS_EXCLUDED(mu_);
  const std::string& label() const { return label_; }

 private:
  void Run();
  const std::string label_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> blocks_ TAMS_GUARDED_BY(mu_);
};

// The queue of every hypervisor call and state notification.
SerialQueue& VzQueue();

// A result that another thread delivers once, and the wait for it.
template <class T>
class ResultBox {
 public:
  void Set(T v) TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lock(&mu_);
    result_ = std::move(v);
    cv_.SignalAll();
  }
  T Wait() TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lock(&mu_);
    while (!result_) cv_.Wait(&mu_);
    return std::move(*result_);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<T> result_ TAMS_GUARDED_BY(mu_);
};

// A malloc'd copy of `s` (for err fields and text results).
char* CopyCString(const std::string& s);

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_DISPATCH_H_
