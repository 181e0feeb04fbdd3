// A harness for testing the fuzz driver itself: aborts on an input that starts with "BOOM", and
// prints, as the process ends, a hash of every input it was given (so that two runs can be
// compared).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t g_hash = 1469598103934665603ull;

void PrintHash() { std::printf("inputs hash %016llx\n", static_cast<unsigned long long>(g_hash)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] { return std::atexit(PrintHash) == 0; }();
  (void)registered;
  for (size_t i = 0; i < size; i++) g_hash = (g_hash ^ data[i]) * 1099511628211ull;
  g_hash = (g_hash ^ size) * 1099511628211ull;
  if (size >= 4 && std::memcmp(data, "BOOM", 4) == 0) std::abort();
  return 0;
}
