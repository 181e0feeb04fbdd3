// File: vodu/envutil/envutil.h
//
// Conversions between environment lists ("NAME=value" entries) and maps.
//
//   EnvMap m = vodu::envutil::ToMap({"B=1", "A=2"});
//   std::vector<std::string> env = vodu::envutil::ToPairs(m);   // {"A=2", "B=1"}
//
// Contract: `ToMap` splits each entry at its first "=", skips entries without one, and lets a
// later duplicate win. `ToPairs` gives "name=value" sorted in ascending byte order.
// Thread safety: pure functions.
#ifndef TAMS_VODU_ENVUTIL_ENVUTIL_H_
#define TAMS_VODU_ENVUTIL_ENVUTIL_H_

#include <map>
#include <string>
#include <vector>

namespace vodu::envutil {

using EnvMap = std::map<std::string, std::string>;

EnvMap ToMap(const std::vector<std::string>& entries);
std::vector<std::string> ToPairs(const EnvMap& env);

}  // namespace vodu::envutil

#endif  // TAMS_VODU_ENVUTIL_ENVUTIL_H_
