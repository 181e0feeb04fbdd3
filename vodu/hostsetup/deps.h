// File: vodu/hostsetup/deps.h
//
// What the host setup's steps (hostsetup.h, publicssh.h) share: the paths and helpers they run
// with, and the bounded read of a user's file.
//
//   HostSetupDeps deps = *HostSetupDeps::ForService();
//   TAMS_ASSIGN_OR_RETURN(std::string profile, ReadRegularFile(deps.home + "/.profile"));
//
// Thread safety: ReadRegularFile may be called from any thread.
#ifndef TAMS_VODU_HOSTSETUP_DEPS_H_
#define TAMS_VODU_HOSTSETUP_DEPS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vodu/ids/ids.h"

namespace vodu::hostsetup {

struct HostSetupDeps {
  // The executable directory: its "bin" holds tamsctl and tams, its "xbin" the container tools.
  std::string exe_dir;
  std::string service_exe;       // the service's executable (the SSH proxy command runs it)
  std::string home;              // the user's home directory
  std::string user_app_bin_dir;  // ~/.tamsider/bin
  std::string shell_init_dir;    // ~/.tamsider/shell
  std::string data_dir;
  std::string docker_cli_plugins_dir;
  std::string docker_socket;  // the run directory's docker.sock
  std::string system_docker_socket = vodu::ids::kSystemDockerSocket;
  std::string admin_bin_dir = "/usr/local/bin";
  std::string extra_ssh_dir;  // ~/.tamsider/ssh
  std::string user_ssh_dir;   // ~/.ssh of the account's home; empty: none (no Include)

  // docker.set_context of the configuration; true when empty.
  std::function<bool()> set_docker_context;
  // Runs a command and returns its output; the error carries the output (vodu::util::Run).
  std::function<base::Result<std::string>(const std::vector<std::string>&)> run;
  // The Docker credentials store repair; may be empty.
  std::function<base::Status()> fix_docker_creds_store;
  // Posts a user notification (title, message) with sound and no link.
  std::function<base::Status(const std::string&, const std::string&)> notify;
  // The privileged-helper client: the prompt's reason, then one link (its error text is
  // "canceled" or "canceledAndReachedMaxDismissCount" when the user dismissed the prompt).
  std::function<void(const std::string&)> privhelper_set_install_reason;
  std::function<base::Status(const std::string& src, const std::string& dest)> privhelper_symlink;
  // Called once a setup run's links went through the privileged helper (which may have been
  // installed just then), so that what needs the helper can be tried again; may be empty.
  std::function<void()> on_privhelper_ready;
  // Turns setup.use_admin off in the configuration.
  std::function<base::Status()> disable_admin;
  // What the host SSH alias asks of the user's ssh client ("hostname" of `ssh -G tams`).
  std::function<base::Result<std::string>(const std::string& host, const std::string& key)>
      read_ssh_key_for_host;

  // The service's own paths and helpers.
  static base::Result<HostSetupDeps> ForService();
};

// A profile, SSH configuration or key of the user's: a regular file (a FIFO or device in its
// place is refused without blocking) of at most kMaxUserFile bytes; a huge one is not ours to
// rewrite.
inline constexpr size_t kMaxUserFile = 4 << 20;
base::Result<std::string> ReadRegularFile(const std::string& path);

}  // namespace vodu::hostsetup

#endif  // TAMS_VODU_HOSTSETUP_DEPS_H_
