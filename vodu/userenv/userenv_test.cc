/*
 * Tests the path from a login shell's profile files to the fields of `UserDetails`. Most tests
 * drive one function with fixed input; `RealLoginShells` runs bash, zsh and fish in a temporary
 * home, where a script writes its environment to a file and `FileDeliveringRunner` passes that
 * file on through the slot. Delivery happens inside the runner call, so the report is already
 * stored when the waiting side looks for it. `ScopedHome` changes the environment of the whole
 * process, which the spawned shells inherit, so tests that use it must not run in parallel
 * threads.
 */
#include "vodu/userenv/userenv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vodu/util/run.h"

extern char** environ;

namespace vodu::userenv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The service's login-shell runner, with a control-server stand-in: when the shell has ended,
// the file that the fake `report-env` wrote (NUL-separated entries) is delivered to `slot`, as
// the control server would have done.
class FileDeliveringRunner {
 public:
  // Keeps a reference to `slot`, so the slot must outlive the runner.
  FileDeliveringRunner(EnvReportSlot& slot, fs::path out) : slot_(slot), out_(std::move(out)) {}

  // A failed or killed shell returns early and delivers nothing. A shell that ends well without
  // writing the file also delivers nothing, yet the call succeeds, and the request then has to
  // time out.
  base::Status operator()(const std::vector<std::string>& argv, milliseconds limit) {
    last_argv = argv;
    // `GetUserDetails` may run the shell twice; removing the file first keeps a second attempt
    // from delivering what the first one wrote.
    fs::remove(out_);
    TAMS_RETURN_IF_ERROR(util::RunLoginShell(argv, limit));
    std::ifstream in(out_, std::ios::binary);
    if (in) {
      vmtypes::EnvReport r;
      // Splitting at NUL rather than at line ends keeps a variable whose value contains a newline
      // in one piece.
      std::string entry;
      while (std::getline(in, entry, '\0')) r.environ.push_back(entry);
      (void)slot_.Deliver(std::move(r));
    }
    return base::Ok();
  }

  std::vector<std::string> last_argv;

 private:
  EnvReportSlot& slot_;
  fs::path out_;
};

// Points HOME at a fresh directory for its lifetime and deletes the tree afterwards.
class ScopedHome {
 public:
  ScopedHome() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/tams-home-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* old = getenv("HOME");
    old_ = old ? old : "";
    setenv("HOME", dir_.c_str(), 1);
    // Values inherited from the caller of the test would otherwise reach the shells and hide what
    // their profiles set.
    unsetenv("ZDOTDIR");
    unsetenv("DOCKER_CONFIG");
  }
  ~ScopedHome() {
    setenv("HOME", old_.c_str(), 1);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  void Write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // mode changes and before a script is executed.
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
  }

 private:
  fs::path dir_;
  std::string old_;
};

TEST(ReportEnvCommandText, ZshExportsZdotdirFirst) {
  EXPECT_EQ(ReportEnvCommandText("/bin/zsh", "/opt/t/vodu"),
            "export ZDOTDIR; sh -c '/opt/t/vodu report-env'");
  EXPECT_EQ(ReportEnvCommandText("/bin/bash", "/opt/t/vodu"), "sh -c '/opt/t/vodu report-env'");
  // The blank forces quotes around the path, giving '/opt/T H/vodu' report-env. Quoting that once
  // more as a single word turns each inner ' into '"'"', which closes the quote, adds a quoted '
  // and opens it again.
  EXPECT_EQ(ReportEnvCommandText("/usr/bin/fish", "/opt/T H/vodu"),
            "sh -c ''\"'\"'/opt/T H/vodu'\"'\"' report-env'");
  // Only the base name counts.
  EXPECT_EQ(ReportEnvCommandText("/usr/local/bin/zsh-5", "/v"), "sh -c '/v report-env'");
}

TEST(EnvReportSlot, OneReportPerRequest) {
  EnvReportSlot slot;
  base::Status none = slot.Deliver({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no active env report request");

  auto p = slot.Begin();
  ASSERT_TRUE(slot.Deliver({.environ = {"A=1"}}));
  base::Status second = slot.Deliver({.environ = {"A=2"}});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrNoActiveRequest));
  // A deadline of now makes this a check without waiting: the report must already be there. It is
  // A=1, as the refused second report left the first untouched.
  auto got = p->Wait(std::chrono::steady_clock::now());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->environ, std::vector<std::string>{"A=1"});

  // A newer request replaces an older one; ending the old one leaves the newer in place.
  auto old = slot.Begin();
  auto newer = slot.Begin();
  // `current_` points at `newer` by now, so this call must change nothing; if it cleared the slot
  // regardless, the next delivery would fail.
  slot.End(old);
  ASSERT_TRUE(slot.Deliver({.environ = {"B=1"}}));
  EXPECT_TRUE(newer->Wait(std::chrono::steady_clock::now()));
  EXPECT_FALSE(old->Wait(std::chrono::steady_clock::now()));
}

TEST(RunEnvReport, ShellWithoutReportTimesOutAndLateReportIsRefused) {
  EnvReportSlot slot;
  // Succeeds at once without delivering, so the error below can come only from the wait, which
  // lasts for the 50 ms limit.
  LoginShellRunner quiet = [](const std::vector<std::string>&, milliseconds) { return base::Ok(); };
  auto r = RunEnvReport(slot, quiet, "/bin/sh", {}, "/nonexistent", milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "env report timeout");
  // The refusal shows that a timed-out `RunEnvReport` withdraws its request from the slot.
  base::Status late = slot.Deliver({.environ = {"X=1"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "no active env report request");
}

TEST(FillFromEnv, SplitsAtFirstEqualsAndSkipsBareEntries) {
  UserDetails d;
  // PATH occurs twice and ends as /c; SSH_AUTH_SOCK keeps its second '=' because only the first
  // one splits.
  FillFromEnv(
      {"PATH=/a:/b", "NOEQUALS", "SSH_AUTH_SOCK=/s=x", "ZDOTDIR=", "DOCKER_CONFIG=/d", "PATH=/c"},
      &d);
  EXPECT_EQ(d.env_path, "/c");
  EXPECT_EQ(d.env_ssh_auth_sock, "/s=x");
  EXPECT_EQ(d.env_zdotdir, "");
  EXPECT_EQ(d.env_docker_config, "/d");
}

TEST(SetDockerConfigEnv, UncreatableDirLeavesItEmpty) {
  ScopedHome home;
  home.Write("file", "x");
  setenv("DOCKER_CONFIG", "/before", 1);
  // A relative path counts as success and leaves the variable alone, unlike a directory that
  // cannot be created.
  ASSERT_TRUE(SetDockerConfigEnv("relative/dir"));
  EXPECT_STREQ(getenv("DOCKER_CONFIG"), "/before");
  EXPECT_TRUE(SetDockerConfigEnv(""));
  EXPECT_STREQ(getenv("DOCKER_CONFIG"), "/before");

  std::string good = (home.dir() / "dc").string();
  ASSERT_TRUE(SetDockerConfigEnv(good));
  EXPECT_EQ(getenv("DOCKER_CONFIG"), good);
  EXPECT_TRUE(fs::is_directory(good));

  // A regular file stands where a parent directory is needed, so creation fails even when the test
  // runs as root.
  std::string bad = (home.dir() / "file" / "sub").string();
  EXPECT_FALSE(SetDockerConfigEnv(bad));
  EXPECT_STREQ(getenv("DOCKER_CONFIG"), "");
  unsetenv("DOCKER_CONFIG");
}

// The login shells themselves: each reads its own profile files from HOME and the fake
// `report-env` (a script writing its environment) sees what the profile set.
struct ShellCase {
  const char* shell;
  // Pairs of a path relative to HOME and the text to write there.
  std::vector<std::pair<std::string, std::string>> files;
  std::string want_zdotdir;  // relative to HOME, empty for none
};

TEST(RunEnvReport, RealLoginShells) {
  std::vector<ShellCase> cases = {
      {"/bin/bash",
       {{".bash_profile",
         "export PATH=\"$HOME/bin-login:$PATH\"\nexport SSH_AUTH_SOCK=$HOME/agent.sock\n"
         "export DOCKER_CONFIG=$HOME/dcfg\n"}},
       ""},
      {"/usr/bin/zsh",
       // ZDOTDIR set but not exported in .zshenv: only the command's "export ZDOTDIR" passes it
       // on; the profile in ZDOTDIR sets the rest.
       {{".zshenv", "ZDOTDIR=$HOME/zdot\n"},
        {"zdot/.zprofile",
         "export PATH=\"$HOME/bin-login:$PATH\"\nexport SSH_AUTH_SOCK=$HOME/agent.sock\n"
         "export DOCKER_CONFIG=$HOME/dcfg\n"}},
       "zdot"},
      {"/usr/bin/fish",
       {{".config/fish/config.fish",
         "if status is-login\n  set -gx PATH $HOME/bin-login $PATH\nend\n"
         "set -gx SSH_AUTH_SOCK $HOME/agent.sock\nset -gx DOCKER_CONFIG $HOME/dcfg\n"}},
       ""},
  };
  for (const ShellCase& c : cases) {
    SCOPED_TRACE(c.shell);
    // A missing shell fails the test instead of skipping it, while the remaining cases still run.
    if (access(c.shell, X_OK) != 0) {
      ADD_FAILURE() << c.shell << " is not installed (scripts/packages.txt lists it)";
      continue;
    }
    ScopedHome home;
    for (const auto& [rel, text] : c.files) home.Write(rel, text);
    fs::path out = home.dir() / "report.out";
    // The fake service executable: a path with a blank and a quote, to exercise the quoting.
    home.Write("T H's/vodu",
               "#!/bin/sh\n[ \"$1\" = report-env ] || exit 3\nenv -0 > '" + out.string() + "'\n",
               0755);
    std::string exe = (home.dir() / "T H's/vodu").string();

    EnvReportSlot slot;
    FileDeliveringRunner runner(slot, out);
    UserDetailsDeps deps;
    // The lambda refers to `runner`; storing the runner itself in the std::function would copy it,
    // and `last_argv` would be recorded in the copy.
    deps.run_login_shell = [&](const std::vector<std::string>& a, milliseconds l) {
      return runner(a, l);
    };
    deps.exe = exe;
    deps.shell = c.shell;
    deps.home = home.dir().string();
    // 80 matches the default `admin_gid`, and `use_admin` defaults to true, so `is_admin` is
    // expected.
    deps.groups = {1000, 80};
    deps.own_path = "/own/path";
    deps.limit = milliseconds(5000);
    UserDetails d = GetUserDetails(slot, deps);
    EXPECT_TRUE(d.is_admin);
    EXPECT_EQ(d.shell, c.shell);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(d.env_path.rfind(home.dir().string() + "/bin-login:", 0), 0u) << d.env_path;
    EXPECT_EQ(d.env_ssh_auth_sock, home.dir().string() + "/agent.sock");
    EXPECT_EQ(d.env_docker_config, home.dir().string() + "/dcfg");
    EXPECT_EQ(d.env_zdotdir, c.want_zdotdir.empty() ? "" : (home.dir() / c.want_zdotdir).string());
    // The arguments are the shell, perhaps "-i", then "-c" and the command text. That makes three
    // or four, with "-c" second to last either way.
    ASSERT_GE(runner.last_argv.size(), 3u);
    EXPECT_EQ(runner.last_argv[runner.last_argv.size() - 2], "-c");
  }
}

TEST(GetUserDetails, FailingShellFallsBackToOwnPathAndNonAdminUninstallsHelper) {
  EnvReportSlot slot;
  int runs = 0;
  int uninstalls = 0;
  std::vector<std::vector<std::string>> seen;
  UserDetailsDeps deps;
  deps.run_login_shell = [&](const std::vector<std::string>& a, milliseconds) -> base::Status {
    ++runs;
    seen.push_back(a);
    return base::Error(base::ErrorKind::kUnknown, "run command: exit status 1");
  };
  deps.exe = "/v";
  deps.shell = "/bin/false";
  // The user is in group 80, so it is `use_admin` being false that makes the result non-admin and
  // triggers the one uninstall call.
  deps.groups = {80};
  deps.use_admin = false;
  deps.uninstall_privhelper = [&] {
    ++uninstalls;
    return base::Ok();
  };
  deps.own_path = "/usr/bin:/bin";
  UserDetails d = GetUserDetails(slot, deps);
  EXPECT_FALSE(d.is_admin);
  EXPECT_EQ(uninstalls, 1);
  // One run with "-i" and one without; both fail, which leaves `own_path` as the only source of
  // PATH.
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"/bin/false", "-i", "-c", "sh -c '/v report-env'"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"/bin/false", "-c", "sh -c '/v report-env'"}));
  EXPECT_EQ(d.env_path, "/usr/bin:/bin");
}

}  // namespace
}  // namespace vodu::userenv
