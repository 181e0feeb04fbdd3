#include "vodu/vzf/native/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/task.h"

extern char** environ;

namespace vodu::vzf::native {

void RunProcess(const std::string& path, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env,
                std::function<void(base::Result<ProcessResult>)> done) {
  // The child's environment: ours as it is now, with the given variables set or replaced.
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    done(base::Error::FromErrno(errno, "pipe"));
    return;
  }
  base::UniqueFd read_end(p[0]), write_end(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, write_end.get(), 2);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  write_end.reset();
  if (rc != 0) {
    read_end.reset();  // no child will ever close the pipe: do not wait on it
    done(base::Error::FromErrno(rc, "launch " + path));
    return;
  }
  // The reader drains the pipe while the child runs, so a large output never stalls it; the
  // waiter then joins the two halves and completes once.
  auto output = std::make_shared<std::promise<std::string>>();
  // Shared, since a task's function is copyable and the descriptor and the future are not.
  auto text = std::make_shared<std::future<std::string>>(output->get_future());
  auto fd = std::make_shared<base::UniqueFd>(std::move(read_end));
  base::Go("process output reader", "vodu/vzf/native", [fd, output] {
    std::string s;
    char buf[16384];
    while (true) {
      ssize_t r = read(fd->get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      s.append(buf, static_cast<size_t>(r));
    }
    fd->reset();
    output->set_value(std::move(s));
  });
  base::Go("process waiter", "vodu/vzf/native",
           [pid, text = std::move(text), done = std::move(done)] {
             int status = 0;
             while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
             }
             int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
             done(ProcessResult{text->get(), code});
           });
}

base::Result<ProcessResult> RunProcessSync(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env) {
  std::promise<base::Result<ProcessResult>> p;
  auto f = p.get_future();
  RunProcess(path, args, env, [&p](base::Result<ProcessResult> r) { p.set_value(std::move(r)); });
  return f.get();
}

}  // namespace vodu::vzf::native
