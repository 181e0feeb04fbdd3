#include "rada/cmd/rovu/shell/env.h"

#include <cctype>

#include "vodu/vnet/services/dns/hosts.h"

namespace rada::cmd::rovu::shell {
namespace {

constexpr const char* kPassThrough[] = {
    "TERM",
    "TERM_PROGRAM",
    "TERM_PROGRAM_VERSION",
    "TERM_SESSION_ID",
    "COMMAND_MODE",
    "ITERM_SESSION_ID",
    "ITERM_PROFILE",
    "COLORTERM",
    "LANG",
    "TERMINAL",
    "LaunchInstanceID",
    "ELECTRON_RUN_AS_NODE",
    "__CF_USER_TEXT_ENCODING",
    "__CFBundleIdentifier",
    "DISPLAY",
    "TAMSENV",
    "WSLENV",
};

constexpr const char* kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY",
                                      "http_proxy", "https_proxy", "ftp_proxy", "all_proxy"};

constexpr const char* kLoopbackHosts[] = {"localhost", "127.0.0.1", "::1"};

constexpr char kMissingPort[] = "missing port in address";

base::Error AddrError(std::string_view hostport, std::string_view why) {
  return base::MakeError(base::ErrorKind::kInvalidArgument, "address ", hostport, ": ", why);
}

base::Error UrlError(std::string_view why) {
  return base::MakeError(base::ErrorKind::kInvalidArgument, "parse proxy URL: ", why);
}

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A host part as a URL may hold it: a bracketed address with an optional ":port", or a name
// or address with at most an optional ":port" after its last colon.
base::Status CheckHostPart(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return UrlError("missing ']' in host");
    port = host.substr(end + 1);
    if (!port.empty() && port.front() != ':') return UrlError("invalid port after host");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!port.empty() && !AllDigits(port.substr(1))) return UrlError("invalid port after host");
  return base::Ok();
}

}  // namespace

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, "too many colons in address");
      return AddrError(hostport, kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return AddrError(hostport, "too many colons in address");
    }
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::optional<std::string> ProxyToLinux(std::string_view host, std::string_view port) {
  for (const char* loopback : kLoopbackHosts) {
    if (host == loopback) {
      std::string out = vodu::vnet::services::dnssrv::kNameHost;
      if (!port.empty()) {
        out += ':';
        out += port;
      }
      return out;
    }
  }
  return std::nullopt;
}

base::Result<std::string> translateOneProxyUrl(std::string_view value,
                                               const ProxyTranslator& translate) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return UrlError("invalid control character in URL");
    }
  }
  size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0) return UrlError("missing protocol scheme");
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(value[i], i == 0)) return UrlError("missing protocol scheme");
  }
  if (value.substr(colon + 1, 2) != "//") return UrlError("no host part");
  const size_t auth_begin = colon + 3;
  size_t auth_end = value.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = value.size();
  std::string_view authority = value.substr(auth_begin, auth_end - auth_begin);
  size_t at = authority.rfind('@');
  const size_t host_begin = at == std::string_view::npos ? auth_begin : auth_begin + at + 1;
  std::string_view host_part = value.substr(host_begin, auth_end - host_begin);
  TAMS_RETURN_IF_ERROR(CheckHostPart(host_part));

  std::string host, port;
  auto split = SplitHostPort(host_part);
  if (split) {
    host = std::move(split->first);
    port = std::move(split->second);
  } else if (split.error().message().ends_with(kMissingPort)) {
    host = std::string(host_part);
  } else {
    return std::move(split).error();
  }
  std::optional<std::string> replacement = translate(host, port);
  if (!replacement) return std::string(value);
  std::string out(value.substr(0, host_begin));
  out += *replacement;
  out += value.substr(auth_end);
  return out;
}

base::Result<EnvMap> OSToClientEnv(const EnvMap& env, const ProxyTranslator& translate) {
  EnvMap out;
  for (const char* name : kPassThrough) {
    if (auto it = env.find(name); it != env.end()) out[it->first] = it->second;
  }
  for (const auto& [name, value] : env) {
    if (name.size() >= 3 && name.starts_with("LC_")) out[name] = value;
  }
  for (const char* name : kProxyVars) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    auto rewritten = translateOneProxyUrl(it->second, translate);
    out[it->first] = rewritten ? *rewritten : it->second;
  }
  std::string_view list;
  if (auto it = env.find("TAMSENV"); it != env.end() && !it->second.empty()) {
    list = it->second;
  } else if (auto w = env.find("WSLENV"); w != env.end()) {
    list = w->second;
  }
  while (!list.empty()) {
    size_t sep = list.find(':');
    std::string_view item = list.substr(0, sep);
    list = sep == std::string_view::npos ? std::string_view() : list.substr(sep + 1);
    std::string name(item.substr(0, item.find('/')));
    if (name.empty()) continue;
    if (auto it = env.find(name); it != env.end()) out[name] = it->second;
  }
  return out;
}

}  // namespace rada::cmd::rovu::shell
