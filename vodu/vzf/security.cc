#include "vodu/vzf/security.h"

#include <nlohmann/json.hpp>

#include "vodu/vzf/cstr.h"
#include "vodu/vzf/native/bridge.h"

namespace vodu::vzf {

base::Result<std::vector<std::string>> SwextSecurityGetExtraCaCerts() {
  TAMS_ASSIGN_OR_RETURN(std::string json, TakeEOrJson(swext_security_get_extra_ca_certs()));
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    return base::Error(base::ErrorKind::kProtocol, "decode certificates: not a JSON array");
  }
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) {
      return base::Error(base::ErrorKind::kProtocol, "decode certificates: not a string");
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace vodu::vzf
