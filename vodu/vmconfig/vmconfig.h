// File: vodu/vmconfig/vmconfig.h
//
// The user's VM settings (`VmConfig`, file vmconfig.json) and the service state record
// (`VoduState`, file vmstate.json, see vmstate.h): defaults, validation, a process-wide cache,
// saving only what differs from the defaults, and the change broadcast.
//
//   base::Result<std::shared_ptr<const VmConfig>> cfg = vodu::vmconfig::Get();
//   base::Status st = vodu::vmconfig::Update([](VmConfig& c) { c.MemoryMiB = 4096; });
//   auto changes = vodu::vmconfig::Changes().Subscribe();   // receives VmConfigChange
//
// The JSON keys (file and control interface) are memory_mib, cpu, rosetta, network_proxy,
// network_bridge, mount_hide_shared, data_dir (left out when empty), docker.set_context,
// setup.use_admin, k8s.enable, k8s.expose_services; dotted keys are flat names. Decoding matches
// keys without regard to letter case, keeps defaults for missing keys and ignores unknown ones.
//
// Contract:
// - `Get` reads the file once and caches it; while no file exists it returns fresh defaults on
//   every call (not cached). A file that cannot be read or decoded, or that fails validation
//   ("Invalid config: ..."), gives an error and caches nothing. The service calls it once at
//   start-up and refuses to start on an error; a record cached then is what every later call
//   returns, without reading again.
// - `Update` edits a copy, validates it, writes the keys that differ from the defaults (tab
//   indentation, sorted keys, no trailing newline) atomically (old or new content survives a
//   crash), caches it, and broadcasts {old, new} when a field changed, without waiting for any
//   subscriber. Errors are returned; then nothing is cached or broadcast.
// - Proxy credentials: `Redacted()` is the form for logs and UI events. The file holding a proxy
//   URL with credentials is written with mode 0600 (0644 otherwise). A change function that puts
//   back the redacted form of the current proxy URL (a client echoing a redacted record) keeps
//   the stored URL. The in-process broadcast carries the real value (its subscribers dial the
//   proxy); subscribers must log only `Redacted()` forms.
// - Cached records are shared and immutable; every change makes a new record.
//
// Thread safety: every function may be called from any thread; Get/Update serialise on one lock
// (validation, including the data-directory check, runs under it).
#ifndef TAMS_VODU_VMCONFIG_VMCONFIG_H_
#define TAMS_VODU_VMCONFIG_VMCONFIG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/jsonfield/jsonfield.h"
#include "vodu/syncx/broadcaster.h"

namespace vodu::vmconfig {

inline constexpr uint64_t kMinMemoryMiB = 500;

struct VmConfig {
  uint64_t MemoryMiB = 0;
  int64_t CPU = 0;
  bool Rosetta = true;
  std::string NetworkProxy = "auto";
  bool NetworkBridge = true;
  bool MountHideShared = false;
  std::string DataDir;
  bool DockerSetContext = true;
  bool SetupUseAdmin = true;
  bool K8sEnable = false;
  bool K8sExposeServices = false;

  bool operator==(const VmConfig&) const = default;

  // A copy whose proxy URL has its credentials replaced by "xxxxx".
  VmConfig Redacted() const;
};

// The broadcast record: the configuration before and after a saved change. JSON: old, new.
struct VmConfigChange {
  VmConfig Old;
  VmConfig New;
};

// JSON field tables (the keys above; written sorted by key). Decoding (filejson.h) starts from
// the record given (normally `Defaults()`); a type mismatch or a non-object is an error naming
// the key.
TAMS_JSON_RECORD(VmConfig);
TAMS_JSON_RECORD(VmConfigChange);
base::Status DecodeJsonOnto(const nlohmann::json& j, VmConfig* c);
base::Status DecodeOnto(std::string_view text, VmConfig* c);

// Defaults for this host: memory = min(physical / 3, 8 GiB) in MiB; CPU = logical CPUs.
VmConfig Defaults();
// The defaults for a host with `physical_bytes` of memory and `cpus` logical CPUs.
VmConfig DefaultsFor(uint64_t physical_bytes, int cpus);

// The current configuration, or why there is none ("read config: ...", "decode config: ...",
// "Invalid config: ..."). A record read from the file is cached, so later calls return it without
// reading again; without a file each call gives fresh defaults, and a file written later is read.
base::Result<std::shared_ptr<const VmConfig>> Get();
base::Status Update(const std::function<void(VmConfig&)>& change);

// Validates `c` and normalises its CPU count in place (clamped to 1..logical CPUs). Errors, in
// this order: "memory must be at least 500 MiB"; a proxy URL parse error, "invalid proxy URL",
// "proxy URL must not contain a path", "invalid proxy. supported: 'auto', 'none', or protocols:
// http, https, socks5"; for a non-empty data_dir "external data drive is not accessible: ...",
// "create data dir: ...", "validate data dir: ...".
base::Status Validate(VmConfig& c);

// The configuration change broadcaster (subscribers: control server, proxy manager,
// host-bridge setting monitor).
syncx::Broadcaster<VmConfigChange>& Changes();

// The copy-on-write clone probe on a directory: the disk images are cloned, so the directory
// must lie on a file system that clones files (FICLONE: btrfs, or XFS with reflink). Errors:
// "data storage location must be on a file system with copy-on-write clones (btrfs, or XFS with
// reflink)" when it cannot, "create test file: ...", "check for file clones: ...".
base::Status ProbeClone(const std::string& dir);

// Test hooks: forget the cached records; pretend a host size; replace the clone probe.
void ResetForTesting();
void SetHostForTesting(uint64_t physical_bytes, int cpus);
void SetCloneProbeForTesting(std::function<base::Status(const std::string& dir)> probe);

}  // namespace vodu::vmconfig

#endif  // TAMS_VODU_VMCONFIG_VMCONFIG_H_
