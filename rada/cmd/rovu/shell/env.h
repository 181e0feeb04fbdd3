// File: rada/cmd/rovu/shell/env.h
//
// The environment of a session into a Linux machine: which of the user's variables cross, and
// proxy addresses on this host's loopback rewritten to the name under which Linux machines reach
// the host.
//
//   EnvMap env = OSToClientEnv(vodu::envutil::ToMap(environ_list), ProxyToLinux);
//   // HTTP_PROXY=http://127.0.0.1:7890 arrives as http://host.tamsider.internal:7890
//
// Contract:
// - `OSToClientEnv` builds, in this order (a later step replaces an earlier value): the
//   pass-through variables that are present (also when empty); every variable of at least three
//   characters whose name begins with "LC_"; the proxy variables that are present, rewritten by
//   `translateOneProxyUrl` (unchanged when that fails); and the variables named by TAMSENV (or,
//   when TAMSENV is empty or unset, WSLENV): items separated by ":", each name the part before
//   its first "/", copied with their raw values when present. It never fails.
// - `translateOneProxyUrl` needs a URL with a scheme and an authority ("scheme://host..."); a
//   value without one is an error. Only the host part changes; every other byte of the value
//   (scheme, user information, path, query) stays as given. A host part without a port is the
//   host; "[::1]" without a port is therefore the bracketed text and not a loopback host.
// - `ProxyToLinux` answers the host's internal name (the one the service's DNS server answers),
//   with ":" and the port when there is one, for the hosts "localhost", "127.0.0.1" and "::1";
//   nothing for any other host.
//
// Thread safety: pure functions.
#ifndef TAMS_RADA_CMD_ROVU_SHELL_ENV_H_
#define TAMS_RADA_CMD_ROVU_SHELL_ENV_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vodu/envutil/envutil.h"

namespace rada::cmd::rovu::shell {

using EnvMap = vodu::envutil::EnvMap;

// Takes a host and a port (possibly empty); answers the replacement host and port, or nothing
// when the host stays.
using ProxyTranslator =
    std::function<std::optional<std::string>(std::string_view host, std::string_view port)>;

std::optional<std::string> ProxyToLinux(std::string_view host, std::string_view port);

base::Result<std::string> translateOneProxyUrl(std::string_view value,
                                               const ProxyTranslator& translate);

// The error is always absent; the result type says so to callers that chain it.
base::Result<EnvMap> OSToClientEnv(const EnvMap& env, const ProxyTranslator& translate);

// Go's net.SplitHostPort: "host:port", "[v6]:port"; the error text names the fault, "missing
// port in address" among them.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace rada::cmd::rovu::shell

#endif  // TAMS_RADA_CMD_ROVU_SHELL_ENV_H_
