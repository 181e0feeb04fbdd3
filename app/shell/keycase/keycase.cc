#include "app/shell/keycase/keycase.h"

#include <vector>

#include "app/shell/text/text.h"

namespace app::keycase {

bool FromSnakeCaseMap(std::string_view key, std::string* out) {
  // Every key of a document comes here and most have no underscore: a plain loop over the
  // few bytes of a key costs less than a call to memchr.
  bool underscore = false;
  for (char c : key) underscore |= c == '_';
  if (!underscore) return false;
  size_t first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return false;
  size_t last = key.find_last_not_of('_');
  std::string_view inner = key.substr(first, last - first + 1);
  out->assign(key.substr(0, first));
  bool first_word = true;
  size_t pos = 0;
  while (pos <= inner.size()) {
    size_t end = inner.find('_', pos);
    if (end == std::string_view::npos) end = inner.size();
    std::string_view word = inner.substr(pos, end - pos);
    if (!word.empty()) {
      out->append(first_word ? text::Lower(word) : text::Capitalize(word));
      first_word = false;
    }
    pos = end + 1;
  }
  out->append(key.substr(last + 1));
  return true;
}

std::string FromSnakeCase(std::string_view key) {
  std::string out;
  if (!FromSnakeCaseMap(key, &out)) return std::string(key);
  return out;
}

namespace {
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
}  // namespace

std::string ToSnakeCase(std::string_view key) {
  if (key.empty()) return std::string();
  std::vector<std::string_view> words;
  size_t word_start = 0;
  size_t i = 1;
  while (i < key.size()) {
    if (!IsUpper(key[i])) {
      ++i;
      continue;
    }
    // An upper-case letter ends the current word.
    words.push_back(key.substr(word_start, i - word_start));
    if (i + 1 < key.size() && IsLower(key[i + 1])) {
      // "Word": the next word starts at the capital.
      word_start = i;
      i += 2;
      continue;
    }
    // A run of capitals: up to the character before the next lower-case letter.
    size_t lower = i + 1;
    while (lower < key.size() && !IsLower(key[lower])) ++lower;
    if (lower >= key.size()) {
      word_start = i;
      i = key.size();
      break;
    }
    words.push_back(key.substr(i, lower - 1 - i));
    word_start = lower - 1;
    i = lower + 1;
  }
  words.push_back(key.substr(word_start));
  std::string out;
  for (std::string_view w : words) {
    if (w.empty()) continue;
    if (!out.empty()) out.push_back('_');
    for (char c : w) out.push_back(IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

bool ToSnakeCaseMap(std::string_view key, std::string* out) {
  *out = ToSnakeCase(key);
  return *out != key;
}

}  // namespace app::keycase
