// File: vodu/vmtypes/vmtypes.h
//
// Parameter records of the control interface, shared by the control server and its clients.
// Each record converts to and from the JSON object that travels as a JSON-RPC request's
// "params"; the JSON keys are part of the interface:
//
//   IDRequest                              {"id": string}
//   K8sNameRequest                         {"namespace": string, "name": string}
//   EnvReport                              {"environ": [string, ...]}   (entries "name=value")
//   InternalSetDockerRemoteCtxAddrRequest  {"addr": string}
//   VolumeCreateOptions                    {"Name": string, "Labels": {string: string},
//                                           "Driver": string, "DriverOpts": {string: string}}
//
//   vmtypes::EnvReport r{.environ = {"PATH=/bin"}};
//   nlohmann::json j = r;                          // {"environ":["PATH=/bin"]}
//   auto back = vmtypes::FromParams<vmtypes::EnvReport>(j);   // Result<EnvReport>
//
// Decoding is strict about types ("environ" must be a list of strings) and lenient about
// absent keys (they keep their default), like the interface's other clients expect. A type
// mismatch gives an error of kind kInvalidArgument naming the key.
//
// Keys are matched as the interface's clients send them: exactly first, then without regard to
// letter case (the desktop application converts its keys to snake case and so sends "name"
// where Docker's own record says "Name"). A key that matches no field is ignored. The one
// Docker key that snake case changes beyond letter case, "DriverOpts", is also accepted as
// "driver_opts". When several keys match one field, the exact one wins, else the first.
//
// Encoding writes the interface's own keys; a VolumeCreateOptions leaves out every empty
// member, as the engine expects.
//
// Thread safety: plain values.
#ifndef TAMS_VODU_VMTYPES_VMTYPES_H_
#define TAMS_VODU_VMTYPES_VMTYPES_H_

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vodu::vmtypes {

struct IDRequest {
  std::string id;
};

struct K8sNameRequest {
  std::string ns;  // JSON key "namespace"
  std::string name;
};

struct EnvReport {
  std::vector<std::string> environ;
};

struct InternalSetDockerRemoteCtxAddrRequest {
  std::string addr;
};

// Docker's volume creation options, relayed to the engine as they are.
struct VolumeCreateOptions {
  std::string Name;
  std::map<std::string, std::string> Labels;
  std::string Driver;
  std::map<std::string, std::string> DriverOpts;
};

void to_json(nlohmann::json& j, const IDRequest& r);
void to_json(nlohmann::json& j, const K8sNameRequest& r);
void to_json(nlohmann::json& j, const EnvReport& r);
void to_json(nlohmann::json& j, const InternalSetDockerRemoteCtxAddrRequest& r);
void to_json(nlohmann::json& j, const VolumeCreateOptions& r);

base::Status Decode(const nlohmann::json& j, IDRequest* out);
base::Status Decode(const nlohmann::json& j, K8sNameRequest* out);
base::Status Decode(const nlohmann::json& j, EnvReport* out);
base::Status Decode(const nlohmann::json& j, InternalSetDockerRemoteCtxAddrRequest* out);
base::Status Decode(const nlohmann::json& j, VolumeCreateOptions* out);

// The member of object `j` for `key` under the matching rule above (`alias`, when given, is
// one more spelling that matches without regard to case); null when none matches or `j` is not
// an object.
const nlohmann::json* FindKey(const nlohmann::json& j, std::string_view key,
                              std::string_view alias = {});

// Decodes a params object (null counts as an empty object) into T.
template <class T>
base::Result<T> FromParams(const nlohmann::json& params) {
  T out{};
  TAMS_RETURN_IF_ERROR(Decode(params, &out));
  return out;
}

}  // namespace vodu::vmtypes

#endif  // TAMS_VODU_VMTYPES_VMTYPES_H_
