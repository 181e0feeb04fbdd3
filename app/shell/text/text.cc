/*
 * Compares, hashes and case-maps UTF-8 texts, with ICU doing the work in UTF-16. A text that is
 * not ASCII is converted by ToUtf16, mapped through Map16 and converted back by ToUtf8; when the
 * input cannot be converted or mapped, the public functions give it back unchanged. Equal and Hash
 * both rest on Nfc, which is what keeps them consistent, so a change to one must be made to the
 * other.
 */
#include "app/shell/text/text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace app::text {
namespace {

// UTF-8 to UTF-16; false when `s` is not valid UTF-8.
bool ToUtf16(std::string_view s, std::vector<UChar>* out) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  // With no buffer ICU only stores the needed length in n, and U_BUFFER_OVERFLOW_ERROR is the
  // normal outcome. Any other failure means the bytes are not valid UTF-8.
  u_strFromUTF8(nullptr, 0, &n, s.data(), static_cast<int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  // One unit more than the text, for ICU's terminating NUL; the last resize drops it again. The
  // two bytes of "é" give n = 1, a buffer of 2 and a final size of 1.
  out->resize(static_cast<size_t>(n) + 1);
  // ICU functions do nothing when err already holds a failure, so the overflow from the first call
  // must be cleared.
  err = U_ZERO_ERROR;
  u_strFromUTF8(out->data(), n + 1, &n, s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return false;
  out->resize(static_cast<size_t>(n));
  return true;
}

std::string ToUtf8(const UChar* s, int32_t len) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8(nullptr, 0, &n, s, len, &err);
  std::string out(static_cast<size_t>(n), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n, &n, s, len, &err);
  return out;
}

// Applies a UTF-16 case or normal-form function that follows ICU's preflight convention.
template <class F>
bool Map16(const std::vector<UChar>& in, std::vector<UChar>* out, F f) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = f(nullptr, 0, in.data(), static_cast<int32_t>(in.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  // The result can be longer than the input: lower-casing U+0130 turns one unit into two. There is
  // no room for a NUL, which ICU reports as a warning only.
  out->resize(static_cast<size_t>(n));
  err = U_ZERO_ERROR;
  f(out->data(), n, in.data(), static_cast<int32_t>(in.size()), &err);
  return U_SUCCESS(err) || err == U_STRING_NOT_TERMINATED_WARNING;
}

}  // namespace

bool IsAscii(std::string_view s) {
  // Eight bytes at a time: most texts compared are ASCII and this runs for every sort key.
  const char* p = s.data();
  size_t n = s.size();
  uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    // Copied because p need not be aligned for uint64_t. Byte order does not matter, as the mask
    // tests the top bit of all eight bytes.
    std::memcpy(&w, p, 8);
    any |= w;
  }
  for (; n > 0; p++, n--) any |= static_cast<unsigned char>(*p);
  return (any & 0x8080808080808080ull) == 0;
}

std::string Nfc(std::string_view s) {
  if (IsAscii(s)) return std::string(s);
  std::vector<UChar> u, n;
  if (!ToUtf16(s, &u)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  // A shared instance owned by ICU; it must not be closed.
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  if (U_FAILURE(err)) return std::string(s);
  if (unorm2_isNormalized(nfc, u.data(), static_cast<int32_t>(u.size()), &err) && U_SUCCESS(err)) {
    return std::string(s);
  }
  bool ok =
      Map16(u, &n, [nfc](UChar* d, int32_t cap, const UChar* src, int32_t len, UErrorCode* e) {
        return unorm2_normalize(nfc, src, len, d, cap, e);
      });
  if (!ok) return std::string(s);
  return ToUtf8(n.data(), static_cast<int32_t>(n.size()));
}

bool Equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Both sides must be ASCII to stop here: KELVIN SIGN against "K" has one ASCII side and is still
  // equal after Nfc.
  if (IsAscii(a) && IsAscii(b)) return false;
  return Nfc(a) == Nfc(b);
}

size_t Hash(std::string_view s) {
  // The standard gives a string and a string_view with the same characters the same hash, so the
  // two branches agree.
  if (IsAscii(s)) return std::hash<std::string_view>()(s);
  return std::hash<std::string>()(Nfc(s));
}

std::string Lower(std::string_view s) {
  if (IsAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::vector<UChar> u, l;
  if (!ToUtf16(s, &u)) return std::string(s);
  bool ok = Map16(u, &l, [](UChar* d, int32_t cap, const UChar* src, int32_t len, UErrorCode* e) {
    // The empty locale is ICU's root locale; a null one would follow the process's default.
    return u_strToLower(d, cap, src, len, "", e);
  });
  if (!ok) return std::string(s);
  return ToUtf8(l.data(), static_cast<int32_t>(l.size()));
}

std::string Capitalize(std::string_view s) {
  if (s.empty()) return std::string();
  if (IsAscii(s)) {
    std::string out = Lower(s);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
  }
  // The first code point in title case, the rest lower-cased.
  int32_t i = 0;
  UChar32 c = 0;
  // Moves i past one code point and makes c negative on a malformed sequence. For "éTÉ" i becomes
  // 2, so "é" is title-cased and "TÉ" lower-cased.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  if (c < 0) return std::string(s);
  std::vector<UChar> first, titled;
  if (!ToUtf16(s.substr(0, static_cast<size_t>(i)), &first)) return std::string(s);
  bool ok = Map16(first, &titled,
                  [](UChar* d, int32_t cap, const UChar* src, int32_t len, UErrorCode* e) {
                    // Title case differs from upper case for some characters: "ß" becomes "Ss",
                    // not "SS".
                    return u_strToTitle(d, cap, src, len, nullptr, "", e);
                  });
  if (!ok) return std::string(s);
  return ToUtf8(titled.data(), static_cast<int32_t>(titled.size())) +
         Lower(s.substr(static_cast<size_t>(i)));
}

}  // namespace app::text
