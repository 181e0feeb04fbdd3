#include "app/shell/keycase/keycase.h"

#include <vector>

namespace app::shell::keycase {
namespace {

bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
char ToLower(char c) { return Upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpper(char c) { return Lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

size_t FindIf(std::string_view s, size_t from, bool (*pred)(char)) {
  for (size_t i = from; i < s.size(); ++i) {
    if (pred(s[i])) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string camelToSnake(std::string_view key) {
  if (key.empty()) return std::string();
  std::vector<std::string_view> words;
  size_t word_start = 0;
  size_t search = 1;
  for (;;) {
    size_t upper = FindIf(key, search, &Upper);
    if (upper == std::string_view::npos) break;
    words.push_back(key.substr(word_start, upper - word_start));
    size_t lower = FindIf(key, upper, &Lower);
    if (lower == std::string_view::npos) {
      word_start = upper;
      search = key.size();
      break;
    }
    if (lower == upper + 1) {
      word_start = upper;
    } else {
      words.push_back(key.substr(upper, lower - 1 - upper));
      word_start = lower - 1;
    }
    search = lower + 1;
  }
  words.push_back(key.substr(word_start));
  std::string out;
  out.reserve(key.size() + words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += '_';
    for (char c : words[i]) out += ToLower(c);
  }
  return out;
}

std::string snakeToCamel(std::string_view key) {
  size_t first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return std::string(key);
  size_t last = key.find_last_not_of('_');
  std::string_view inner = key.substr(first, last - first + 1);
  if (inner.find('_') == std::string_view::npos) return std::string(key);
  std::string out(key.substr(0, first));
  bool first_piece = true;
  size_t i = 0;
  while (i < inner.size()) {
    size_t end = inner.find('_', i);
    if (end == std::string_view::npos) end = inner.size();
    std::string_view piece = inner.substr(i, end - i);
    i = end + 1;
    if (piece.empty()) continue;
    for (size_t k = 0; k < piece.size(); ++k) {
      out += (k == 0 && !first_piece) ? ToUpper(piece[k]) : ToLower(piece[k]);
    }
    first_piece = false;
  }
  out += key.substr(last + 1);
  return out;
}

bool CamelToSnakeKey(std::string_view key, std::string* out) {
  if (FindIf(key, 1, &Upper) == std::string_view::npos) return false;
  std::string s = camelToSnake(key);
  if (s == key) return false;
  *out = std::move(s);
  return true;
}

bool SnakeToCamelKey(std::string_view key, std::string* out) {
  if (key.find('_') == std::string_view::npos) return false;
  std::string s = snakeToCamel(key);
  if (s == key) return false;
  *out = std::move(s);
  return true;
}

}  // namespace app::shell::keycase
