// File: vodu/vmconfig/proxyurl.h
//
// The proxy URL of the VM configuration (`network_proxy`): parsing by the rules of a standard
// URL parser, and the redacted form used wherever the value leaves the service's memory in the
// clear (logs, UI events, error texts).
//
//   auto u = ParseURL("http://user:pw@proxy.example:3128");   // scheme "http", host "proxy..."
//   RedactProxyURL("http://user:pw@proxy.example:3128");       // "http://xxxxx@proxy.example:3128"
//
// Thread safety: pure functions.
#ifndef TAMS_VODU_VMCONFIG_PROXYURL_H_
#define TAMS_VODU_VMCONFIG_PROXYURL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vodu::vmconfig {

struct ParsedURL {
  std::string scheme;  // lower-cased
  std::string opaque;  // "3128" of "host:3128" (a scheme without "//")
  bool has_userinfo = false;
  std::string host;  // host and port as written ("[::1]:8080")
  std::string path;  // unescaped
  std::string raw_query;
  std::string fragment;
};

// Parses `raw`. Errors read `parse "<raw, redacted>": <reason>`.
base::Result<ParsedURL> ParseURL(std::string_view raw);

// `raw` with the user information of its authority (everything before the last "@" of the
// part after "//") replaced by "xxxxx"; unchanged when there is none.
std::string RedactProxyURL(std::string_view raw);

// True when `raw` carries user information (a user name or a password).
bool HasCredentials(std::string_view raw);

}  // namespace vodu::vmconfig

#endif  // TAMS_VODU_VMCONFIG_PROXYURL_H_
