// File: vodu/vzf/bridge/vzspec.h
//
// The machine record (`VzSpec`) the service hands the native module as JSON text, and its
// field tables: one definition below both halves, so that the service writes it and the native
// decoder reads it back with the same table.
//
//   vodu::vzf::bridge::VzSpec spec;
//   spec.Cpus = 2;  spec.Vsock = true;
//   std::string text = vodu::vzf::bridge::EncodeVzSpec(spec);   // {"cpus":2,...}
//   TAMS_RETURN_IF_ERROR(base::jsonfield::Parse(text, spec, kMax,
//                                               {.rules = base::jsonfield::kStrict}));
//
// Bytes: the keys in the members' order ("cpus", "memory", "kernel", "cmdline", "console",
// "mtu", "macAddressPrefix", "networkNat", "networkFds", "rng", "diskRootfs", "diskData",
// "diskSwap", "balloon", "vsock", "virtiofs", "rosetta", "sound"); the three disk keys are left
// out when empty, "networkFds" is [] when empty and "console" is null when absent. Read back
// strictly, every other key must be present.
//
// Thread safety: plain values; the tables are built once and then read-only.
#ifndef TAMS_VODU_VZF_BRIDGE_VZSPEC_H_
#define TAMS_VODU_VZF_BRIDGE_VZSPEC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonfield/jsonfield.h"

namespace vodu::vzf::bridge {

struct ConsoleSpec {
  int readFd = -1;
  int writeFd = -1;
};

struct VzSpec {
  int64_t Cpus = 0;
  uint64_t Memory = 0;  // bytes
  std::string Kernel;
  std::string Cmdline;
  std::optional<ConsoleSpec> Console;
  int64_t Mtu = 0;
  std::string MacAddressPrefix;
  bool NetworkNat = false;
  std::vector<int> NetworkFds;
  bool Rng = false;
  std::string DiskRootfs;  // empty: no root image
  std::string DiskData;
  std::string DiskSwap;
  bool Balloon = false;
  bool Vsock = false;
  bool Virtiofs = false;
  bool Rosetta = false;
  bool Sound = false;
};

TAMS_JSON_RECORD(ConsoleSpec);
TAMS_JSON_RECORD(VzSpec);

// The JSON text of a VzSpec (see the file comment).
std::string EncodeVzSpec(const VzSpec& spec);

}  // namespace vodu::vzf::bridge

#endif  // TAMS_VODU_VZF_BRIDGE_VZSPEC_H_
