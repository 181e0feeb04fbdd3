#include "vodu/envutil/envutil.h"

namespace vodu::envutil {

EnvMap ToMap(const std::vector<std::string>& entries) {
  EnvMap m;
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

std::vector<std::string> ToPairs(const EnvMap& env) {
  // std::map orders its keys by byte value, so the pairs come out sorted.
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace vodu::envutil
