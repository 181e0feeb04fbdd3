// File: app/shell/text/text.h
//
// Texts as the application compares them: two texts are equal when they are canonically
// equivalent (the same characters after Unicode normalisation form C), so "é" written as one
// code point equals "e" followed by a combining acute accent. Also the Unicode case mappings
// the key conversion of JSON documents needs.
//
//   if (app::text::Equal(a.name, b.name)) ...
//   size_t h = app::text::Hash(name);         // consistent with Equal
//
// Texts are UTF-8. Pure ASCII takes a fast path (ASCII is its own normal form); anything else
// goes through ICU's C interface. Text that is not valid UTF-8 is compared byte for byte (it
// only reaches here from our own callers: JSON input is checked by its parser).
//
// Thread safety: every function may be called from any thread.
#ifndef TAMS_APP_SHELL_TEXT_TEXT_H_
#define TAMS_APP_SHELL_TEXT_TEXT_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace app::text {

// Whether every byte is below 0x80.
bool IsAscii(std::string_view s);

// `s` in normalisation form C (unchanged when it already is, or is not valid UTF-8).
std::string Nfc(std::string_view s);

// Canonical equivalence.
bool Equal(std::string_view a, std::string_view b);

// A hash of the normal form: Equal texts hash alike.
size_t Hash(std::string_view s);

// Full Unicode lower-casing (root locale).
std::string Lower(std::string_view s);

// The first character upper-cased (title case), the rest lower-cased.
std::string Capitalize(std::string_view s);

// Field-by-field equality of record members with texts compared by Equal: Same on two
// strings, optionals (absent equals only absent), lists (element by element, in order) and
// maps (as sets of entries); any other type by its own ==.
template <class T>
bool Same(const T& a, const T& b);
template <class T>
bool Same(const std::optional<T>& a, const std::optional<T>& b);
template <class T>
bool Same(const std::vector<T>& a, const std::vector<T>& b);
template <class T>
bool Same(const std::map<std::string, T>& a, const std::map<std::string, T>& b);
inline bool Same(const std::string& a, const std::string& b) { return Equal(a, b); }

template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}
template <class T>
bool Same(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || Same(*a, *b);
}
template <class T>
bool Same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}
template <class T>
bool Same(const std::map<std::string, T>& a, const std::map<std::string, T>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) {
      // A key written in another canonically equivalent form.
      for (it = b.begin(); it != b.end() && !Equal(it->first, k); ++it) {
      }
      if (it == b.end()) return false;
    }
    if (!Same(v, it->second)) return false;
  }
  return true;
}

}  // namespace app::text

#endif  // TAMS_APP_SHELL_TEXT_TEXT_H_
