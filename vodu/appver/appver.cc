/*
 * Turns the version line and commit line built into the program into a Version. Get joins the two
 * macros into one text and keeps what Parse makes of it, value or error, in a function-local
 * static. Parse cuts the text into lines, dashes and dots with Split, reads its numbers with
 * ParseInt and returns through Bad at the first part that does not fit.
 */
#include "vodu/appver/appver.h"

#include <charconv>
#include <vector>

#ifndef TAMS_APP_VERSION
#define TAMS_APP_VERSION "v0.0.0"
#endif
#ifndef TAMS_GIT_COMMIT
#define TAMS_GIT_COMMIT "unknown"
#endif

namespace vodu::appver {
namespace {

// Empty pieces are kept and the loop runs one step past the end to emit the last one:
// "v1.2.3\nabc\n" gives three pieces, the last empty. Empty input gives one empty piece, so
// element 0 always exists.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The number must fill the whole view: from_chars stops at the first other character, so "3x"
// leaves ptr short of the end. Overflow shows in ec, and a minus sign is parsed but then refused.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && *out >= 0;
}

base::Error Bad(std::string_view what) {
  return base::Error(base::ErrorKind::kInvalidArgument, "invalid version: " + std::string(what));
}

}  // namespace

base::Result<Version> Parse(std::string_view text) {
  std::vector<std::string_view> lines = Split(text, '\n');
  if (lines.size() < 2) return Bad("missing commit line");
  std::string_view line = lines[0];
  std::vector<std::string_view> dash = Split(line, '-');
  std::string_view first = dash[0];
  if (!first.empty() && first[0] == 'v') first.remove_prefix(1);
  Version v;
  int64_t rc = 0;
  if (line.find("-rc") != std::string_view::npos && dash.size() >= 2) {
    v.Short = std::string(first) + "-" + std::string(dash[1]);
    std::string_view n = dash[1];
    if (n.substr(0, 2) == "rc") n.remove_prefix(2);
    if (!ParseInt(n, &rc)) return Bad(line);
  } else {
    v.Short = std::string(first);
  }
  // The views in core and parts point into v.Short, which must not change until the numbers are
  // read.
  std::string_view core = std::string_view(v.Short).substr(0, v.Short.find('-'));
  std::vector<std::string_view> parts = Split(core, '.');
  if (parts.size() < 3) return Bad(line);
  int64_t major, minor, patch;
  if (!ParseInt(parts[0], &major) || !ParseInt(parts[1], &minor) || !ParseInt(parts[2], &patch)) {
    return Bad(line);
  }
  // For 1.2.3-rc4 this is 1000000 + 20000 + 300 + (4 - 50) = 1020254, against 1020300 for 1.2.3.
  v.Code = major * 1000000 + minor * 10000 + patch * 100 + (rc >= 1 ? rc - 50 : 0);
  v.GitDescribe = std::string(line);
  v.GitCommit = std::string(lines[1]);
  return v;
}

const base::Result<Version>& Get() {
  static const base::Result<Version> v = Parse(TAMS_APP_VERSION "\n" TAMS_GIT_COMMIT "\n");
  return v;
}

}  // namespace vodu::appver
