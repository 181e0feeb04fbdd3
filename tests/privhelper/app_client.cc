// A stand-in for the application's admin step over its real privileged-helper client (the
// helper beside this executable, systemctl and pkexec through the application's runner, the
// dismissal count in the application's preferences under $XDG_CONFIG_HOME):
//   app_privhelper_client <src> <dest> [<src> <dest> ...]
// For each link in order: ensure ready, then the link; stops at the first failure. Prints "ok",
// "canceled" or the error text, then "count=<admin_dismissCount>"; the client's log lines on
// stderr.
#include <chrono>
#include <cstdio>
#include <string>

#include "app/shell/exec/executor.h"
#include "app/shell/prefs/prefs.h"
#include "app/state/helper/helper.h"

namespace {

std::string Wait(app::exec::ManualExecutor& main, app::exec::Task<base::Status> t) {
  if (!main.RunUntil([&] { return t.done(); }, std::chrono::minutes(2))) return "hung";
  const base::Status& st = t.value();
  if (st) return "";
  return st.error().Is(base::ErrorKind::kCancelled) ? "canceled" : st.error().message();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: app_privhelper_client <src> <dest> [<src> <dest> ...]\n");
    return 2;
  }
  app::exec::ManualExecutor main;
  auto store = app::prefs::Store::Open(main, app::prefs::DefaultPath());
  if (!store) {
    std::printf("%s\n", store.error().message().c_str());
    return 1;
  }
  app::helper::HelperClient client(main, **store,
                                   app::helper::AppPHClientDeps([](const std::string& l) {
                                     std::fprintf(stderr, "%s\n", l.c_str());
                                   }));
  std::string result;
  for (int i = 1; i + 1 < argc && result.empty(); i += 2) {
    result = Wait(main, client.EnsureReady());
    if (result.empty()) result = Wait(main, client.Symlink({argv[i], argv[i + 1]}));
  }
  std::printf("%s\ncount=%lld\n", result.empty() ? "ok" : result.c_str(),
              static_cast<long long>((*store)->Get(app::prefs::kAdminDismissCount)));
  return result.empty() ? 0 : 1;
}
