/*
 * Turns answers from sysconf and the scheduler into two host figures, with 0 bytes or 1 CPU when
 * the kernel gives none.
 */
#include "vodu/mem/mem.h"

#include <sched.h>
#include <unistd.h>

namespace vodu::mem {

uint64_t PhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return uint64_t(pages) * uint64_t(page_size);
}

int LogicalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread; the online count below serves only when this yields nothing.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

}  // namespace vodu::mem
