// File: pkg/fatal/fatal.h
//
// Fatal faults of the network stack: broken invariants and violated preconditions.
//
//   if (length != 4) pkg::Fatal("bad address length for address %s", text.c_str());
//
// `Fatal` formats its message printf-style, writes it with a line feed to standard error in one
// write, and aborts the process. It is for programming errors only: malformed input from the
// network, the guest or a file is never fatal and must be reported as an error value instead.
//
// Tests match the fixed text with death tests (`EXPECT_DEATH(..., "bad address length")`).
//
// Thread safety: may be called from any thread.
#ifndef TAMS_PKG_FATAL_FATAL_H_
#define TAMS_PKG_FATAL_FATAL_H_

#include <cstdarg>

namespace pkg {

[[noreturn]] void Fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void FatalV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace pkg

#endif  // TAMS_PKG_FATAL_FATAL_H_
