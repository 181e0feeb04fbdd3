/*
 * Binds the proxy settings struct to its JSON keys through a single field table, which jsonfield
 * works from whenever it encodes or parses the record.
 */
#include "vodu/vzf/bridge/proxysettings.h"

namespace vodu::vzf::bridge {

TAMS_JSON_RECORD(SwextProxySettings) {
  using base::jsonfield::kEmptyNotNull;
  using base::jsonfield::kOmitEmpty;
  using S = SwextProxySettings;
  // Built on the first call and kept for the whole process; C++ runs the initialization of a local
  // static once even if threads race here. Without kKeepOrder the keys come out sorted, not in the
  // order of these calls: exceptionsList is listed last but written first.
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

}  // namespace vodu::vzf::bridge
