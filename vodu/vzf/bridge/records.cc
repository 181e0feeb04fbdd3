/*
 * Maps the bridge's records to and from JSON, with one field table per struct that is built on
 * first use and then shared. The machine record and its nested console keep the order of their
 * Field calls, while the two settings records get sorted keys. The flag on a field decides what
 * happens to an empty value; a field without one is written even when it is zero or false.
 */
#include "vodu/vzf/bridge/records.h"

namespace vodu::vzf::bridge {

TAMS_JSON_RECORD(ConsoleSpec) {
  // Neither key is ever left out, so descriptor 0 stays visible: ConsoleSpec{0, 1} gives
  // {"readFd":0,"writeFd":1}.
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<ConsoleSpec>("ConsoleSpec", base::jsonfield::kKeepOrder)
          .Field("readFd", &ConsoleSpec::readFd)
          .Field("writeFd", &ConsoleSpec::writeFd)
          .Build();
  return t;
}

TAMS_JSON_RECORD(VzSpec) {
  using base::jsonfield::kEmptyNotNull;
  using base::jsonfield::kOmitEmpty;
  // The order of these calls is the order of the bytes, so moving one changes the text. A key
  // added without kOmitEmpty becomes one that a strict reader insists on.
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<VzSpec>("VzSpec", base::jsonfield::kKeepOrder)
          .Field("cpus", &VzSpec::Cpus)
          .Field("memory", &VzSpec::Memory)
          .Field("kernel", &VzSpec::Kernel)
          .Field("cmdline", &VzSpec::Cmdline)
          .Field("console", &VzSpec::Console)
          .Field("mtu", &VzSpec::Mtu)
          .Field("macAddressPrefix", &VzSpec::MacAddressPrefix)
          .Field("networkNat", &VzSpec::NetworkNat)
          .Field("networkFds", &VzSpec::NetworkFds, kEmptyNotNull)
          .Field("rng", &VzSpec::Rng)
          .Field("diskRootfs", &VzSpec::DiskRootfs, kOmitEmpty)
          .Field("diskData", &VzSpec::DiskData, kOmitEmpty)
          .Field("diskSwap", &VzSpec::DiskSwap, kOmitEmpty)
          .Field("balloon", &VzSpec::Balloon)
          .Field("vsock", &VzSpec::Vsock)
          .Field("virtiofs", &VzSpec::Virtiofs)
          .Field("rosetta", &VzSpec::Rosetta)
          .Field("sound", &VzSpec::Sound)
          .Build();
  return t;
}

// The default dump() puts no spaces or line breaks into the text, which the tests compare byte for
// byte.
std::string EncodeVzSpec(const VzSpec& s) { return base::jsonfield::EncodeOrdered(s).dump(); }

TAMS_JSON_RECORD(SwextProxySettings) {
  using base::jsonfield::kEmptyNotNull;
  using base::jsonfield::kOmitEmpty;
  using S = SwextProxySettings;
  // kOmitEmpty counts port 0 as empty, so a reader finds no key for it and cannot tell it from a
  // port that was never set.
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<S>("SwextProxySettings")
          .Field("httpEnable", &S::HTTPEnable)
          .Field("httpProxy", &S::HTTPProxy, kOmitEmpty)
          .Field("httpPort", &S::HTTPPort, kOmitEmpty)
          .Field("httpUser", &S::HTTPUser, kOmitEmpty)
          .Field("httpPassword", &S::HTTPPassword, kOmitEmpty)
          .Field("httpsEnable", &S::HTTPSEnable)
          .Field("httpsProxy", &S::HTTPSProxy, kOmitEmpty)
          .Field("httpsPort", &S::HTTPSPort, kOmitEmpty)
          .Field("httpsUser", &S::HTTPSUser, kOmitEmpty)
          .Field("httpsPassword", &S::HTTPSPassword, kOmitEmpty)
          .Field("socksEnable", &S::SOCKSEnable)
          .Field("socksProxy", &S::SOCKSProxy, kOmitEmpty)
          .Field("socksPort", &S::SOCKSPort, kOmitEmpty)
          .Field("socksUser", &S::SOCKSUser, kOmitEmpty)
          .Field("socksPassword", &S::SOCKSPassword, kOmitEmpty)
          .Field("exceptionsList", &S::ExceptionsList, kEmptyNotNull)
          .Build();
  return t;
}

TAMS_JSON_RECORD(SwextUserSettings) {
  // No omit flag here: a false setting is written out as false instead of leaving an empty object.
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<SwextUserSettings>("SwextUserSettings")
          .Field("showMenubarExtra", &SwextUserSettings::ShowMenubarExtra)
          .Build();
  return t;
}

}  // namespace vodu::vzf::bridge
