// File: vodu/hostsetup/publicssh.h
//
// Public SSH access: an SSH host alias "tams" that reaches the Linux machines through the
// service's SSH forward on 127.0.0.1:32222, with a key pair of its own. The service writes a
// configuration snippet into its SSH directory and includes it, once, at the top of the
// user's own SSH configuration.
//
//   TAMS_RETURN_IF_ERROR(vodu::hostsetup::SetupPublicSSH(deps));   // the "public SSH setup" task
//
// Contract:
// - The snippet `config` is rewritten at every start (mode 0644, atomically). It and the Include
//   line name absolute paths: OpenSSH expands "~" from the password database, not from $HOME.
// - The key pair is made only when `id_ed25519` is missing (an Ed25519 key in the OpenSSH
//   private-key format, 0600, and its authorized-keys line in `id_ed25519.pub`, 0644). A missing
//   `.pub` beside a present private key is derived from that key's public half, so a key the
//   user put or linked there survives. No key write follows a symbolic link or replaces a file.
// - The alias pins the host key of the machines' SSH server: `machines_host_ed25519_key` (an
//   Ed25519 key made once, 0600), which the guest's server reads through the host's files, and
//   `known_hosts` (0644, rewritten at every start from that key's public half) for the
//   addresses the alias and the forward use, named by the snippet's UserKnownHostsFile.
// - The Include line goes in front of the user's SSH configuration only while `ssh -G tams`
//   still answers "tams" as the host name (the alias is unknown); a user's own `Host tams`
//   block is left alone. The user's SSH configuration is the one OpenSSH reads, in the
//   password database's home (conf::UserSshDir), whatever HOME says. Include lines of an
//   earlier start at its top whose snippet is gone (a removed profile's) are dropped with it.
//   The file is written atomically on its resolved target and keeps its mode; a permission
//   error is only logged.
//
// Thread safety: any thread; one call at a time per SSH directory.
#ifndef TAMS_VODU_HOSTSETUP_PUBLICSSH_H_
#define TAMS_VODU_HOSTSETUP_PUBLICSSH_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vodu::hostsetup {

struct HostSetupDeps;

inline constexpr char kSshAlias[] = "tams";
inline constexpr int kSshPort = 32222;
inline constexpr char kMachinesHostKeyFile[] = "machines_host_ed25519_key";
inline constexpr char kKnownHostsFile[] = "known_hosts";

// The snippet's text; `ssh_dir` is the service's SSH directory, absolute (a path with a blank is
// quoted).
std::string SshSnippet(const std::string& ssh_dir, const std::string& proxy_command);

base::Status SetupPublicSSH(const HostSetupDeps& deps);

// Makes the machines' host key in `dir` when missing and writes `known_hosts` for it.
base::Status EnsureMachinesHostKey(const std::string& dir);
// The known-hosts line of the machines' server for a public key line ("<type> <base64>").
std::string KnownHostsText(std::string_view public_line);

// Writes a new pair into `dir` (neither file may exist).
base::Status GeneratePublicSSHKey(const std::string& dir);

// The authorized-keys line ("<type> <base64>\n") of the public key that an OpenSSH private-key
// file carries in its clear header (also for a passphrase-protected key).
base::Result<std::string> PublicLineFromPrivateKey(std::string_view pem);

}  // namespace vodu::hostsetup

#endif  // TAMS_VODU_HOSTSETUP_PUBLICSSH_H_
