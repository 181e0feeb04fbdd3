#include "platform/vz/syslog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/mutex.h"

namespace platform::vz {
namespace {

struct HookState {
  base::Mutex mu;
  std::function<void(std::string_view)> hook TAMS_GUARDED_BY(mu);
};
HookState& Hook() {
  static auto* state = new HookState();
  return *state;
}

// Where no log daemon listens (containers, minimal systems), syslog(3) drops every line, and with
// it the one reason a machine failed: the lines go to standard error then, as with
// TAMS_VZF_LOG=stderr.
bool CopyToStderr() {
  static const bool copy = [] {
    const char* env = getenv("TAMS_VZF_LOG");
    if (env && strcmp(env, "stderr") == 0) return true;
    return access("/dev/log", F_OK) != 0;
  }();
  return copy;
}

}  // namespace

void SystemLog(std::string_view line) {
  syslog(LOG_INFO, "%.*s", static_cast<int>(line.size()), line.data());
  if (CopyToStderr()) {
    std::string s(line);
    s += '\n';
    (void)!write(STDERR_FILENO, s.data(), s.size());
  }
  HookState& h = Hook();
  base::MutexLock lock(&h.mu);
  if (h.hook) h.hook(line);
}

void SetSystemLogHookForTesting(std::function<void(std::string_view)> hook) {
  HookState& h = Hook();
  base::MutexLock lock(&h.mu);
  h.hook = std::move(hook);
}

}  // namespace platform::vz
