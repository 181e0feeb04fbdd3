#include "app/settings/qt/loginitem.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "vodu/atomicfile/atomicfile.h"
#include "vodu/ids/ids.h"

namespace app::settings {

std::string AutostartEntryPath() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/autostart/" + vodu::ids::kAppDesktopEntry + ".desktop";
}

std::string AutostartEntry(const std::string& exe) {
  // Inside double quotes the desktop-entry rules reserve ", `, $ and \; each takes a
  // backslash. Line breaks would end the key, so they are dropped.
  std::string quoted = "\"";
  for (char c : exe) {
    if (c == '\n' || c == '\r') continue;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // In the Exec key a literal "%" is written "%%".
  std::string exec;
  for (char c : quoted) {
    exec += c;
    if (c == '%') exec += '%';
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tamsider\n"
         "Exec=" +
         exec + " " + vodu::ids::kAppLoginArg +
         "\n"
         "X-GNOME-Autostart-enabled=true\n"
         "NoDisplay=true\n";
}

bool StartsAtLogin(const std::string& entryPath) {
  struct stat st;
  return ::stat(entryPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Status SetStartAtLogin(const std::string& entryPath, const std::string& exe, bool on) {
  if (!on) {
    if (::unlink(entryPath.c_str()) != 0 && errno != ENOENT) {
      return base::Error::FromErrno(errno, "remove " + entryPath);
    }
    return base::Ok();
  }
  // The folders up to the entry's, as needed.
  for (size_t slash = entryPath.find('/', 1); slash != std::string::npos;
       slash = entryPath.find('/', slash + 1)) {
    const std::string dir = entryPath.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Error::FromErrno(errno, "create " + dir);
    }
  }
  return vodu::atomicfile::WriteFile(entryPath, AutostartEntry(exe), 0644);
}

}  // namespace app::settings
