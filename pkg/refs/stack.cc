#include "pkg/refs/stack.h"

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "pkg/sync/mutex.h"

// libbacktrace, which GCC ships with its runtime: the symbolizer of the compiler's own
// diagnostics, reading the program's DWARF. Its header lives among the compiler's private
// headers, so the few calls used here are declared as the library defines them.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, uintptr_t pc, const char* filename, int lineno,
                                        const char* function);
using backtrace_simple_callback = int (*)(void* data, uintptr_t pc);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback, void* data);
int backtrace_simple(backtrace_state* state, int skip, backtrace_simple_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_pcinfo(backtrace_state* state, uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
}

namespace pkg::refs {
namespace {

void IgnoreError(void*, const char*, int) {}

// One state for the process: libbacktrace keeps what it read of the debug information there and
// offers no way to free it.
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

struct FileLine {
  std::string file;
  int line = 0;
  std::string function;
};

// The source of `pc`: for a call inlined into another, the innermost function's.
FileLine Source(uintptr_t pc) {
  FileLine out;
  backtrace_pcinfo(
      State(), pc,
      [](void* data, uintptr_t, const char* file, int line, const char* function) {
        auto* o = static_cast<FileLine*>(data);
        o->file = file != nullptr ? file : "";
        o->line = line;
        o->function = function != nullptr ? function : "";
        return 1;
      },
      IgnoreError, &out);
  return out;
}

using Key = std::array<std::pair<std::string, int>, kMaxStackDepth>;

struct Cache {
  sync::Mutex mu;
  std::map<Key, std::unique_ptr<const Stack>> stacks;
};

Cache& C() {
  static Cache* cache = new Cache;
  return *cache;
}

}  // namespace

const Stack* RecordStack() {
  Stack pcs;
  pcs.reserve(kMaxStackDepth);
  // Skip this function's own frame: the stack starts at its caller.
  backtrace_simple(
      State(), 1,
      [](void* data, uintptr_t pc) {
        auto* s = static_cast<Stack*>(data);
        // libbacktrace ends an unwound stack with an all-ones address.
        if (pc == ~uintptr_t{0}) return 1;
        s->push_back(pc);
        return s->size() < kMaxStackDepth ? 0 : 1;
      },
      IgnoreError, &pcs);
  Key key;
  for (size_t i = 0; i < pcs.size(); i++) {
    FileLine f = Source(pcs[i]);
    key[i] = {std::move(f.file), f.line};
  }
  Cache& c = C();
  std::lock_guard g(c.mu);
  auto [it, added] = c.stacks.try_emplace(std::move(key));
  if (added) it->second = std::make_unique<const Stack>(std::move(pcs));
  return it->second.get();
}

std::string FormatStack(const Stack& stack) {
  std::string out;
  char line[64];
  for (uintptr_t pc : stack) {
    FileLine f = Source(pc);
    out += f.file.empty() ? "??" : f.file;
    snprintf(line, sizeof(line), ":%d: ", f.line);
    out += line;
    out += f.function.empty() ? "??" : f.function;
    out += '\n';
  }
  return out;
}

}  // namespace pkg::refs
