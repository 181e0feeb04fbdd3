/*
 * Defines equality for the wire records and describes to the JSON library how each one maps to
 * keys. Each record function ties key strings to member pointers in a table, which the library's
 * generic encoder and decoder can walk without code written per record. The tables are
 * function-local statics: the first call builds one, with initialization guarded by the language
 * against concurrent callers, and later calls return the same object. A new member has to be added
 * to the struct, to its table and, where the comparison is written out here, to that operator as
 * well.
 */
#include "app/state/wire/wire.h"

#include "app/shell/text/text.h"

namespace app::wire {

namespace jf = base::jsonfield;
using text::Same;

// Compares member by member and stops at the first difference. A member missing from this chain
// would let two differing configurations compare equal, with no compile error.
bool VmConfig::operator==(const VmConfig& o) const {
  return memoryMib == o.memoryMib && cpu == o.cpu && rosetta == o.rosetta &&
         Same(networkProxy, o.networkProxy) && networkBridge == o.networkBridge &&
         mountHideShared == o.mountHideShared && Same(dataDir, o.dataDir) &&
         dockerSetContext == o.dockerSetContext && setupUseAdmin == o.setupUseAdmin &&
         k8sEnable == o.k8sEnable && k8sExposeServices == o.k8sExposeServices;
}

bool PHSymlinkRequest::operator==(const PHSymlinkRequest& o) const {
  return Same(src, o.src) && Same(dest, o.dest);
}

bool SetupInfo::operator==(const SetupInfo& o) const {
  return Same(adminSymlinkCommands, o.adminSymlinkCommands) && Same(adminMessage, o.adminMessage) &&
         Same(alertProfileChanged, o.alertProfileChanged) &&
         Same(alertRequestAddPaths, o.alertRequestAddPaths);
}

bool K8sNameRequest::operator==(const K8sNameRequest& o) const {
  return Same(namespace_, o.namespace_) && Same(name, o.name);
}

TAMS_JSON_RECORD(VmConfig) {
  // The key strings are independent of the C++ names: "docker.setContext" fills the flat member
  // dockerSetContext, as the struct has no nested docker record. Renaming a member therefore
  // leaves the JSON unchanged, while editing a string changes the format.
  static const jf::RecordTable& t =
      jf::Table<VmConfig>("VmConfig", jf::kKeepOrder)
          .Field("memoryMib", &VmConfig::memoryMib)
          .Field("cpu", &VmConfig::cpu)
          .Field("rosetta", &VmConfig::rosetta)
          .Field("networkProxy", &VmConfig::networkProxy)
          .Field("networkBridge", &VmConfig::networkBridge)
          .Field("mountHideShared", &VmConfig::mountHideShared)
          .Field("dataDir", &VmConfig::dataDir, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("docker.setContext", &VmConfig::dockerSetContext)
          .Field("setup.useAdmin", &VmConfig::setupUseAdmin)
          .Field("k8s.enable", &VmConfig::k8sEnable)
          .Field("k8s.exposeServices", &VmConfig::k8sExposeServices)
          .Build();
  return t;
}

TAMS_JSON_RECORD(PHSymlinkRequest) {
  static const jf::RecordTable& t = jf::Table<PHSymlinkRequest>("PHSymlinkRequest", jf::kKeepOrder)
                                        .Field("src", &PHSymlinkRequest::src)
                                        .Field("dest", &PHSymlinkRequest::dest)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(ServiceStatus) {
  using S = ServiceStatus;
  // No field has kOmitEmpty, sessionBus included: it is a plain string whose "" already means no
  // bus.
  static const jf::RecordTable& t = jf::Table<S>("ServiceStatus", jf::kKeepOrder)
                                        .Field("pid", &S::pid)
                                        .Field("stateReady", &S::stateReady)
                                        .Field("sessionBus", &S::sessionBus)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(SetupInfo) {
  using S = SetupInfo;
  // All four members are optionals, so each carries the same flag pair as dataDir in VmConfig.
  static const jf::RecordTable& t =
      jf::Table<S>("SetupInfo", jf::kKeepOrder)
          .Field("adminSymlinkCommands", &S::adminSymlinkCommands,
                 jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("adminMessage", &S::adminMessage, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("alertProfileChanged", &S::alertProfileChanged, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("alertRequestAddPaths", &S::alertRequestAddPaths,
                 jf::kOmitEmpty | jf::kEmptyNotNull)
          .Build();
  return t;
}

TAMS_JSON_RECORD(K8sNameRequest) {
  // The key is the bare "namespace"; the member needs its trailing underscore because that word is
  // reserved in C++.
  static const jf::RecordTable& t = jf::Table<K8sNameRequest>("K8sNameRequest", jf::kKeepOrder)
                                        .Field("namespace", &K8sNameRequest::namespace_)
                                        .Field("name", &K8sNameRequest::name)
                                        .Build();
  return t;
}

}  // namespace app::wire
