#include "vodu/vmtypes/vmtypes.h"

#include <cctype>

namespace vodu::vmtypes {
namespace {

using nlohmann::json;

base::Status CheckObject(const json& j) {
  if (j.is_null() || j.is_object()) return base::Ok();
  return base::Error(base::ErrorKind::kInvalidArgument, "params must be an object");
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

base::Status GetString(const json& j, const char* key, std::string* out) {
  const json* it = FindKey(j, key);
  if (it == nullptr || it->is_null()) return base::Ok();
  if (!it->is_string()) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid params: \"", key,
                           "\" must be a string");
  }
  *out = it->get<std::string>();
  return base::Ok();
}

base::Status GetStringMap(const json& j, const char* key, std::string_view alias,
                          std::map<std::string, std::string>* out) {
  const json* it = FindKey(j, key, alias);
  if (it == nullptr || it->is_null()) return base::Ok();
  auto error = [key] {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid params: \"", key,
                           "\" must be an object of strings");
  };
  if (!it->is_object()) return error();
  out->clear();
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return error();
    (*out)[k] = v.get<std::string>();
  }
  return base::Ok();
}

}  // namespace

const json* FindKey(const json& j, std::string_view key, std::string_view alias) {
  if (!j.is_object()) return nullptr;
  auto exact = j.find(key);
  if (exact != j.end()) return &*exact;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), key) || (!alias.empty() && EqualFold(it.key(), alias))) return &*it;
  }
  return nullptr;
}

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
  const json* it = FindKey(j, "environ");
  if (it == nullptr || it->is_null()) return base::Ok();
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

void to_json(json& j, const VolumeCreateOptions& r) {
  j = json::object();
  if (!r.Name.empty()) j["Name"] = r.Name;
  if (!r.Labels.empty()) j["Labels"] = r.Labels;
  if (!r.Driver.empty()) j["Driver"] = r.Driver;
  if (!r.DriverOpts.empty()) j["DriverOpts"] = r.DriverOpts;
}

base::Status Decode(const json& j, VolumeCreateOptions* out) {
  TAMS_RETURN_IF_ERROR(CheckObject(j));
  TAMS_RETURN_IF_ERROR(GetString(j, "Name", &out->Name));
  TAMS_RETURN_IF_ERROR(GetStringMap(j, "Labels", {}, &out->Labels));
  TAMS_RETURN_IF_ERROR(GetString(j, "Driver", &out->Driver));
  return GetStringMap(j, "DriverOpts", "driver_opts", &out->DriverOpts);
}

}  // namespace vodu::vmtypes
