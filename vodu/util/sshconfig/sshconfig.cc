/*
 * Asks the ssh client for a host's settings and looks one up: ReadKeyForHost calls ReadForHost,
 * which runs the query under a limit and hands its text to ParseConfig.
 */
#include "vodu/util/sshconfig/sshconfig.h"

#include <cctype>

#include "vodu/util/run.h"

namespace vodu::util::sshconfig {

ConfigMap ParseConfig(std::string_view output) {
  ConfigMap m;
  while (!output.empty()) {
    // Without a final newline, substr takes the whole rest as the line, and the emptied view ends
    // the loop.
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    m[std::string(line.substr(0, sp))] = std::string(line.substr(sp + 1));
  }
  return m;
}

base::Result<ConfigMap> ReadForHost(const std::string& host) {
  TAMS_ASSIGN_OR_RETURN(std::string out, RunWithLimit({"ssh", "-G", host}, kQueryLimit));
  return ParseConfig(out);
}

base::Result<std::string> ReadKeyForHost(const std::string& host, std::string_view key) {
  TAMS_ASSIGN_OR_RETURN(ConfigMap m, ReadForHost(host));
  std::string lower(key);
  // The cast keeps tolower defined for bytes above 127 where char is signed.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto it = m.find(lower);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace vodu::util::sshconfig
