// File: vodu/dockerconf/dockerconf.h
//
// Repair of the Docker client's credential-store setting: a config.json that names the
// "desktop" helper of another Docker distribution, which is not installed, makes every
// registry login fail. The setting is then pointed at the platform's credential store.
//
//   TAMS_RETURN_IF_ERROR(vodu::dockerconf::FixDockerCredsStore());
//
// Contract: the file is config.json in the user's Docker directory (vodu::conf::UserDockerDir).
// Nothing happens when it is missing, when "credsStore" is not exactly "desktop", or when
// docker-credential-desktop is found in PATH. Otherwise "credsStore" becomes kPlatformCredsStore
// ("secretservice": the Secret Service keyring, this platform's keychain), and the whole object
// is written back with two spaces per level, keys in ascending order, no trailing newline. The
// rewrite is atomic and keeps the file's mode (it holds registry credentials) and a symbolic
// link at its path. Read, decode, encode and write errors are returned.
// Thread safety: any thread; concurrent calls race on the file like any two writers.
#ifndef TAMS_VODU_DOCKERCONF_DOCKERCONF_H_
#define TAMS_VODU_DOCKERCONF_DOCKERCONF_H_

#include <string>

#include "base/error.h"

namespace vodu::dockerconf {

inline constexpr char kPlatformCredsStore[] = "secretservice";

base::Status FixDockerCredsStore();

// The same repair on a given config.json, with the program search done in `path_env` (the
// value of PATH).
base::Status FixCredsStoreFile(const std::string& config_json, const std::string& path_env);

}  // namespace vodu::dockerconf

#endif  // TAMS_VODU_DOCKERCONF_DOCKERCONF_H_
