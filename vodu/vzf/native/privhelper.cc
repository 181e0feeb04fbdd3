/*
 * Builds the process's one helper client and wraps it in C entry points. The client starts from
 * the stock system dependencies, with the install call wrapped and the dismissal count and log
 * replaced. An entry point turns null strings into empty ones, calls the client and returns a null
 * error on success or a copy of the message. Symlink and uninstall run on a joined task, while the
 * NFS calls run on the caller's thread.
 */
#include "vodu/vzf/native/privhelper.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/task.h"
#include "vodu/ids/ids.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/native/dispatch.h"
#include "vodu/vzf/native/process.h"

namespace vodu::vzf::native {
namespace {

namespace wire = privhelper::wire;
using privhelper::phclient::PHClient;
using privhelper::phclient::PHClientDeps;

// Reads the environment at each call: with XDG_CONFIG_HOME unset or empty the base is
// $HOME/.config, and with HOME unset too it is /.config.
std::string DefaultsPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base =
      xdg && *xdg ? xdg : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.config";
  return base + "/" + vodu::ids::kAppBundleId + ".vodu/defaults.json";
}

void LogLine(const std::string& line) {
  std::string s = line + "\n";
  ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
  (void)n;
}

}  // namespace

PHClientDeps DefaultPHClientDeps() {
  PHClientDeps d = privhelper::phclient::SystemPHClientDeps(
      [](const std::string& path,
         const std::vector<std::string>& args) -> base::Result<privhelper::phclient::RunOutcome> {
        // Blocks until the program ended; a failed launch is an error, while a non-zero exit is an
        // outcome with that status.
        base::Result<ProcessResult> r = RunProcessSync(path, args, {});
        if (!r) return std::move(r).error();
        return privhelper::phclient::RunOutcome{std::move(r->output), r->status};
      },
      privhelper::phclient::SelfDir() + "/" + vodu::ids::kPrivHelperLabel);
  // The capture copies the stock install before the assignment replaces it, so the wrapper still
  // has the original to call.
  d.install = [install = d.install](const std::string& reason) {
    // The reason goes to the log with the request, and to the prompt through pkexec.
    LogLine("admin prompt: " + reason);
    return install(reason);
  };
  d.read_dismiss_count = [] { return privhelper::phclient::ReadDismissCount(DefaultsPath()); };
  d.write_dismiss_count = [](int64_t v) {
    privhelper::phclient::WriteDismissCount(DefaultsPath(), v);
  };
  d.log = LogLine;
  return d;
}

platform::tap::PrivilegedMaker HelperTapMaker(PHClient* client) {
  return [client](const platform::tap::TapOptions& o) -> base::Status {
    base::Status st = client->MakeTap({o.name, o.mtu, o.ip4, o.ip4_mask, o.ip6});
    // Only this error is reworded, and it keeps its tag so that callers can still test for it;
    // others pass through with their own text.
    if (!st && st.error().Is(wire::kErrConnectionInvalid)) {
      return base::Error(wire::kErrConnectionInvalid,
                         "connectionInvalid: no privileged helper is installed and answering");
    }
    return st;
  };
}

PHClient& PrivhelperClient() {
  // Never deleted, so threads still running at process exit do not meet a destroyed client; the
  // static is initialized once even when first calls race.
  static PHClient* c = new PHClient(DefaultPHClientDeps());
  return *c;
}

}  // namespace vodu::vzf::native

extern "C" {

void swext_privhelper_set_install_reason(const char* reason) {
  vodu::vzf::native::PrivhelperClient().SetInstallReason(reason ? reason : "");
}

GResultErr swext_privhelper_symlink(const char* src, const char* dest) {
  std::string s = src ? src : "", d = dest ? dest : "";
  vodu::vzf::native::ResultBox<base::Status> box;
  // The lambda borrows s, d and box by reference, which holds because Join returns only after the
  // task ended.
  base::StartTask("privileged helper symlink", "vodu/vzf/native", [&] {
    box.Set(vodu::vzf::native::PrivhelperClient().SymlinkEntry(s, d));
  }).Join();
  base::Status st = box.Wait();
  return GResultErr{st ? nullptr : vodu::vzf::native::CopyCString(st.error().message())};
}

GResultErr swext_privhelper_mount_nfs(uint16_t port, const char* dir, bool hide) {
  base::Status st = vodu::vzf::native::PrivhelperClient().MountNfs({dir ? dir : "", port, hide});
  if (!st && st.error().Is(privhelper::wire::kErrConnectionInvalid)) {
    return GResultErr{vodu::vzf::native::CopyCString(
        "connectionInvalid: no privileged helper is installed and answering")};
  }
  return GResultErr{st ? nullptr : vodu::vzf::native::CopyCString(st.error().message())};
}

GResultErr swext_privhelper_unmount_nfs(const char* dir) {
  base::Status st = vodu::vzf::native::PrivhelperClient().UnmountNfs({dir ? dir : ""});
  return GResultErr{st ? nullptr : vodu::vzf::native::CopyCString(st.error().message())};
}

GResultErr swext_privhelper_uninstall(void) {
  vodu::vzf::native::ResultBox<base::Status> box;
  base::StartTask("privileged helper uninstall", "vodu/vzf/native", [&] {
    box.Set(vodu::vzf::native::PrivhelperClient().Uninstall());
  }).Join();
  base::Status st = box.Wait();
  return GResultErr{st ? nullptr : vodu::vzf::native::CopyCString(st.error().message())};
}

}  // extern "C"
