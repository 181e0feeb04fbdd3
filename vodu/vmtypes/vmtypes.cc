#include "vodu/vmtypes/vmtypes.h"

namespace vodu::vmtypes {
namespace {

using nlohmann::json;

base::Status CheckObject(const json& j) {
  if (j.is_null() || j.is_object()) return base::Ok();
  return base::Error(base::ErrorKind::kInvalidArgument, "params must be an object");
}

base::Status GetString(const json& j, const char* key, std::string* out) {
  if (!j.is_object()) return base::Ok();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid params: \"", key,
                           "\" must be a string");
  }
  *out = it->get<std::string>();
  return base::Ok();
}

}  // namespace

void to_json(json& j, const IDRequest& r) { j = json{{"id", r.id}}; }
void to_json(json& j, const K8sNameRequest& r) { j = json{{"namespace", r.ns}, {"name", r.name}}; }
void to_json(json& j, const EnvReport& r) { j = json{{"environ", r.environ}}; }
void to_json(json& j, const InternalSetDockerRemoteCtxAddrRequest& r) {
  j = json{{"addr", r.addr}};
}

base::Status Decode(const json& j, IDRequest* out) {
  TAMS_RETURN_IF_ERROR(CheckObject(j));
  return GetString(j, "id", &out->id);
}

base::Status Decode(const json& j, K8sNameRequest* out) {
  TAMS_RETURN_IF_ERROR(CheckObject(j));
  TAMS_RETURN_IF_ERROR(GetString(j, "namespace", &out->ns));
  return GetString(j, "name", &out->name);
}

base::Status Decode(const json& j, EnvReport* out) {
  TAMS_RETURN_IF_ERROR(CheckObject(j));
  if (!j.is_object()) return base::Ok();
  auto it = j.find("environ");
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "invalid params: \"environ\" must be a list of strings");
  }
  out->environ.clear();
  for (const json& e : *it) {
    if (!e.is_string()) {
      return base::Error(base::ErrorKind::kInvalidArgument,
                         "invalid params: \"environ\" must be a list of strings");
    }
    out->environ.push_back(e.get<std::string>());
  }
  return base::Ok();
}

base::Status Decode(const json& j, InternalSetDockerRemoteCtxAddrRequest* out) {
  TAMS_RETURN_IF_ERROR(CheckObject(j));
  return GetString(j, "addr", &out->addr);
}

}  // namespace vodu::vmtypes
