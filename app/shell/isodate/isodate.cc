/*
 * Converts between date-time text and seconds since the Unix epoch, and plugs that into the JSON
 * codec for Timestamp fields. Parse checks the fixed layout first and the calendar second, then
 * does plain arithmetic; Format goes the other way and writes UTC. The codec functions at the end
 * wrap these two, so a JSON date is accepted exactly when Parse accepts its text.
 */
#include "app/shell/isodate/isodate.h"

#include <chrono>
#include <cstdio>

namespace app::isodate {
namespace {

// The number of `n` digits at `s[pos]`, or -1.
int Digits(std::string_view s, size_t pos, int n) {
  // A sign or a space is no digit, so a successful result is zero or more and -1 can stand for
  // failure alone.
  if (pos + static_cast<size_t>(n) > s.size()) return -1;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + static_cast<size_t>(i)];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<int64_t> Parse(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS then Z or +HH:MM / -HH:MM.
  if (t.size() != 20 && t.size() != 25) return std::nullopt;
  // The length check above makes every fixed index up to t[19] valid, so the fields can be read
  // before the separators are checked.
  int y = Digits(t, 0, 4), mo = Digits(t, 5, 2), d = Digits(t, 8, 2);
  int h = Digits(t, 11, 2), mi = Digits(t, 14, 2), s = Digits(t, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  int offset = 0;
  if (t.size() == 20) {
    if (t[19] != 'Z') return std::nullopt;
  } else {
    char sign = t[19];
    int oh = Digits(t, 20, 2), om = Digits(t, 23, 2);
    if ((sign != '+' && sign != '-') || t[22] != ':' || oh < 0 || om < 0 || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC by this offset, hence the subtraction at the end: 12:11:12+02:00
    // has offset 7200 and becomes 10:11:12Z.
    offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
  }
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Must come before sys_days, which would turn February 30 into a day in March instead of
  // refusing it.
  if (!ymd.ok()) return std::nullopt;
  int64_t days = sys_days(ymd).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s - offset;
}

std::string Format(int64_t seconds) {
  using namespace std::chrono;
  // Rounds down, where plain division would round towards zero, so that rest stays within 0 to
  // 86399. For -1 this gives day -1 and rest 86399, which is 1969-12-31T23:59:59Z.
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return buf;
}

}  // namespace app::isodate

namespace base::jsonfield {
namespace {

bool TimestampOf(std::string_view text, void* out, Reader& r) {
  std::optional<int64_t> s = app::isodate::Parse(text);
  if (!s) return r.Fail(Problem::kValue, "date", "not an ISO 8601 date-time with whole seconds");
  static_cast<app::isodate::Timestamp*>(out)->seconds = *s;
  return true;
}
bool DecodeTimestamp(const Json& j, void* out, Reader& r, bool null_ok) {
  // An allowed null succeeds and leaves the target as it was.
  if (j.is_null() && null_ok) return true;
  if (j.is_null()) return r.NullFail("date");
  if (!j.is_string()) return r.TypeFail(j, "date");
  return TimestampOf(j.get_ref<const std::string&>(), out, r);
}

template <class J>
void EncodeTimestamp(const void* in, J& out) {
  out = app::isodate::Format(static_cast<const app::isodate::Timestamp*>(in)->seconds);
}

// No timestamp counts as empty, not even 0 seconds, which is a real date.
bool TimestampEmpty(const void*) { return false; }

}  // namespace

const ValueCodec& CodecFor<app::isodate::Timestamp>::Get() {
  static const ValueCodec c{.type_name = "date",
                            .decode = &DecodeTimestamp,
                            .encode = &EncodeTimestamp<Json>,
                            .encode_ordered = &EncodeTimestamp<OrderedJson>,
                            .empty = &TimestampEmpty,
                            .decode_string = &TimestampOf};
  return c;
}

}  // namespace base::jsonfield
