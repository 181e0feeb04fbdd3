// The decoder over arbitrary bytes: it must refuse what it cannot load and never crash, read
// outside its input or leak. The first byte picks the root type; a stream that loads is saved
// again, and that save must load too.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pkg/state/fuzz_types.h"
#include "pkg/state/state.h"

using namespace pkg::state;  // NOLINT: harness

namespace {

template <typename T>
void Run(std::span<const uint8_t> in) {
  T root;
  {
    Arena arena;
    if (!Load(in, &root, &arena).has_value()) return;
    std::vector<uint8_t> again;
    if (!Save(again, root).has_value()) return;  // e.g. a graph the encoder refuses
    T back;
    Arena arena2;
    if (!Load(again, &back, &arena2).has_value()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = (fuzz::RegisterAll(), true);
  (void)registered;
  if (size == 0) return 0;
  std::vector<uint8_t> buf(data + 1, data + size);  // exact size, so ASan sees overreads
  switch (data[0] % 3) {
    case 0:
      Run<fuzz::Graph>(buf);
      break;
    case 1:
      Run<fuzz::Bag>(buf);
      break;
    default:
      Run<fuzz::Chain>(buf);
      break;
  }
  return 0;
}
