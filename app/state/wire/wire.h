// File: app/state/wire/wire.h
//
// The records the application exchanges with the service over its control socket and in UI
// events: the VM configuration (`VmConfig`), the answer of the host setup (`SetupInfo`) and the
// parameters that name a Kubernetes object (`K8sNameRequest`).
//
//   VmConfig c;
//   TAMS_RETURN_IF_ERROR(base::jsonfield::Unmarshal(json, c, {.rules = keycase::kReadRules}));
//   base::jsonfield::OrderedJson params = base::jsonfield::EncodeOrdered(c);
//
// Keys. The tables name the record keys ("memoryMib", "docker.setContext"); the service writes
// and reads the snake_case wire keys ("memory_mib", "docker.set_context"), which the readers
// and the request writer of the application convert (app/shell/keycase); the dots stay.
// Every `VmConfig` key but "dataDir" is required; `dataDir` is left out when none. Every
// `SetupInfo` member is optional and left out when none.
//
// Thread safety: plain values.
#ifndef TAMS_APP_STATE_WIRE_WIRE_H_
#define TAMS_APP_STATE_WIRE_WIRE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonfield/jsonfield.h"

namespace app::wire {

struct VmConfig {
  uint64_t memoryMib = 0;
  uint64_t cpu = 0;
  bool rosetta = false;
  std::string networkProxy;
  bool networkBridge = false;
  bool mountHideShared = false;
  std::optional<std::string> dataDir;  // none: the default data location
  bool dockerSetContext = false;
  bool setupUseAdmin = false;
  bool k8sEnable = false;
  bool k8sExposeServices = false;
  bool operator==(const VmConfig& o) const;
};

// One link the privileged helper is to make.
struct PHSymlinkRequest {
  std::string src;
  std::string dest;
  bool operator==(const PHSymlinkRequest& o) const;
};

struct SetupInfo {
  std::optional<std::vector<PHSymlinkRequest>> adminSymlinkCommands;
  std::optional<std::string> adminMessage;
  std::optional<std::string> alertProfileChanged;
  std::optional<std::vector<std::string>> alertRequestAddPaths;
  bool operator==(const SetupInfo& o) const;
};

// The service's answer to GetStatus: its process, whether it announced its readiness, and the
// session bus its UI events go to ("" when it has none).
struct ServiceStatus {
  int64_t pid = 0;
  bool stateReady = false;
  std::string sessionBus;
  bool operator==(const ServiceStatus&) const = default;
};

struct K8sNameRequest {
  std::string namespace_;  // "namespace"
  std::string name;
  bool operator==(const K8sNameRequest& o) const;
};

TAMS_JSON_RECORD(VmConfig);
TAMS_JSON_RECORD(PHSymlinkRequest);
TAMS_JSON_RECORD(SetupInfo);
TAMS_JSON_RECORD(ServiceStatus);
TAMS_JSON_RECORD(K8sNameRequest);

}  // namespace app::wire

#endif  // TAMS_APP_STATE_WIRE_WIRE_H_
