#include "vodu/vzf/native/uievent.h"

#include <dirent.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/jsonfield/jsonfield.h"
#include "base/jsonfield/loose.h"
#include "base/mutex.h"
#include "vodu/ids/ids.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/bridge/records.h"
#include "vodu/vzf/native/dispatch.h"

namespace vodu::vzf::native {
namespace {

// The longest JSON text parsed here: settings and records of a few kilobytes.
constexpr size_t kMaxBridgeText = 16 << 20;

// The application's settings file: only the key read here. The file must hold an object (null
// is refused); keys match exactly; a value that is not a boolean keeps the registered default.
struct AppSettings {
  bool ShowMenubarExtra = true;  // the registered default
};

TAMS_JSON_RECORD(AppSettings) {
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<AppSettings>("AppSettings")
          .Field("global_showMenubarExtra", &AppSettings::ShowMenubarExtra,
                 base::jsonfield::kLooseBool)
          .Build();
  return t;
}

// One session-bus connection for the process; sd-bus connections are not thread-safe.
base::Mutex bus_mu;
sd_bus* bus TAMS_GUARDED_BY(bus_mu) = nullptr;
std::string bus_address TAMS_GUARDED_BY(bus_mu);  // the address the connection was opened for

sd_bus* SessionBusLocked() TAMS_REQUIRES(bus_mu) {
  const char* env = getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string addr = env ? env : "";
  if (bus && addr != bus_address) {  // the session changed (tests, a new login)
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }
  if (!bus) {
    if (sd_bus_open_user(&bus) < 0) {
      bus = nullptr;
      return nullptr;
    }
    bus_address = addr;
  }
  return bus;
}

}  // namespace

bool AppRunning() {
  DIR* d = opendir("/proc");
  if (!d) return false;
  bool found = false;
  uid_t me = getuid();
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string base = std::string("/proc/") + e->d_name;
    struct stat st;
    if (stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == ids::kAppExecutable) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

std::string UiEventName() { return std::to_string(getuid()) + "." + ids::kUiEventNameSuffix; }

}  // namespace vodu::vzf::native

extern "C" {

void swext_ipc_notify_uievent(const char* eventJsonStr) {
  using namespace vodu::vzf::native;
  std::string name = UiEventName();
  base::MutexLock lock(&bus_mu);
  sd_bus* b = SessionBusLocked();
  if (!b) return;
  if (sd_bus_emit_signal(b, vodu::ids::kUiEventPath, vodu::ids::kUiEventInterface,
                         vodu::ids::kUiEventMember, "ss", name.c_str(),
                         eventJsonStr ? eventJsonStr : "") < 0) {
    // A broken connection: open a new one for the next event.
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
    return;
  }
  sd_bus_flush(b);  // deliver now
}

char* swext_defaults_get_user_settings(void) {
  using namespace vodu::vzf::native;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  std::string dir = xdg && *xdg ? xdg : std::string(home ? home : "") + "/.config";
  AppSettings settings;
  std::ifstream f(dir + "/" + vodu::ids::kAppBundleId + "/settings.json");
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    if (!base::jsonfield::Parse(ss.str(), settings, kMaxBridgeText,
                                {.rules = {.fold_case = false, .null_fields = false}})) {
      return CopyCString("Einvalid application settings file");
    }
  }
  vodu::vzf::bridge::SwextUserSettings out{.ShowMenubarExtra =
                                               settings.ShowMenubarExtra && !AppRunning()};
  return CopyCString(base::jsonfield::EncodeText(out));
}

GResultErr swext_gui_run_as_admin(const char*, const char*) {
  // Running scripts as root is not offered here: nothing calls it, and a script runner with
  // administrator rights would be an easy way to escalate.
  return GResultErr{vodu::vzf::native::CopyCString("failed to create script")};
}

}  // extern "C"
