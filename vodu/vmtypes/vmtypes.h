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
//
//   vmtypes::EnvReport r{.environ = {"PATH=/bin"}};
//   nlohmann::json j = r;                          // {"environ":["PATH=/bin"]}
//   auto back = vmtypes::FromParams<vmtypes::EnvReport>(j);   // Result<EnvReport>
//
// Decoding is strict about types ("environ" must be a list of strings) and lenient about
// absent keys (they keep their default), like the interface's other clients expect. A type
// mismatch gives an error of kind kInvalidArgument naming the key.
//
// Thread safety: plain values.
#ifndef TAMS_VODU_VMTYPES_VMTYPES_H_
#define TAMS_VODU_VMTYPES_VMTYPES_H_

#include <nlohmann/json.hpp>
#include <string>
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

void to_json(nlohmann::json& j, const IDRequest& r);
void to_json(nlohmann::json& j, const K8sNameRequest& r);
void to_json(nlohmann::json& j, const EnvReport& r);
void to_json(nlohmann::json& j, const InternalSetDockerRemoteCtxAddrRequest& r);

base::Status Decode(const nlohmann::json& j, IDRequest* out);
base::Status Decode(const nlohmann::json& j, K8sNameRequest* out);
base::Status Decode(const nlohmann::json& j, EnvReport* out);
base::Status Decode(const nlohmann::json& j, InternalSetDockerRemoteCtxAddrRequest* out);

// Decodes a params object (null counts as an empty object) into T.
template <class T>
base::Result<T> FromParams(const nlohmann::json& params) {
  T out{};
  TAMS_RETURN_IF_ERROR(Decode(params, &out));
  return out;
}

}  // namespace vodu::vmtypes

#endif  // TAMS_VODU_VMTYPES_VMTYPES_H_
