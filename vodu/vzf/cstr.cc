/*
 * Carries text over the C boundary: malloc'd copies go in, and returned text is copied into a
 * std::string and freed, so a caller must not touch the passed pointer afterwards.
 */
#include "vodu/vzf/cstr.h"

#include <cstdlib>
#include <cstring>

namespace vodu::vzf {

CStr::CStr(const std::string& s) {
  p_ = static_cast<char*>(malloc(s.size() + 1));
  if (!p_) abort();
  memcpy(p_, s.data(), s.size());
  p_[s.size()] = '\0';
}

CStr::~CStr() { free(p_); }

base::Status ErrFromC(char* err) {
  if (!err) return base::Ok();
  std::string msg(err);
  free(err);
  return base::Error(base::ErrorKind::kUnknown, std::move(msg));
}

std::string TakeText(char* text) {
  if (!text) return std::string();
  std::string s(text);
  free(text);
  return s;
}

base::Result<std::string> TakeEOrJson(char* text) {
  // Null or empty text counts as success and gives an empty string.
  std::string s = TakeText(text);
  if (!s.empty() && s[0] == 'E') return base::Error(base::ErrorKind::kUnknown, s.substr(1));
  return s;
}

}  // namespace vodu::vzf
