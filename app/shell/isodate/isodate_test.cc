#include "app/shell/isodate/isodate.h"

#include <gtest/gtest.h>

namespace app::isodate {
namespace {

TEST(IsoDate, ParsesWholeSecondsWithAZoneOnly) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"2023-09-22T10:11:12Z", 1695377472},      {"2023-09-22T12:11:12+02:00", 1695377472},
      {"2023-09-22T08:41:12-01:30", 1695377472}, {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800},      {"2023-09-22T10:11:12.5Z", std::nullopt},
      {"2023-09-22T10:11:12", std::nullopt},     {"2023-09-22t10:11:12Z", std::nullopt},
      {"2023-09-22T10:11:12z", std::nullopt},    {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-09-22T24:00:00Z", std::nullopt},    {"2023-09-22T10:11:60Z", std::nullopt},
      {"2023-9-22T10:11:12Z", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Parse(text), want);
  }
}

TEST(IsoDate, FormatsBackInUtc) {
  for (int64_t s : {int64_t{0}, int64_t{1695377472}, int64_t{-1}, int64_t{951782400}}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Parse(Format(s)), s);
  }
  EXPECT_EQ(Format(1695377472), "2023-09-22T10:11:12Z");
}

}  // namespace
}  // namespace app::isodate
