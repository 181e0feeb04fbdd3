// File: vodu/vzf/native/proxy.h
//
// The host's proxy settings (the swext_proxy_* entries of bridge.h).
//
// Source, in this order: the per-user settings file $XDG_CONFIG_HOME/tamsider/proxy.json, a
// JSON object with the keys of the system proxy dictionary ("HTTPEnable" (number), "HTTPProxy",
// "HTTPPort", "HTTPUser", the same for "HTTPS" and "SOCKS", "ExceptionsList"); when that file
// does not exist, the environment (http_proxy, https_proxy, all_proxy and their upper-case
// forms; no_proxy for the exceptions). Passwords never come from either: when asked for, they
// are looked up in the user's secret store (libsecret) by server, port and protocol code
// ("htpx", "htsx", "sox "), as internet passwords are.
//
// The change watch follows the settings file with inotify on a thread of its own and calls
// swext_proxy_cb_changed once per change of the file.
//
// Thread safety: the read keeps no state; the watch is registered once per call.
#ifndef TAMS_VODU_VZF_NATIVE_PROXY_H_
#define TAMS_VODU_VZF_NATIVE_PROXY_H_

#include <string>

namespace vodu::vzf::native {

std::string ProxySettingsPath();

// The settings as JSON text (the entry's result), from an explicit dictionary (for tests).
std::string ProxySettingsJson(const std::string& dictionary_json, bool need_auth);

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_PROXY_H_
