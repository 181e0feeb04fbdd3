/*
 * Launches the desktop application as a detached background process when a setting callback asks
 * for it. The setting is read first, then the path is checked, then the process is spawned and a
 * task takes over waiting for it, so the caller gets its answer without waiting for the
 * application to end.
 */
#include "vodu/app/guiapp.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/task.h"

extern char** environ;

namespace vodu::app {

base::Status OpenGuiApp(const std::function<base::Result<bool>()>& show,
                        const base::Result<std::string>& app_exe) {
  base::Result<bool> wanted = show();
  if (!wanted) return wanted.error().Wrap("get user settings");
  if (!*wanted) return base::Ok();
  base::LogInfo("opening GUI app");
  // Checked after the setting: with the setting off, an unknown path is no error.
  if (!app_exe) return app_exe.error().Wrap("find app");
  const std::string& exe = *app_exe;
  if (access(exe.c_str(), X_OK) != 0) {
    base::LogInfo("GUI app not installed, not opening it",
                  {{"path", exe}, {"error", strerror(errno)}});
    return base::Ok();
  }
  std::vector<std::string> args{exe, "--internal-cli-background"};
  // posix_spawn wants a null-terminated array of mutable pointers; these point into args, which
  // must stay unchanged until the spawn.
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The service blocks its stop signals in every thread; the application must not inherit that.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The empty mask takes effect only with the SETSIGMASK flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  int rc = posix_spawn(&child, exe.c_str(), &fa, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return base::Error::FromErrno(rc, "start " + exe).Wrap("open app");
  // The application outlives this call; its end is collected so that it leaves no zombie.
  base::Go("gui app reaper", "vodu", [child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return base::Ok();
}

}  // namespace vodu::app
