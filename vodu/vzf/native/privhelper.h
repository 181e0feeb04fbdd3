// File: vodu/vzf/native/privhelper.h
//
// The service's privileged-helper client (privhelper/phclient) and its native entry points.
//
//   PHClient& c = PrivhelperClient();          // one per process
//   c.SetInstallReason("Allow using admin to improve compatibility?");
//   base::Status st = c.SymlinkEntry(src, "/usr/local/bin/docker");   // installs/updates first
//
// The count of dismissals since the last installation is the service's own
// "admin_dismissCount" in $XDG_CONFIG_HOME/dev.tamsider.app.vodu/defaults.json, apart from the
// application's preference of the same name.
//
// TAPs for the host bridges (`MakeTap`, and the maker that platform/tap asks, `HelperTapMaker`)
// go only to a helper that is installed and answers: that request never installs or updates the
// helper and never shows the administrator prompt, since bridges come up on their own at start.
// Without a helper it fails with "connectionInvalid" and the bridge with `invalidAccess`.
//
// Thread safety: every operation may be called from any thread; operations run one at a time.
#ifndef TAMS_VODU_VZF_NATIVE_PRIVHELPER_H_
#define TAMS_VODU_VZF_NATIVE_PRIVHELPER_H_

#include "platform/tap/tap.h"
#include "privhelper/phclient/phclient.h"

namespace vodu::vzf::native {

// The service's client: the helper beside the service's executable, systemctl and pkexec
// through the service's runner, the count in the service's own defaults file and the log on
// standard error.
privhelper::phclient::PHClientDeps DefaultPHClientDeps();

// The process-wide client over DefaultPHClientDeps.
privhelper::phclient::PHClient& PrivhelperClient();

// The maker for platform::tap::SetPrivilegedMaker: the TAP's options through client->MakeTap;
// a missing helper's error says so in words. `client` must outlive the maker.
platform::tap::PrivilegedMaker HelperTapMaker(privhelper::phclient::PHClient* client);

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_PRIVHELPER_H_
