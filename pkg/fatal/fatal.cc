#include "pkg/fatal/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace pkg {

void FatalV(const char* format, va_list args) {
  char buf[4096];
  int n = vsnprintf(buf, sizeof(buf) - 1, format, args);
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof(buf)) - 2) n = sizeof(buf) - 2;
  buf[n++] = '\n';
  // One write so that the message is not interleaved with other threads' output.
  ssize_t unused = write(STDERR_FILENO, buf, n);
  (void)unused;
  std::abort();
}

void Fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FatalV(format, args);
}

}  // namespace pkg
