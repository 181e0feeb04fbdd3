// File: app/ui/palette/palette.h
//
// The colour of a name in the lists: containers, compose projects and volumes each get one of
// eight palette colours by a fixed hash of their name, so a name keeps its colour across runs
// and machines (std::hash may differ between builds; this one never does).
//
//   int i = app::ui::PaletteIndex("web");          // 0..7
//   QColor c = kPalette[i];                         // the Qt layer maps the index
//
// Thread safety: pure functions.
#ifndef TAMS_APP_UI_PALETTE_PALETTE_H_
#define TAMS_APP_UI_PALETTE_PALETTE_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace app::ui {

// The remainder of `a` in 0 .. b-1 for b > 0 (callers pass a palette's length).
int64_t positiveModulo(int64_t a, int64_t b);

// 5381; for each byte of the UTF-8 name: keep the low 56 bits, multiply by 127, add the byte.
uint64_t NameHash(std::string_view name);

enum class PaletteColor : uint8_t { green, blue, brown, purple, gray, teal, indigo, mint };
inline constexpr int kPaletteSize = 8;

// The palette entry of a name: NameHash modulo 8.
int PaletteIndex(std::string_view name);
PaletteColor PaletteColorOf(std::string_view name);

}  // namespace app::ui

#endif  // TAMS_APP_UI_PALETTE_PALETTE_H_
