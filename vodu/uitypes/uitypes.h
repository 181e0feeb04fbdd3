// File: vodu/uitypes/uitypes.h
//
// The UI event: the one JSON document through which the service tells the application about
// every change (a new service process, readiness, the configuration, the guest's machines and
// Docker objects, Kubernetes objects, the Docker machine's exit). Every member may be null; a
// sender fills only the members it has news for. Also the `Notification` record of a user
// notification the guest asks for.
//
//   UIEvent e;
//   e.Vodu = VoduEvent{.NewDaemonPid = getpid()};
//   std::string json = Encode(e);
//   // {"vodu":{"newDaemonPid":123,"stateReady":false,"vmConfig":null},"rada":null,
//   //  "docker":null,"k8s":null}
//
// Contract:
// - Every member is written, as null when absent, in the order vodu, rada, docker, k8s;
//   `exited.message` is left out when empty. Keys are camelCase, except inside `vmConfig`,
//   which carries the configuration with its file keys (snake_case).
// - `vmConfig` is always encoded in its redacted form: proxy credentials never leave the
//   service in a UI event.
// - The guest's lists (machines, containers, volumes, images, disk usage) and the Kubernetes
//   member are opaque JSON: the service relays what the guest sent without decoding it.
//
// Thread safety: plain values.
#ifndef TAMS_VODU_UITYPES_UITYPES_H_
#define TAMS_VODU_UITYPES_UITYPES_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/jsonfield/jsonfield.h"
#include "vodu/vmconfig/vmconfig.h"

namespace vodu::uitypes {

struct VoduEvent {
  std::optional<int64_t> NewDaemonPid;
  bool StateReady = false;
  std::optional<vmconfig::VmConfig> VmConfig;
};

struct RadaEvent {
  std::optional<nlohmann::json> CurrentMachines;  // list of machine records
};

// The Docker machine has stopped.
struct ExitEvent {
  int64_t Status = 0;
  std::string Message;
};

struct DockerEvent {
  std::optional<nlohmann::json> CurrentContainers;
  std::optional<nlohmann::json> CurrentVolumes;
  std::optional<nlohmann::json> CurrentImages;
  std::optional<nlohmann::json> CurrentSystemDf;
  std::optional<ExitEvent> Exited;
};

struct UIEvent {
  std::optional<VoduEvent> Vodu;
  std::optional<RadaEvent> Rada;
  std::optional<DockerEvent> Docker;
  std::optional<nlohmann::json> K8s;
};

// A user notification the guest asks for (host-control `Notify`).
struct Notification {
  std::string Title;
  std::string Message;
  std::string Subtitle;
  bool Silent = false;
  std::string URL;
};

// JSON field tables (written in the order of the members above).
TAMS_JSON_RECORD(VoduEvent);
TAMS_JSON_RECORD(RadaEvent);
TAMS_JSON_RECORD(ExitEvent);
TAMS_JSON_RECORD(DockerEvent);
TAMS_JSON_RECORD(UIEvent);

// Compact JSON text of the event.
std::string Encode(const UIEvent& e);
// Decodes a document: keys matched exactly, absent or null members absent, the configuration
// read as its file is (vmconfig/filejson.h). Errors, of kind kInvalidArgument, name the member
// that did not decode ("ui event: bad docker.exited.status"). The service checks what the
// guest sends with it; the application reads the same documents with the strict rules.
base::Result<UIEvent> Decode(std::string_view text);

// The documents the service itself sends.
UIEvent NewDaemonEvent(int64_t pid);
UIEvent StateReadyEvent(const vmconfig::VmConfig& config);
UIEvent ConfigChangedEvent(const vmconfig::VmConfig& config);
UIEvent DockerExitedEvent(int64_t status, std::string message);

}  // namespace vodu::uitypes

#endif  // TAMS_VODU_UITYPES_UITYPES_H_
