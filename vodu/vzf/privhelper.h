// File: vodu/vzf/privhelper.h
//
// The privileged helper over the bridge: root-owned links for host setup and the helper's
// removal, and the NFS mount of a service without the privilege.
//
//   vodu::vzf::SwextPrivhelperSetInstallReason("Tamsider needs admin to link docker");
//   base::Status st = vodu::vzf::SwextPrivhelperSymlink(sock, "/var/run/docker.sock");
//   if (!st && st.error().message() == "canceled") { /* stop asking for links */ }
//
// Error texts are the native side's, exactly: "canceled" and
// "canceledAndReachedMaxDismissCount" (the administrator prompt was dismissed; at the second
// the service stops asking), "pathNotAllowed", "badSignature", "connectionInvalid", ...
//
// Thread safety: any thread; the symlink and uninstall calls block until the helper is done,
// including an administrator prompt, with no time limit.
#ifndef TAMS_VODU_VZF_PRIVHELPER_H_
#define TAMS_VODU_VZF_PRIVHELPER_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vodu::vzf {

void SwextPrivhelperSetInstallReason(const std::string& reason);
base::Status SwextPrivhelperSymlink(const std::string& src, const std::string& dest);
base::Status SwextPrivhelperUninstall();
// The guest's NFS share on `dir` (the account's <passwd home>/Tamsider) and its unmount, from a
// helper that is installed and answers; without one the text begins with "connectionInvalid".
base::Status SwextPrivhelperMountNfs(uint16_t port, const std::string& dir, bool hide);
base::Status SwextPrivhelperUnmountNfs(const std::string& dir);

}  // namespace vodu::vzf

#endif  // TAMS_VODU_VZF_PRIVHELPER_H_
