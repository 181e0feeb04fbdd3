#include "app/ui/palette/palette.h"

namespace app::ui {

int64_t positiveModulo(int64_t a, int64_t b) {
  if (b <= 0) return 0;
  if (a >= 0) return a % b;
  if (a >= -b) return a + b;
  return ((a % b) + b) % b;
}

uint64_t NameHash(std::string_view name) {
  constexpr uint64_t kLow56 = (uint64_t{1} << 56) - 1;
  uint64_t h = 5381;
  for (unsigned char c : name) h = (h & kLow56) * 127 + c;
  return h;
}

int PaletteIndex(std::string_view name) {
  // The hash is below 2^63 (a 56-bit value times 127 plus a byte), so it fits an int64.
  return static_cast<int>(positiveModulo(static_cast<int64_t>(NameHash(name)), kPaletteSize));
}

PaletteColor PaletteColorOf(std::string_view name) {
  return static_cast<PaletteColor>(PaletteIndex(name));
}

}  // namespace app::ui
