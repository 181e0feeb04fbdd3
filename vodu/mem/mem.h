// File: vodu/mem/mem.h
//
// The host's physical memory and the number of logical CPUs this process may run on.
//
//   uint64_t bytes = vodu::mem::PhysicalMemory();   // pages × page size
//
// Thread safety: both functions may be called from any thread.
#ifndef TAMS_VODU_MEM_MEM_H_
#define TAMS_VODU_MEM_MEM_H_

#include <cstdint>

namespace vodu::mem {

// Number of physical pages times the page size, in bytes (sysconf).
uint64_t PhysicalMemory();

// Number of logical CPUs in this process's affinity mask (at least 1).
int LogicalCPUs();

}  // namespace vodu::mem

#endif  // TAMS_VODU_MEM_MEM_H_
