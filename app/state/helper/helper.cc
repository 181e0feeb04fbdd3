/*
 * Puts the blocking helper client behind coroutine methods. Each request copies the stored
 * dismissal count into an atomic, runs the client call through RunOff, and after resuming writes a
 * changed count back. The client reaches the count only through the two callbacks of WithCount,
 * which keeps the preference store out of the off-thread part.
 */
#include "app/state/helper/helper.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "app/shell/process/process.h"
#include "vodu/ids/ids.h"

namespace app::helper {

namespace phc = privhelper::phclient;

std::string BundledHelperPath() {
  const char* env = std::getenv("TAMS_PRIVHELPER_EXE");
  // An empty variable counts as unset.
  if (env && *env) return env;
  return phc::SelfDir() + "/" + vodu::ids::kPrivHelperLabel;
}

phc::PHClientDeps AppPHClientDeps(std::function<void(const std::string&)> log,
                                  phc::SystemTools tools) {
  phc::PHClientDeps d = phc::SystemPHClientDeps(
      [](const std::string& path,
         const std::vector<std::string>& args) -> base::Result<phc::RunOutcome> {
        base::Result<shell::process::ProcessResult> r = shell::process::runProcess(path, args, {});
        // Only a failure of runProcess itself becomes an error; an exit status, zero or not, is
        // handed to the client to interpret.
        if (!r) return std::move(r).error();
        return phc::RunOutcome{std::move(r->output), r->status};
      },
      BundledHelperPath(), std::move(tools));
  // An empty function leaves the log that SystemPHClientDeps set.
  if (log) d.log = std::move(log);
  return d;
}

namespace {

// The callbacks keep these raw pointers, so both atomics must outlive the client; the class
// declares them before client_ for that reason.
phc::PHClientDeps WithCount(phc::PHClientDeps d, std::atomic<int64_t>* count,
                            std::atomic<bool>* changed) {
  d.read_dismiss_count = [count] { return count->load(); };
  d.write_dismiss_count = [count, changed](int64_t v) {
    // The count is stored before the flag, so whoever sees the flag set also reads the new count.
    count->store(v);
    changed->store(true);
  };
  return d;
}

}  // namespace

HelperClient::HelperClient(exec::Executor& main, prefs::Store& store, phc::PHClientDeps deps)
    : main_(main), store_(store), client_(WithCount(std::move(deps), &count_, &count_changed_)) {}

void HelperClient::LoadCount() {
  count_.store(store_.Get(prefs::kAdminDismissCount));
  count_changed_.store(false);
}

void HelperClient::SaveCount() {
  // Taking and clearing the flag in one step writes each change once and leaves the store alone
  // when nothing changed.
  if (!count_changed_.exchange(false)) return;
  (void)store_.Set(prefs::kAdminDismissCount, count_.load());
}

exec::Task<base::Status> HelperClient::EnsureReady() {
  LoadCount();
  auto pending = exec::RunOff(main_, "privileged helper", [this] { return client_.EnsureReady(); });
  base::Status st = co_await std::move(pending);
  SaveCount();
  co_return st;
}

exec::Task<base::Status> HelperClient::Symlink(wire::PHSymlinkRequest req) {
  LoadCount();
  // The request moves into the closure, which runs outside this coroutine; `this` must outlive the
  // call.
  auto pending = exec::RunOff(main_, "privileged helper", [this, req = std::move(req)] {
    return client_.Symlink(req.src, req.dest);
  });
  base::Status st = co_await std::move(pending);
  SaveCount();
  co_return st;
}

void HelperClient::SetInstallReason(std::string reason) { client_.SetInstallReason(reason); }

}  // namespace app::helper
