// File: vodu/vnet/services/hostssh/keys.h
//
// The host SSH server's keys, all in the service's SSH directory:
//
//   ssh_host_ed25519_key  the server's host key (Ed25519, OpenSSH private-key format), 0600;
//                         made once, so the guest sees the same host key across restarts
//   guest_ed25519         the client key of the guest side (Ed25519, OpenSSH format), 0600; its
//                         private half is what the service hands to its own guest-side tools
//   guest_authorized_keys the public keys the server accepts: the guest key's line, written by
//                         EnsureGuestKey
//   authorized_keys       not the server's: the keys that may log in to the guest's machines
//                         (host control hands them to the guest). Keeping the two apart means
//                         that a key added for machine logins cannot run commands on the host.
//
//   TAMS_ASSIGN_OR_RETURN(std::string pem, EnsureHostKey(dir));
//   TAMS_RETURN_IF_ERROR(EnsureGuestKey(dir));
//   TAMS_ASSIGN_OR_RETURN(auto allowed, ReadAuthorizedKeys(dir + "/guest_authorized_keys"));
//
// Contract:
// - Keys are written to a temporary file of mode 0600 and renamed into place; an existing key
//   file with group or other permissions is narrowed to 0600 before use.
// - `ReadAuthorizedKeys` trusts only a regular file owned by the service's user that nobody else
//   may write, of at most kMaxAuthorizedKeysSize bytes; it returns the "type base64" part of each
//   line (comments, blank lines and "#" lines dropped). Errors name the file.
// Thread safety: any thread; the functions touch only the files named.
#ifndef TAMS_VODU_VNET_SERVICES_HOSTSSH_KEYS_H_
#define TAMS_VODU_VNET_SERVICES_HOSTSSH_KEYS_H_

#include <cstddef>
#include <set>
#include <string>

#include "base/error.h"

namespace vodu::vnet::services::hostssh {

inline constexpr char kHostKeyFile[] = "ssh_host_ed25519_key";
inline constexpr char kGuestKeyFile[] = "guest_ed25519";
inline constexpr char kGuestAuthorizedKeysFile[] = "guest_authorized_keys";
inline constexpr char kAuthorizedKeysFile[] = "authorized_keys";
inline constexpr size_t kMaxAuthorizedKeysSize = 64 * 1024;

// The host key as PEM text.
base::Result<std::string> EnsureHostKey(const std::string& dir);
// Makes the guest key when missing and makes guest_authorized_keys list its public half alone.
// A line of that key left in authorized_keys by an earlier version is taken out of it. Returns
// the public line ("ssh-ed25519 AAAA...").
base::Result<std::string> EnsureGuestKey(const std::string& dir);
base::Result<std::set<std::string>> ReadAuthorizedKeys(const std::string& path);

}  // namespace vodu::vnet::services::hostssh

#endif  // TAMS_VODU_VNET_SERVICES_HOSTSSH_KEYS_H_
