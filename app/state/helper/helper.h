// File: app/state/helper/helper.h
//
// The application's client of the privileged helper, as the view model's port: the shared
// client (privhelper/phclient) with the application's own parts.
//
//   app::helper::HelperClient helper(main, *store, app::helper::AppPHClientDeps(Log));
//   deps.privHelper = &helper;
//
// - The helper sent with the update request is the one beside the running executable
//   (tamsider), $TAMS_PRIVHELPER_EXE when that is set and not empty.
// - `systemctl is-enabled` and `pkexec` run through the application's process runner.
// - The count of dismissed prompts is the preference "admin_dismissCount": read from the store
//   on the main thread before each call, written back there after it when the client changed
//   it (one more after a dismissal, 0 after an installation), before the call's task completes.
// - A dismissed prompt, now or earlier in this run, fails with kCancelled ("canceled").
//
// Every client call runs on a task of its own (the prompt blocks for as long as it is shown);
// its answer comes back as a turn of the main executor. Calls are made one at a time.
//
// Thread safety: the port's methods on the main executor's thread.
#ifndef TAMS_APP_STATE_HELPER_HELPER_H_
#define TAMS_APP_STATE_HELPER_HELPER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/shell/exec/executor.h"
#include "app/shell/exec/task.h"
#include "app/shell/prefs/prefs.h"
#include "app/state/vm/ports.h"
#include "privhelper/phclient/phclient.h"

namespace app::helper {

// The helper file the application offers for installation and update.
std::string BundledHelperPath();

// The application's deps of the client (without the dismissal count, which HelperClient adds):
// the helper of BundledHelperPath, systemctl and pkexec of `tools` through the application's
// runner, the client's log lines to `log`.
privhelper::phclient::PHClientDeps AppPHClientDeps(std::function<void(const std::string&)> log,
                                                   privhelper::phclient::SystemTools tools = {});

class HelperClient : public vm::PrivHelperPort {
 public:
  HelperClient(exec::Executor& main, prefs::Store& store, privhelper::phclient::PHClientDeps deps);

  exec::Task<base::Status> EnsureReady() override;
  exec::Task<base::Status> Symlink(wire::PHSymlinkRequest req) override;
  void SetInstallReason(std::string reason) override;

  const privhelper::phclient::PHClient& client() const { return client_; }

 private:
  void LoadCount();
  void SaveCount();

  exec::Executor& main_;
  prefs::Store& store_;
  // The count as the client on its task sees it; the store is touched on the main thread only.
  std::atomic<int64_t> count_{0};
  std::atomic<bool> count_changed_{false};
  privhelper::phclient::PHClient client_;
};

}  // namespace app::helper

#endif  // TAMS_APP_STATE_HELPER_HELPER_H_
