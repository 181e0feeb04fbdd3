// File: app/shell/isodate/isodate.h
//
// Dates as the application reads them from the service's documents: ISO 8601 internet
// date-time text with whole seconds and a zone designator, "2023-09-22T10:11:12Z" or
// "2023-09-22T12:11:12+02:00". Fractional seconds, a missing zone, a lower-case "t" or "z" and
// dates that do not exist (February 30, hour 24, second 60) are refused.
//
//   std::optional<int64_t> s = app::isodate::Parse("2023-09-22T10:11:12Z");  // 1695377472
//   std::string t = app::isodate::Format(1695377472);  // "2023-09-22T10:11:12Z"
//
// `Timestamp` is the value type of date fields in the records; it reads and writes through
// base::jsonfield as such a text (a JSON string of any other form is a decoding error).
//
// Thread safety: pure functions and values.
#ifndef TAMS_APP_SHELL_ISODATE_ISODATE_H_
#define TAMS_APP_SHELL_ISODATE_ISODATE_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/jsonfield/jsonfield.h"

namespace app::isodate {

// Seconds since the Unix epoch of the text, or none when it is not of the form above.
std::optional<int64_t> Parse(std::string_view text);

// The text of `seconds` in UTC with "Z".
std::string Format(int64_t seconds);

// A point in time, whole seconds since the Unix epoch.
struct Timestamp {
  int64_t seconds = 0;
  auto operator<=>(const Timestamp&) const = default;
};

}  // namespace app::isodate

namespace base::jsonfield {
template <>
struct CodecFor<app::isodate::Timestamp> {
  static const ValueCodec& Get();
};
}  // namespace base::jsonfield

#endif  // TAMS_APP_SHELL_ISODATE_ISODATE_H_
