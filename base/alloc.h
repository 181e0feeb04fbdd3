// File: base/alloc.h
//
// The allocator policy of a long-running process.
//
//   int main(int argc, char** argv) {
//     base::ReturnFreedMemoryEagerly();
//     ...
//
// glibc's malloc raises its mmap threshold each time a large block is freed, so that after a
// burst blocks of a few hundred KiB come from the per-thread arenas instead of their own
// mappings; an arena's free top is then kept resident (malloc_trim releases only the main
// arena's top), and a process that once served a burst on 64 threads keeps tens of MiB it no
// longer uses. `ReturnFreedMemoryEagerly` fixes the thresholds at glibc's defaults (blocks of
// 128 KiB and more get mappings of their own, returned when freed; free tops above 128 KiB are
// trimmed). `TrimFreedMemory` hands what the arenas hold free back to the system.
//
// Thread safety: both may be called from any thread; the first belongs at the start of main.
#ifndef TAMS_BASE_ALLOC_H_
#define TAMS_BASE_ALLOC_H_

namespace base {

void ReturnFreedMemoryEagerly();
void TrimFreedMemory();

}  // namespace base

#endif  // TAMS_BASE_ALLOC_H_
