/*
 * Searches text without regard to letter case and formats byte counts. Two ASCII strings are
 * compared directly; otherwise Folded takes both through Nfc, UTF-16 and ICU case folding, and the
 * search runs on the resulting code units. If either conversion fails, the original bytes are
 * searched as they are.
 */
#include "app/shell/text/search.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "app/shell/text/text.h"

namespace app::text {
namespace {

// Case-folded UTF-16 of the normal form; empty when `s` is not valid UTF-8 (compared bytewise
// by the caller then).
bool Folded(std::string_view s, std::vector<UChar>* out) {
  const std::string nfc = Nfc(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  // With no buffer ICU only measures: n receives the length, and the overflow error is the
  // expected outcome.
  u_strFromUTF8(nullptr, 0, &n, nfc.data(), static_cast<int32_t>(nfc.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  std::vector<UChar> u(static_cast<size_t>(n) + 1);
  // ICU functions return at once when handed a failure code, so the overflow has to be cleared
  // first.
  err = U_ZERO_ERROR;
  u_strFromUTF8(u.data(), n + 1, &n, nfc.data(), static_cast<int32_t>(nfc.size()), &err);
  if (U_FAILURE(err)) return false;
  err = U_ZERO_ERROR;
  // Measured anew because folding can lengthen the text, as when ß becomes ss.
  int32_t m = u_strFoldCase(nullptr, 0, u.data(), n, U_FOLD_CASE_DEFAULT, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  out->assign(static_cast<size_t>(m) + 1, 0);
  err = U_ZERO_ERROR;
  u_strFoldCase(out->data(), m + 1, u.data(), n, U_FOLD_CASE_DEFAULT, &err);
  if (U_FAILURE(err)) return false;
  // Drops the room for the terminator; a zero left at the end of the query would spoil matches.
  out->resize(static_cast<size_t>(m));
  return true;
}

}  // namespace

bool ContainsIgnoringCase(std::string_view text, std::string_view query) {
  if (query.empty()) return true;
  if (IsAscii(text) && IsAscii(query)) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (query.size() > text.size()) return false;
    for (size_t i = 0; i + query.size() <= text.size(); ++i) {
      size_t j = 0;
      while (j < query.size() && lower(text[i + j]) == lower(query[j])) ++j;
      if (j == query.size()) return true;
    }
    return false;
  }
  std::vector<UChar> t, q;
  if (!Folded(text, &t) || !Folded(query, &q)) return text.find(query) != std::string_view::npos;
  return std::u16string_view(reinterpret_cast<const char16_t*>(t.data()), t.size())
             .find(std::u16string_view(reinterpret_cast<const char16_t*>(q.data()), q.size())) !=
         std::u16string_view::npos;
}

std::string FormatByteCount(int64_t bytes) {
  const bool negative = bytes < 0;
  // The magnitude of INT64_MIN does not fit an int64_t; as unsigned it does.
  const uint64_t n = negative ? uint64_t(0) - uint64_t(bytes) : uint64_t(bytes);
  std::string sign = negative ? "-" : "";
  if (n == 1) return sign + "1 byte";
  if (n < 1000) return sign + std::to_string(n) + " bytes";
  // EB suffices: the largest magnitude, 2^63, prints as 9.2 EB.
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double v = double(n) / 1000.0;
  size_t unit = 0;
  // Move up a unit where one decimal would round to 1000.0.
  while (unit + 1 < std::size(kUnits) && v >= 999.95) {
    // 999,949 bytes stay "999.9 kB", while 999,950 reach 999.95 and become "1.0 MB".
    v /= 1000.0;
    ++unit;
  }
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return sign + buf;
}

}  // namespace app::text
