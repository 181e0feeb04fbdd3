#include "vodu/userenv/userenv.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "vodu/userenv/shellquote.h"

namespace vodu::userenv {

bool PendingEnvReport::Put(vmtypes::EnvReport report) {
  base::MutexLock lock(&mu_);
  if (report_) return false;
  report_ = std::move(report);
  cv_.SignalAll();
  return true;
}

std::optional<vmtypes::EnvReport> PendingEnvReport::Wait(
    std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(&mu_);
  while (!report_ && cv_.WaitUntil(&mu_, deadline)) {
  }
  if (!report_) return std::nullopt;
  return std::move(*report_);
}

std::shared_ptr<PendingEnvReport> EnvReportSlot::Begin() {
  auto p = std::make_shared<PendingEnvReport>();
  base::MutexLock lock(&mu_);
  current_ = p;
  return p;
}

void EnvReportSlot::End(const std::shared_ptr<PendingEnvReport>& pending) {
  base::MutexLock lock(&mu_);
  if (current_ == pending) current_.reset();
}

base::Status EnvReportSlot::Deliver(vmtypes::EnvReport report) {
  std::shared_ptr<PendingEnvReport> p;
  {
    base::MutexLock lock(&mu_);
    p = std::move(current_);
    current_.reset();
  }
  if (!p) return base::Error(kErrNoActiveRequest);
  // The queue has capacity 1 and the reference was taken out atomically, so only one report
  // can reach a request; Put cannot fail here.
  p->Put(std::move(report));
  return base::Ok();
}

std::string ReportEnvCommandText(std::string_view shell, std::string_view exe) {
  std::string inner = ShellQuoteCommand({std::string(exe), "report-env"});
  std::string text = "sh -c " + ShellQuote(inner);
  std::string base = std::filesystem::path(std::string(shell)).filename().string();
  if (base == "zsh") text = "export ZDOTDIR; " + text;
  return text;
}

base::Result<vmtypes::EnvReport> RunEnvReport(EnvReportSlot& slot, const LoginShellRunner& run,
                                              const std::string& shell,
                                              const std::vector<std::string>& extra_args,
                                              const std::string& exe,
                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<PendingEnvReport> pending = slot.Begin();
  struct EndGuard {
    EnvReportSlot& slot;
    std::shared_ptr<PendingEnvReport>& p;
    ~EndGuard() { slot.End(p); }
  } guard{slot, pending};

  std::vector<std::string> argv{shell};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.push_back("-c");
  argv.push_back(ReportEnvCommandText(shell, exe));
  TAMS_RETURN_IF_ERROR(run(argv, limit));

  std::optional<vmtypes::EnvReport> report = pending->Wait(deadline);
  if (!report) return base::Error(kErrReportTimeout);
  return std::move(*report);
}

void FillFromEnv(const std::vector<std::string>& environ, UserDetails* d) {
  for (const std::string& e : environ) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(e.data(), eq);
    std::string value = e.substr(eq + 1);
    if (name == "PATH") {
      d->env_path = value;
    } else if (name == "DOCKER_CONFIG") {
      d->env_docker_config = value;
    } else if (name == "ZDOTDIR") {
      d->env_zdotdir = value;
    } else if (name == "SSH_AUTH_SOCK") {
      d->env_ssh_auth_sock = value;
    }
  }
}

UserDetails GetUserDetails(EnvReportSlot& slot, const UserDetailsDeps& deps) {
  UserDetails d;
  d.home = deps.home;
  d.shell = deps.shell;
  bool member =
      std::find(deps.groups.begin(), deps.groups.end(), deps.admin_gid) != deps.groups.end();
  if (deps.use_admin) {
    d.is_admin = member;
  } else {
    d.is_admin = false;
    if (member && deps.uninstall_privhelper) {
      base::Status st = deps.uninstall_privhelper();
      if (!st && deps.log_error) deps.log_error("failed to uninstall priv helper", &st.error());
    }
  }

  if (deps.log_info) deps.log_info("reading user environment variables");
  base::Result<vmtypes::EnvReport> report =
      RunEnvReport(slot, deps.run_login_shell, deps.shell, {"-i"}, deps.exe, deps.limit);
  if (!report) {
    if (deps.log_warning) {
      deps.log_warning("failed to read user environment variables, retrying without interactive",
                       &report.error());
    }
    report = RunEnvReport(slot, deps.run_login_shell, deps.shell, {}, deps.exe, deps.limit);
  }
  std::vector<std::string> environ;
  if (report) {
    environ = std::move(report->environ);
  } else {
    if (deps.log_error) {
      deps.log_error("failed to read user environment variables w/o interactive", &report.error());
    }
    environ = {"PATH=" + deps.own_path};
  }
  FillFromEnv(environ, &d);
  return d;
}

base::Status ReadAccount(UserDetailsDeps* deps) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Error::FromErrno(rc, "read current user");
  if (found == nullptr)
    return base::Error(base::ErrorKind::kNotFound, "read current user: unknown uid");
  deps->home = pw.pw_dir ? pw.pw_dir : "";
  // The shell is best effort: an unknown one is the empty string, and both login-shell runs
  // then fail, leaving the service with its own PATH.
  deps->shell = pw.pw_shell ? pw.pw_shell : "";

  int n = getgroups(0, nullptr);
  if (n < 0) return base::Error::FromErrno(errno, "read group list");
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = getgroups(n, groups.data());
  if (n < 0) return base::Error::FromErrno(errno, "read group list");
  groups.resize(static_cast<size_t>(n));
  gid_t egid = getegid();
  if (std::find(groups.begin(), groups.end(), egid) == groups.end()) groups.push_back(egid);
  deps->groups = std::move(groups);
  return base::Ok();
}

base::Status SetDockerConfigEnv(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return base::Ok();
  std::string value = dir;
  base::Status result = base::Ok();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    int err = ec ? ec.value() : ENOTDIR;
    result = base::Error::FromErrno(err, "invalid DOCKER_CONFIG dir " + dir);
    value.clear();
  }
  if (setenv("DOCKER_CONFIG", value.c_str(), 1) != 0) {
    return base::Error::FromErrno(errno, "set DOCKER_CONFIG");
  }
  return result;
}

base::Status ApplyToProcess(const UserDetails& d, base::Status* docker_config_error) {
  // A report without PATH would leave the service unable to find any tool; keep its own then.
  if (!d.env_path.empty() && setenv("PATH", d.env_path.c_str(), 1) != 0) {
    return base::Error::FromErrno(errno, "set PATH");
  }
  if (setenv("SSH_AUTH_SOCK", d.env_ssh_auth_sock.c_str(), 1) != 0) {
    return base::Error::FromErrno(errno, "set SSH_AUTH_SOCK");
  }
  base::Status st = SetDockerConfigEnv(d.env_docker_config);
  if (docker_config_error) *docker_config_error = std::move(st);
  return base::Ok();
}

}  // namespace vodu::userenv
