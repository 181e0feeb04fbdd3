/*
 * Splits a URL into its parts and hides the user information in it. ParseURL peels the text apart
 * in a fixed order (fragment, scheme, query, authority, then path), and the first broken rule ends
 * the parse with an error. Those errors are built by ParseError, which quotes the input as
 * RedactProxyURL returns it. RedactProxyURL and HasCredentials rest on FindAuthority, a plain text
 * scan that has no failure result, so they also work on input that ParseURL rejects.
 */
#include "vodu/vmconfig/proxyurl.h"

#include <cctype>

namespace vodu::vmconfig {
namespace {

constexpr char kRedacted[] = "xxxxx";

// The authority's [begin, end) in raw, and where its user information ends ("@"), if any.
struct Authority {
  size_t begin = std::string_view::npos;
  size_t end = 0;
  size_t at = std::string_view::npos;
};

Authority FindAuthority(std::string_view raw) {
  Authority a;
  size_t slashes = raw.find("//");
  if (slashes == std::string_view::npos) return a;
  a.begin = slashes + 2;
  a.end = raw.find_first_of("/?#", a.begin);
  if (a.end == std::string_view::npos) a.end = raw.size();
  size_t at = raw.substr(a.begin, a.end - a.begin).rfind('@');
  if (at != std::string_view::npos) a.at = a.begin + at;
  return a;
}

base::Error ParseError(std::string_view raw, std::string reason) {
  return base::MakeError(base::ErrorKind::kInvalidArgument, "parse \"", RedactProxyURL(raw),
                         "\": ", reason);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    // The cast is needed because the <cctype> functions are undefined for negative values, which
    // bytes above 0x7f become where char is signed.
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view raw, std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside s. For "%20" at i = 0, 2 < 3 holds and the digits 2 and 0 give
    // 32, a space; a cut-off "%2" leaves both at -1 and fails just as "%zz" does.
    int hi = i + 2 < s.size() ? Unhex(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return ParseError(raw, "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

base::Status ParseHost(std::string_view raw, std::string_view host) {
  std::string_view port;
  // An IPv6 address has colons of its own, so with brackets the port is looked for behind the last
  // "]" and not at the last colon.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return ParseError(raw, "missing ']' in host");
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') {
      return ParseError(raw, "invalid port \"" + std::string(port) + "\" after host");
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) port = host.substr(colon);
  }
  // The port still carries its leading colon, hence the start at 1. With no port, or with a bare
  // "host:", the loop has nothing to check.
  for (size_t i = 1; i < port.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(port[i]))) {
      return ParseError(raw, "invalid port \"" + std::string(port) + "\" after host");
    }
  }
  for (char c : host) {
    if (c == ' ' || c == '%' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' ||
        c == '|' || c == '\\' || c == '^' || c == '`') {
      return ParseError(raw, "invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<ParsedURL> ParseURL(std::string_view raw) {
  ParsedURL u;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(raw, "net/url: invalid control character in URL");
    }
  }
  std::string_view rest = raw;
  // Cut first, so that a "?" or "/" inside the fragment is not taken for the start of a query or
  // path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return u;

  // Scheme: a letter, then letters, digits, "+", "-", "."; ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      for (char s : rest.substr(0, i))
        u.scheme += char(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // A scheme without a following slash ends the parse here: "proxy.example:3128" gives scheme
  // "proxy.example", opaque "3128" and an empty host.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ParseError(raw, "first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) {
        return ParseError(raw, "net/url: invalid userinfo");
      }
      // Just the presence is recorded. The text itself is dropped, so a caller that needs the
      // credentials has to take them from raw.
      u.has_userinfo = true;
      host = authority.substr(at + 1);
    }
    TAMS_RETURN_IF_ERROR(ParseHost(raw, host));
    u.host = std::string(host);
  }
  // Unescaping comes after the splitting, so an escaped "%2F" or "%3F" ends up as a plain
  // character of the path and cannot act as a separator.
  TAMS_ASSIGN_OR_RETURN(u.path, Unescape(raw, rest));
  return u;
}

std::string RedactProxyURL(std::string_view raw) {
  Authority a = FindAuthority(raw);
  if (a.begin == std::string_view::npos || a.at == std::string_view::npos) {
    return std::string(raw);
  }
  std::string out(raw.substr(0, a.begin));
  out += kRedacted;
  // a.at is the position of the "@" itself, which therefore stays in the result.
  out += raw.substr(a.at);
  return out;
}

bool HasCredentials(std::string_view raw) {
  Authority a = FindAuthority(raw);
  return a.begin != std::string_view::npos && a.at != std::string_view::npos;
}

}  // namespace vodu::vmconfig
