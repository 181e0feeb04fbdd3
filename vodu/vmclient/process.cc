/*
 * Runs a command to its end and returns what it printed. RunCollect spawns the child with both
 * output streams on one pipe, drains that pipe to its end and only then reaps the child. Exit
 * status 0 yields the text; a failed start, another status or a signal becomes an error that
 * quotes the command.
 */
#include "vodu/vmclient/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vodu::vmclient {
namespace {

std::string ArgvText(const std::vector<std::string>& argv) {
  std::string s = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) s += ' ';
    s += argv[i];
  }
  return s + "]";
}

}  // namespace

base::Result<std::string> RunCollect(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error(base::ErrorKind::kInvalidArgument, "run: empty command");
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("TERM=dumb");
  std::vector<char*> envp;
  // Pointers are taken only once env is complete: a later push_back could reallocate the vector
  // and leave them dangling.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The dup2 copies do not carry close-on-exec, so the child keeps 1 and 2 while the original pipe
  // ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = 0;
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data())
               : posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write end must go before the read loop, or the read would never reach end of
  // file.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return base::Error(base::ErrorKind::kUnavailable,
                       "run command '" + ArgvText(argv) + "': " + strerror(rc) + "; output: ");
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipefd[0]);
  int status = 0;
  // Reaping follows draining: a child blocked on a full pipe would never exit, and this wait would
  // hang.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal: " + std::to_string(WTERMSIG(status));
  return base::Error(base::ErrorKind::kUnknown,
                     "run command '" + ArgvText(argv) + "': " + why + "; output: " + out);
}

}  // namespace vodu::vmclient
