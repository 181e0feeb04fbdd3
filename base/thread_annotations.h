// File: base/thread_annotations.h
//
// Macros that tell clang's thread-safety analysis which mutex guards which data, so that a
// clang build with -Wthread-safety rejects unlocked access at compile time. Under any other
// compiler (g++) they expand to nothing, so they never cause -Wattributes warnings.
//
// Example:
//
//   class Counter {
//    public:
//     void Add(int n) TAMS_LOCKS_EXCLUDED(mu_) {
//       base::MutexLock lock(&mu_);
//       AddLocked(n);
//     }
//    private:
//     void AddLocked(int n) TAMS_REQUIRES(mu_) { total_ += n; }
//     base::Mutex mu_;
//     int total_ TAMS_GUARDED_BY(mu_) = 0;
//   };
//
// A local variable and the mutex that guards it are best combined into a small struct, so that
// the analysis can see the pairing.
#ifndef TAMS_BASE_THREAD_ANNOTATIONS_H_
#define TAMS_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TAMS_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define TAMS_THREAD_ANNOTATION_(x)
#endif

// A type that acts as a lock ("mutex").
#define TAMS_CAPABILITY(x) TAMS_THREAD_ANNOTATION_(capability(x))
// An RAII type that holds a capability for its lifetime.
#define TAMS_SCOPED_CAPABILITY TAMS_THREAD_ANNOTATION_(scoped_lockable)

// The field may only be read or written while `x` is held.
#define TAMS_GUARDED_BY(x) TAMS_THREAD_ANNOTATION_(guarded_by(x))
// The data the pointer points to may only be used while `x` is held.
#define TAMS_PT_GUARDED_BY(x) TAMS_THREAD_ANNOTATION_(pt_guarded_by(x))

// Lock ordering: this mutex is taken after / before the named ones.
#define TAMS_ACQUIRED_AFTER(...) TAMS_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define TAMS_ACQUIRED_BEFORE(...) TAMS_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))

// The caller must hold the capability (exclusively / shared) when calling the function.
#define TAMS_REQUIRES(...) TAMS_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define TAMS_REQUIRES_SHARED(...) TAMS_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))

// The function acquires / releases the capability.
#define TAMS_ACQUIRE(...) TAMS_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define TAMS_ACQUIRE_SHARED(...) TAMS_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define TAMS_RELEASE(...) TAMS_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define TAMS_RELEASE_SHARED(...) TAMS_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define TAMS_RELEASE_GENERIC(...) TAMS_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
// The function tries to acquire; the first argument is the return value meaning success.
#define TAMS_TRY_ACQUIRE(...) TAMS_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define TAMS_TRY_ACQUIRE_SHARED(...) \
  TAMS_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))

// The caller must NOT hold the capability (the function takes it itself).
#define TAMS_LOCKS_EXCLUDED(...) TAMS_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// The function checks at run time that the capability is held.
#define TAMS_ASSERT_CAPABILITY(x) TAMS_THREAD_ANNOTATION_(assert_capability(x))
#define TAMS_ASSERT_SHARED_CAPABILITY(x) TAMS_THREAD_ANNOTATION_(assert_shared_capability(x))

// The function returns a reference to the named capability.
#define TAMS_RETURN_CAPABILITY(x) TAMS_THREAD_ANNOTATION_(lock_returned(x))

// Turns the analysis off for one function: use only with a comment that says why.
#define TAMS_NO_THREAD_SAFETY_ANALYSIS TAMS_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif  // TAMS_BASE_THREAD_ANNOTATIONS_H_
