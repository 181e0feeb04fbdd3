// File: app/shell/prefs/prefs.h
//
// The application's preferences: one typed key object per preference (name, type, default),
// all defined here, over one store, the JSON object in
// $XDG_CONFIG_HOME/dev.tamsider.app/settings.json (~/.config/dev.tamsider.app/settings.json
// without XDG_CONFIG_HOME). The service reads `global_showMenubarExtra` from the same file.
//
//   TAMS_ASSIGN_OR_RETURN(auto store, app::prefs::Store::Open(main, app::prefs::DefaultPath()));
//   std::string tab = store->Get(app::prefs::kRootSelectedTab);        // "docker" when unset
//   TAMS_RETURN_IF_ERROR(store->Set(app::prefs::kGlobalShowMenubarExtra, false));
//   auto sub = store->Follow(app::prefs::kRootSelectedTab, [](const std::string& t) { ... });
//
// Reading gives the stored value, or the key's default when the key is absent or holds a value
// of another type. Writing re-reads the file (so that what another process wrote meanwhile is
// kept), sets the one key and replaces the file atomically (vodu/atomicfile). The directory is
// followed with inotify (a rename replaces the file's inode, so the file itself is not watched):
// a change written by another process reaches the followers of each key whose value changed.
// Follow delivers later changes only, never the current value, in a turn of the executor; the
// file is read again on the executor's thread when the watcher sees it change (it is small).
//
// A file that is not a JSON object (or larger than 1 MiB) reads as empty, with one log line;
// the next write replaces it with an object.
//
// Contract: Get, Set and Follow on the executor's thread. The store's watcher task ends in
// Close (or the destructor).
#ifndef TAMS_APP_SHELL_PREFS_PREFS_H_
#define TAMS_APP_SHELL_PREFS_PREFS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/shell/exec/executor.h"
#include "app/shell/exec/published.h"
#include "base/error.h"

namespace app::prefs {

template <class T>
struct Key {
  const char* name;
  T def;
};

// Every preference of the application.
inline const Key<std::string> kRootSelectedTab{"root_selectedTab", "docker"};
inline const Key<bool> kDockerFilterShowStopped{"docker_filterShowStopped", true};
inline const Key<bool> kDockerMigrationDismissed{"docker_migrationDismissed", false};
inline const Key<bool> kK8sFilterShowSystemNs{"k8s_filterShowSystemNs", false};
inline const Key<bool> kOnboardingCompleted{"onboardingCompleted", false};
inline const Key<bool> kTipsMenubarBgShown2{"tips_menubarBgShown2", false};
inline const Key<bool> kTipsContainerDomainsShow{"tips_containerDomainsShow", true};
inline const Key<bool> kTipsImageMountsShow{"tips_imageMountsShow", true};
inline const Key<bool> kGlobalShowMenubarExtra{"global_showMenubarExtra", true};
inline const Key<bool> kGlobalStayInBackground2{"global_stayInBackground2", false};
inline const Key<int64_t> kAdminDismissCount{"admin_dismissCount", 0};
inline const Key<std::string> kUpdatesOptinChannel{"updates_optinChannel", "stable"};

// The largest settings file read.
inline constexpr size_t kMaxFileBytes = 1 << 20;

// $XDG_CONFIG_HOME/dev.tamsider.app/settings.json, or $HOME/.config/... without it.
std::string DefaultPath();

class Store {
 public:
  // Creates the file's directory when missing and starts following it.
  static base::Result<std::unique_ptr<Store>> Open(exec::Executor& main, std::string path);
  ~Store();

  bool Get(const Key<bool>& k) const;
  int64_t Get(const Key<int64_t>& k) const;
  std::string Get(const Key<std::string>& k) const;

  base::Status Set(const Key<bool>& k, bool v);
  base::Status Set(const Key<int64_t>& k, int64_t v);
  base::Status Set(const Key<std::string>& k, std::string v);

  [[nodiscard]] exec::Subscription Follow(const Key<bool>& k, std::function<void(const bool&)> f);
  [[nodiscard]] exec::Subscription Follow(const Key<int64_t>& k,
                                          std::function<void(const int64_t&)> f);
  [[nodiscard]] exec::Subscription Follow(const Key<std::string>& k,
                                          std::function<void(const std::string&)> f);

  const std::string& path() const { return path_; }
  void Close();

  struct Impl;

 private:
  Store(std::string path, std::shared_ptr<Impl> impl);
  std::string path_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace app::prefs

#endif  // TAMS_APP_SHELL_PREFS_PREFS_H_
