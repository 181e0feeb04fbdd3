#include "app/ui/palette/palette.h"

#include <gtest/gtest.h>

#include <string>

namespace app::ui {
namespace {

TEST(Palette, PositiveModulo) {
  struct Case {
    int64_t a, b, want;
  } cases[] = {{7, 3, 1},  {-1, 3, 2}, {-3, 3, 0},        {-7, 3, 2},       {0, 8, 0},
               {-8, 8, 0}, {-9, 8, 7}, {INT64_MIN, 8, 0}, {INT64_MAX, 8, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(positiveModulo(c.a, c.b), c.want) << c.a << " mod " << c.b;
  }
}

// The hash done by hand: 5381, then for each byte keep 56 bits, times 127, plus the byte.
uint64_t Reference(const std::string& s) {
  uint64_t h = 5381;
  for (unsigned char c : s) {
    h %= uint64_t{1} << 56;
    h = h * 127 + c;
  }
  return h;
}

TEST(Palette, NameHashAndIndex) {
  EXPECT_EQ(NameHash(""), 5381u);
  EXPECT_EQ(PaletteIndex(""), 5);  // teal
  EXPECT_EQ(PaletteColorOf(""), PaletteColor::teal);
  EXPECT_EQ(NameHash("a"), 5381u * 127 + 'a');
  EXPECT_EQ(PaletteIndex("a"), static_cast<int>((5381u * 127 + 'a') % 8));
  // Long names pass 56 bits many times over; multi-byte UTF-8 counts bytes.
  for (std::string s : {std::string("web"), std::string("compose-project-with-a-long-name-1234"),
                        std::string(200, 'z'), std::string("café"), std::string("\xff\x80")}) {
    EXPECT_EQ(NameHash(s), Reference(s)) << s;
    EXPECT_EQ(PaletteIndex(s), static_cast<int>(Reference(s) % 8)) << s;
    EXPECT_LT(NameHash(s), uint64_t{1} << 63) << s;
  }
  // Different names do reach different colours (the table is not constant).
  int seen = 0;
  for (int i = 0; i < 64; ++i) seen |= 1 << PaletteIndex("n" + std::to_string(i));
  EXPECT_EQ(seen, 0xff);
}

}  // namespace
}  // namespace app::ui
