// File: pkg/refs/stack.h
//
// Call stacks for the leak check's reference log: `RecordStack` captures the caller's stack and
// shares one list among equal stacks; `FormatStack` writes a list as text, a line per frame.
//
//   const refs::Stack* s = refs::RecordStack();
//   LOG(INFO) << refs::FormatStack(*s);   // "pkg/buffer/chunk.cc:41: pkg::buffer::Chunk::Get\n..."
//
// Contract:
// - A stack holds at most `kMaxStackDepth` return addresses, innermost first, starting at the
//   caller of `RecordStack`.
// - Two stacks are equal when each frame has the same source file and line (the addresses may
//   differ, as between two call sites of one inlined function); `RecordStack` returns the list it
//   cached for the first of them, so equal stacks share one list for the life of the process.
//   The cache grows with each distinct stack: the check is a debugging mode, off in the service.
// - A frame whose source is unknown (no debug information) reads "??", line 0, function "??".
//
// Thread safety: both may be called from any thread.
#ifndef TAMS_PKG_REFS_STACK_H_
#define TAMS_PKG_REFS_STACK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pkg::refs {

inline constexpr size_t kMaxStackDepth = 40;

// Return addresses, innermost first.
using Stack = std::vector<uintptr_t>;

const Stack* RecordStack();
std::string FormatStack(const Stack& stack);

}  // namespace pkg::refs

#endif  // TAMS_PKG_REFS_STACK_H_
