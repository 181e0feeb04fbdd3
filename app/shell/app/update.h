// File: app/shell/app/update.h
//
// The update feed's answers: the installation identifier in ~/.tamsider/.installid, the
// bucket 0..99 derived from it, the feed URL that carries the bucket, and the update channels
// allowed for the channel setting.
//
//   Uuid id = GetInstallId(loc.installIdFile, log);
//   std::string url = FeedUrl(kUpdateHost, Bucket(id));   // .../amd64/appcast.xml?bucket=37
//   std::set<std::string> ch = AllowedChannels(store.Get(prefs::kUpdatesOptinChannel));
//
// Contract: GetInstallId reads (and, when it holds no UUID, replaces) one small file; the rest
// are pure. Any thread.
#ifndef TAMS_APP_SHELL_APP_UPDATE_H_
#define TAMS_APP_SHELL_APP_UPDATE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace app::shell::app {

// The endpoint that serves the appcast.
inline constexpr char kUpdateHost[] = "https://updates.tamsider.dev";

using Uuid = std::array<uint8_t, 16>;

// The canonical 8-4-4-4-12 form, upper- or lower-case hexadecimal.
std::optional<Uuid> ParseUuid(const std::string& text);
std::string FormatUuid(const Uuid& id);  // lower case, 36 characters
Uuid NewRandomUuid();                    // version 4

// The file's UUID (white space at both ends ignored; the file is left as it is), or a new one
// written in its place; a failed write is logged ("failed to write install ID: ...") and the
// new identifier returned anyway. Reads at most 4 KiB.
Uuid GetInstallId(const std::string& path, const std::function<void(const std::string&)>& log);

// Bytes 0..3 as a big-endian number, modulo 100.
int Bucket(const Uuid& id);

// host + "/amd64/appcast.xml?bucket=" + bucket in decimal.
std::string FeedUrl(const std::string& host, int bucket);

// {"stable", channel}.
std::set<std::string> AllowedChannels(const std::string& channel);

// The step just before the updater relaunches the application (the caller has set the
// process's force-quit flag first): runs `exeDir`/hooks/_postupdate with the installation's
// path as its one argument, the standard streams inherited and no variable added, and waits
// for it to end; its status is ignored. No hook: nothing happens. A hook that cannot start:
// "Failed to run post-update script: " and why on standard output. Returns whether it ran.
bool RunPostUpdateHook(const std::string& exeDir, const std::string& installPath);

}  // namespace app::shell::app

#endif  // TAMS_APP_SHELL_APP_UPDATE_H_
