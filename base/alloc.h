// File: base/alloc.h
//
// The allocator policy of a long-running process.
//
//   int main(int argc, char** argv) {
//     base::ReturnFreedMemoryEagerly();
//     ...
//   auto returner = base::FreedMemoryReturner::Start({});   // beside a part that churns
//
// glibc's malloc raises its mmap threshold each time a large block is freed, so that after a
// burst blocks of a few hundred KiB come from the per-thread arenas instead of their own
// mappings; an arena's free top is then kept resident (malloc_trim releases only the main
// arena's top), and a process that once served a burst on 64 threads keeps tens of MiB it no
// longer uses. `ReturnFreedMemoryEagerly` fixes the thresholds at glibc's defaults (blocks of
// 128 KiB and more get mappings of their own, returned when freed; free tops above 128 KiB are
// trimmed). `TrimFreedMemory` hands what the arenas hold free back to the system.
//
// Small blocks freed in the middle of an arena (the records of many connections that ended)
// are never returned by the thresholds: only a trim hands their pages back. A
// `FreedMemoryReturner` looks at the allocator's figures every `period` and trims once the
// bytes in use have fallen by at least `drop` below their highest since the last trim and have
// stopped falling (records that end over a while, such as TIME-WAIT endpoints, are then all
// gone), that is once after each burst, not again and again while nothing changes. A burst that
// ends in two steps (the connections, then their TIME-WAIT endpoints a while later) may pause at
// a level between: a trim there, and the second fall, less than `drop`, would stay resident; so
// a settled fall of a quarter of `drop` below the figure of the last trim trims too.
//
// Thread safety: every function may be called from any thread; ReturnFreedMemoryEagerly belongs
// at the start of main.
#ifndef TAMS_BASE_ALLOC_H_
#define TAMS_BASE_ALLOC_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/task.h"
#include "base/thread_annotations.h"

namespace base {

void ReturnFreedMemoryEagerly();
void TrimFreedMemory();
// The bytes the allocator has handed out and not had back (the arenas' and the mapped blocks').
size_t AllocatedBytes();

// The decision of a returner, apart from the allocator, for tests: fed the bytes in use at
// each look, it says when to trim.
class TrimPolicy {
 public:
  explicit TrimPolicy(size_t drop) : drop_(drop) {}
  // True when `in_use` lies less than a quarter of `drop` below the figure of the look before
  // (it has settled) and either `drop` or more below the highest figure since the last trim, or
  // a quarter of `drop` or more below the figure of the last trim; the caller trims then, and
  // both figures start again from `in_use`.
  bool ShouldTrim(size_t in_use);

 private:
  const size_t drop_;
  size_t high_ = 0;
  size_t last_ = 0;
  std::optional<size_t> trimmed_at_;  // the figure of the last trim
};

class FreedMemoryReturner {
 public:
  struct Options {
    std::chrono::milliseconds period{5000};
    size_t drop = size_t{16} << 20;
  };
  // Starts the task ("freed memory returner", area "base").
  static std::unique_ptr<FreedMemoryReturner> Start(Options opts);
  // Stops and joins the task.
  ~FreedMemoryReturner();
  FreedMemoryReturner(const FreedMemoryReturner&) = delete;
  FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

  // The trims done so far, and the looks at the allocator's figures taken so far.
  uint64_t Trims() const { return trims_.load(std::memory_order_relaxed); }
  uint64_t Looks() const { return looks_.load(std::memory_order_relaxed); }

 private:
  explicit FreedMemoryReturner(Options opts) : opts_(opts) {}
  void Run() TAMS_LOCKS_EXCLUDED(mu_);

  const Options opts_;
  std::atomic<uint64_t> trims_{0};
  std::atomic<uint64_t> looks_{0};
  Mutex mu_;
  CondVar cv_;
  bool stop_ TAMS_GUARDED_BY(mu_) = false;
  Task task_;
};

}  // namespace base

#endif  // TAMS_BASE_ALLOC_H_
