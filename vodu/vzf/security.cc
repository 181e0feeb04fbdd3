/*
 * Fetches the extra CA certificates as one JSON text from the bridge and decodes it into a list of
 * strings, all or nothing. An error reported by the bridge is returned before any parsing.
 */
#include "vodu/vzf/security.h"

#include <nlohmann/json.hpp>

#include "base/jsonfield/jsonfield.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/cstr.h"

namespace vodu::vzf {

namespace {
// The longest JSON text parsed here: settings and records of a few kilobytes.
constexpr size_t kMaxBridgeText = 16 << 20;
}  // namespace

base::Result<std::vector<std::string>> SwextSecurityGetExtraCaCerts() {
  TAMS_ASSIGN_OR_RETURN(std::string json, TakeEOrJson(swext_security_get_extra_ca_certs()));
  base::Result<nlohmann::json> parsed = base::jsonfield::ParseText(json, kMaxBridgeText);
  // A failed parse becomes a JSON null, so malformed text and well-formed non-arrays share the
  // error below.
  nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
  if (!j.is_array()) {
    return base::Error(base::ErrorKind::kProtocol, "decode certificates: not a JSON array");
  }
  std::vector<std::string> out;
  for (const auto& e : j) {
    // For example, ["pem",1] fails as a whole rather than returning one certificate; an empty
    // array gives an empty list.
    if (!e.is_string()) {
      return base::Error(base::ErrorKind::kProtocol, "decode certificates: not a string");
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace vodu::vzf
