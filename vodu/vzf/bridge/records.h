// File: vodu/vzf/bridge/records.h
//
// The records the service and the native half hand each other as JSON text, and their field
// tables: one definition below both halves, so that the writer and the reader use one table.
//
//   vodu::vzf::bridge::VzSpec spec;
//   spec.Cpus = 2;  spec.Vsock = true;
//   std::string text = vodu::vzf::bridge::EncodeVzSpec(spec);   // {"cpus":2,...}
//   TAMS_RETURN_IF_ERROR(base::jsonfield::Parse(text, spec, kMax,
//                                               {.rules = base::jsonfield::kStrict}));
//
// VzSpec (service to native): the keys in the members' order ("cpus", "memory", "kernel",
// "cmdline", "console", "mtu", "macAddressPrefix", "networkNat", "networkFds", "rng",
// "diskRootfs", "diskData", "diskSwap", "balloon", "vsock", "virtiofs", "rosetta", "sound"); the
// three disk keys are left out when empty, "networkFds" is [] when empty and "console" is null
// when absent. Read back strictly, every other key must be present.
//
// SwextProxySettings (native to service), keys sorted: httpEnable, httpProxy, httpPort,
// httpUser, httpPassword, the same for https and socks, exceptionsList. Each protocol's Enable
// and the exception list ([] when empty) are always written, the other keys only when they are
// not empty:
//   {"exceptionsList":[],"httpEnable":true,"httpPort":80,"httpProxy":"p","httpsEnable":false,
//    "socksEnable":false}
//
// SwextUserSettings (native to service): {"showMenubarExtra":true}, its one key always there.
//
// Thread safety: plain values; the tables are built once and then read-only.
#ifndef TAMS_VODU_VZF_BRIDGE_RECORDS_H_
#define TAMS_VODU_VZF_BRIDGE_RECORDS_H_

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

struct SwextProxySettings {
  bool HTTPEnable = false;
  std::string HTTPProxy;
  int64_t HTTPPort = 0;
  std::string HTTPUser;
  std::string HTTPPassword;
  bool HTTPSEnable = false;
  std::string HTTPSProxy;
  int64_t HTTPSPort = 0;
  std::string HTTPSUser;
  std::string HTTPSPassword;
  bool SOCKSEnable = false;
  std::string SOCKSProxy;
  int64_t SOCKSPort = 0;
  std::string SOCKSUser;
  std::string SOCKSPassword;
  std::vector<std::string> ExceptionsList;
};

TAMS_JSON_RECORD(SwextProxySettings);

struct SwextUserSettings {
  bool ShowMenubarExtra = false;
};

TAMS_JSON_RECORD(SwextUserSettings);

}  // namespace vodu::vzf::bridge

#endif  // TAMS_VODU_VZF_BRIDGE_RECORDS_H_
