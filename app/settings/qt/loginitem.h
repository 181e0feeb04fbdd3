// File: app/settings/qt/loginitem.h
//
// "Start at login": an XDG autostart entry, ~/.config/autostart/dev.tamsider.app.desktop
// ($XDG_CONFIG_HOME/autostart/... when set), that starts the application with its login
// argument. The entry's presence is the setting.
//
//   TAMS_RETURN_IF_ERROR(app::settings::SetStartAtLogin(AutostartEntryPath(), exe, true));
#ifndef TAMS_APP_SETTINGS_QT_LOGINITEM_H_
#define TAMS_APP_SETTINGS_QT_LOGINITEM_H_

#include <string>

#include "base/error.h"

namespace app::settings {

std::string AutostartEntryPath();
// The entry's text; the executable is quoted as the desktop-entry rules ask.
std::string AutostartEntry(const std::string& exe);
bool StartsAtLogin(const std::string& entryPath);
// Writes the entry (atomically, creating its folder) or removes it.
base::Status SetStartAtLogin(const std::string& entryPath, const std::string& exe, bool on);

}  // namespace app::settings

#endif  // TAMS_APP_SETTINGS_QT_LOGINITEM_H_
