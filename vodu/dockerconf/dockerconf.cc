/*
 * Replaces the credential store "desktop" in a Docker client configuration with the platform's own
 * store when the desktop helper program is not found in PATH. FixDockerCredsStore supplies the
 * user's file and PATH to FixCredsStoreFile, which does the work on the values it is given. A
 * missing file or another store counts as success and changes nothing, while unreadable or
 * malformed content is an error.
 */
#include "vodu/dockerconf/dockerconf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/jsonfield/jsonfield.h"
#include "base/log.h"
#include "nlohmann/json.hpp"
#include "vodu/atomicfile/atomicfile.h"
#include "vodu/conf/conf.h"

namespace vodu::dockerconf {
namespace {

// The largest Docker client configuration file read.
constexpr size_t kMaxConfigBytes = 16 << 20;

// An empty entry means the current directory. The loop runs while start <= size so that a trailing
// colon counts: for "/bin:" the last pass starts at 5, the length, and looks in ".".
bool FoundInPath(const std::string& name, const std::string& path_env) {
  size_t start = 0;
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    std::string dir = path_env.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    // Directories usually have execute bits too, hence the test for a regular file. One execute
    // bit of the three is enough, whoever it applies to.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

base::Status FixCredsStoreFile(const std::string& config_json, const std::string& path_env) {
  struct stat st;
  if (stat(config_json.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Error::FromErrno(errno, "stat " + config_json);
  }
  std::ifstream in(config_json, std::ios::binary);
  if (!in) return base::Error::FromErrno(errno, "open " + config_json);
  std::stringstream ss;
  ss << in.rdbuf();
  base::Result<nlohmann::json> parsed = base::jsonfield::ParseText(ss.str(), kMaxConfigBytes);
  if (!parsed) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "decode " + config_json + ": " + parsed.error().message());
  }
  nlohmann::json j = std::move(*parsed);
  if (!j.is_object()) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "decode " + config_json + ": not a JSON object");
  }
  auto it = j.find("credsStore");
  // The type is tested before the comparison; a credsStore that is missing or not a string is left
  // as it is.
  if (it == j.end() || !it->is_string() || *it != "desktop") return base::Ok();
  if (FoundInPath("docker-credential-desktop", path_env)) {
    base::LogDebug("docker-credential-desktop exists, keeping credsStore=desktop");
    return base::Ok();
  }
  base::LogDebug(std::string("docker-credential-desktop doesn't exist, changing credsStore to ") +
                 kPlatformCredsStore);
  *it = kPlatformCredsStore;
  // The mask drops the file type and keeps the permissions, so 0100600 gives 0600. The whole file
  // is written anew with an indent of two.
  return atomicfile::WriteFile(config_json, j.dump(2), st.st_mode & 07777);
}

base::Status FixDockerCredsStore() {
  const char* path = std::getenv("PATH");
  TAMS_ASSIGN_OR_RETURN(std::string dir, conf::UserDockerDir());
  return FixCredsStoreFile(dir + "/config.json", path ? path : "");
}

}  // namespace vodu::dockerconf
