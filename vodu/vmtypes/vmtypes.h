// File: vodu/vmtypes/vmtypes.h
//
// Parameter records of the control interface, shared by the control server and its clients.
// Each record converts to and from the JSON object that travels as a JSON-RPC request's
// "params" through its field table (base/jsonfield/jsonfield.h); the JSON keys are part of the
// interface:
//
//   IDRequest                              {"id": string}
//   K8sNameRequest                         {"namespace": string, "name": string}
//   EnvReport                              {"environ": [string, ...]}   (entries "name=value")
//   InternalSetDockerRemoteCtxAddrRequest  {"addr": string}
//   VolumeCreateOptions                    {"Name": string, "Labels": {string: string},
//                                           "Driver": string, "DriverOpts": {string: string}}
//
//   vmtypes::EnvReport r{.environ = {"PATH=/bin"}};
//   nlohmann::json j = base::jsonfield::Encode(r);            // {"environ":["PATH=/bin"]}
//   auto back = vmtypes::FromParams<vmtypes::EnvReport>(j);   // Result<EnvReport>
//
// Decoding (kParamsRead) is strict about types ("environ" must be a list of strings, null
// inside it included) and lenient about absent keys and null members (they keep their
// default), like the interface's other clients expect. A failure gives an error of kind
// kInvalidArgument naming the key: `invalid params: "id" must be a string`, or `params must be
// an object`.
//
// Keys are matched as the interface's clients send them: exactly first, then without regard to
// letter case (the desktop application converts its keys to snake case and so sends "name"
// where Docker's own record says "Name"). A key that matches no field is ignored. The one
// Docker key that snake case changes beyond letter case, "DriverOpts", is also accepted as
// "driver_opts". When several keys match one field, the exact one wins, else the first.
//
// Encoding writes the interface's own keys, sorted; `environ` is [] when empty; a
// VolumeCreateOptions leaves out every empty member, as the engine expects.
//
// Thread safety: plain values.
#ifndef TAMS_VODU_VMTYPES_VMTYPES_H_
#define TAMS_VODU_VMTYPES_VMTYPES_H_

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/jsonfield/jsonfield.h"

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

TAMS_JSON_RECORD(IDRequest);
TAMS_JSON_RECORD(K8sNameRequest);
TAMS_JSON_RECORD(EnvReport);
TAMS_JSON_RECORD(InternalSetDockerRemoteCtxAddrRequest);
TAMS_JSON_RECORD(VolumeCreateOptions);

// The reading of params (see the file comment).
base::Error ParamsErrorText(const base::jsonfield::DecodeFailure& f);
inline constexpr base::jsonfield::ReadOptions kParamsRead{.rules = {.fold_case = true,
                                                                    .require_fields = false,
                                                                    .null_fields = true,
                                                                    .null_elements = false},
                                                          .text = &ParamsErrorText};

// Decodes a params object (null counts as an empty object) into T.
template <class T>
base::Result<T> FromParams(const nlohmann::json& params) {
  T out{};
  TAMS_RETURN_IF_ERROR(base::jsonfield::Unmarshal(params, out, kParamsRead));
  return out;
}

}  // namespace vodu::vmtypes

#endif  // TAMS_VODU_VMTYPES_VMTYPES_H_
