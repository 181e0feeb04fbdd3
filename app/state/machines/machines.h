// File: app/state/machines/machines.h
//
// The application's records of the Linux machines the machine manager runs: a machine
// (`ContainerRecord`), its image and settings, its state, and the two request records the
// application sends ("Create", "ContainerRename"). Machine lists arrive in UI events; the
// records are read strictly: every key a record names must be present with a value of its type
// (null is not a value), a state outside the six texts fails the record, and so the whole
// document around it. Keys the records do not name are ignored.
//
//   ContainerRecord m;
//   TAMS_RETURN_IF_ERROR(base::jsonfield::Unmarshal(json, m, {.rules = keycase::kReadRules}));
//   if (m.isRunning()) ...
//
// Texts compare as texts (canonically equivalent texts are equal).
//
// Thread safety: plain values.
#ifndef TAMS_APP_STATE_MACHINES_MACHINES_H_
#define TAMS_APP_STATE_MACHINES_MACHINES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/enumtext/enumtext.h"
#include "base/jsonfield/jsonfield.h"

namespace app::machines {

// The state of a machine; the order has no meaning beyond the list.
enum class ContainerState : uint8_t { creating, starting, running, stopping, stopped, deleting };
inline constexpr std::string_view kContainerStateTexts[] = {"creating", "starting", "running",
                                                            "stopping", "stopped",  "deleting"};
constexpr std::span<const std::string_view> EnumTexts(ContainerState) {
  return kContainerStateTexts;
}
constexpr std::string_view EnumName(ContainerState) { return "ContainerState"; }

struct ImageSpec {
  std::string distro;   // image name of the distribution ("archlinux")
  std::string version;  // version key ("bookworm")
  std::string arch;     // "amd64"
  std::string variant;  // empty in every request the application builds
  bool operator==(const ImageSpec& o) const;
};

struct MachineConfig {
  bool isolated = false;
  bool operator==(const MachineConfig&) const = default;
};

struct ContainerRecord {
  std::string id;  // the record's identity
  std::string name;
  ImageSpec image;
  MachineConfig config;
  bool builtin = false;
  ContainerState state = ContainerState::stopped;

  // Running or stopping.
  bool isRunning() const {
    return state == ContainerState::running || state == ContainerState::stopping;
  }
  bool operator==(const ContainerRecord& o) const;
};

// Params of "Create". `userPassword` is left out of the object when absent.
struct CreateRequest {
  std::string name;
  ImageSpec image;
  std::optional<std::string> userPassword;
  bool operator==(const CreateRequest& o) const;
};

// Params of "ContainerRename": the whole record as last received, and the new name.
struct ContainerRenameRequest {
  ContainerRecord container;
  std::string newName;
  bool operator==(const ContainerRenameRequest& o) const;
};

TAMS_JSON_RECORD(ImageSpec);
TAMS_JSON_RECORD(MachineConfig);
TAMS_JSON_RECORD(ContainerRecord);
TAMS_JSON_RECORD(CreateRequest);
TAMS_JSON_RECORD(ContainerRenameRequest);

}  // namespace app::machines

#endif  // TAMS_APP_STATE_MACHINES_MACHINES_H_
