// File: rada/sclient/records.h
//
// The records of the machine manager that runs inside the guest: a Linux machine
// (`ContainerRecord` with its `ImageSpec`, `MachineConfig` and state) and the parameter records
// of its JSON-RPC methods, with their JSON keys. The same machine records travel in the UI event.
//
//   rada::sclient::ContainerRecord m;
//   TAMS_RETURN_IF_ERROR(base::jsonfield::Parse(text, m, kMaxBytes));
//   if (rada::sclient::CanTransitionTo(m.State, rada::sclient::kStateStarting, false)) ...
//
// JSON: every field is always written (no field is left out when empty); keys are snake_case as
// the machine manager uses them; decoding ignores unknown keys and reads null as the zero value.
// On the wire (base::jsonfield::Encode) keys are sorted; EncodeOrdered writes a machine record
// in the order of its members, as the command-line tool shows it.
// `CreateRequest.user_password` is null when no password is given and "" for an empty one.
//
// Thread safety: plain values.
#ifndef TAMS_RADA_SCLIENT_RECORDS_H_
#define TAMS_RADA_SCLIENT_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonfield/jsonfield.h"

namespace rada::sclient {

using base::jsonfield::Json;

// A machine's state as the machine manager names it: one of the six constants below. Other
// strings decode as they are and allow no transition.
using ContainerState = std::string;

inline constexpr std::string_view kStateCreating = "creating";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopping = "stopping";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateDeleting = "deleting";

// Which log of a machine is asked for ("log" or "console").
using LogType = std::string;
inline constexpr std::string_view kLogTypeLog = "log";
inline constexpr std::string_view kLogTypeConsole = "console";

// The distribution a machine was created from.
struct ImageSpec {
  std::string Distro;   // "distro": the distribution's image name
  std::string Version;  // "version"
  std::string Arch;     // "arch": processor architecture
  std::string Variant;  // "variant"
};

// Machine options.
struct MachineConfig {
  bool Isolated = false;  // "isolated"
};

// One Linux machine.
struct ContainerRecord {
  std::string ID;        // "id"
  std::string Name;      // "name"
  ImageSpec Image;       // "image"
  MachineConfig Config;  // "config"
  bool Builtin = false;  // "builtin": provided by the system itself (such as the Docker machine)
  ContainerState State;  // "state"
};

// CanTransitionTo: whether a machine may move from state `from` to state `to`. From "creating"
// the moves to "starting" and "deleting" are allowed only when `creating_allowed` is set.
bool CanTransitionTo(std::string_view from, std::string_view to, bool creating_allowed);

// Parameter records.
struct CreateRequest {
  std::string Name;                         // "name"
  ImageSpec Image;                          // "image"
  std::optional<std::string> UserPassword;  // "user_password": null when not given
};
struct GetByIDRequest {
  std::string ID;  // "id"
};
struct GetByNameRequest {
  std::string Name;  // "name"
};
struct SetDefaultUsernameRequest {
  std::string Username;  // "username"
};
struct ContainerRenameRequest {
  ContainerRecord Container;  // "container"
  std::string NewName;        // "new_name"
};
struct ContainerGetLogsRequest {
  ContainerRecord Container;  // "container"
  LogType Type;               // "type"
};
struct InternalReportStoppedRequest {
  std::string ID;  // "id"
};
struct InternalDockerMigrationLoadImageRequest {
  std::vector<std::string> RemoteImageNames;  // "remote_image_id": the image id, then its tags
};
struct InternalDockerMigrationRunSyncServerRequest {
  int64_t Port = 0;   // "port"
  std::string Token;  // "token", omitted when empty: the secret every stream must carry
};
struct InternalDockerMigrationWaitSyncRequest {
  uint64_t JobID = 0;  // "job_id"
};
// The header that the Docker data migration sends on the sync connection.
struct InternalDockerMigrationSyncDirsRequest {
  uint64_t JobID = 0;             // "job_id"
  std::vector<std::string> Dirs;  // "dirs"
  std::string Token;              // "token", omitted when empty
};

// The JSON field table of every record above (base/jsonfield/jsonfield.h).
TAMS_JSON_RECORD(ImageSpec);
TAMS_JSON_RECORD(MachineConfig);
TAMS_JSON_RECORD(ContainerRecord);
TAMS_JSON_RECORD(CreateRequest);
TAMS_JSON_RECORD(GetByIDRequest);
TAMS_JSON_RECORD(GetByNameRequest);
TAMS_JSON_RECORD(SetDefaultUsernameRequest);
TAMS_JSON_RECORD(ContainerRenameRequest);
TAMS_JSON_RECORD(ContainerGetLogsRequest);
TAMS_JSON_RECORD(InternalReportStoppedRequest);
TAMS_JSON_RECORD(InternalDockerMigrationLoadImageRequest);
TAMS_JSON_RECORD(InternalDockerMigrationRunSyncServerRequest);
TAMS_JSON_RECORD(InternalDockerMigrationWaitSyncRequest);
TAMS_JSON_RECORD(InternalDockerMigrationSyncDirsRequest);

}  // namespace rada::sclient

#endif  // TAMS_RADA_SCLIENT_RECORDS_H_
