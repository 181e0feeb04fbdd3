// The user's environment read through real login shells: the control server in this process,
// the real `report-env` mode of the service executable (vodu_testd) started by bash, zsh and
// fish as login shells, each reading its own profile files from a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vodu/coredir/coredir.h"
#include "vodu/util/run.h"
#include "vodu/vmcontrol/server.h"

namespace {

namespace fs = std::filesystem;

// Runs the service's control server inside the test process and checks that it can learn a user's
// environment from a real login shell. For each shell, the test writes profile files into a fresh
// HOME, serves the control socket there, then asks for the user details, which starts the shell.
// The values are checked both in the returned record and in this process's own environment, which
// the call changes, so each round sets up HOME and PATH again.
struct ShellCase {
  const char* shell;
  std::vector<std::pair<std::string, std::string>> files;
  std::string zdotdir;  // relative to HOME; empty for none
};

TEST(ReportEnv, RealLoginShellsReportTheirEnvironmentToTheControlServer) {
  const std::string profile =
      "export PATH=\"$HOME/bin-login:$PATH\"\nexport SSH_AUTH_SOCK=$HOME/agent.sock\n"
      "export DOCKER_CONFIG=$HOME/dcfg\n";
  // zsh reads .zshenv first, and the ZDOTDIR set there moves the later lookup to zdot/.zprofile,
  // so the profile takes effect only if that redirection is followed.
  std::vector<ShellCase> cases = {
      {"/bin/bash", {{".bash_profile", profile}}, ""},
      {"/usr/bin/zsh", {{".zshenv", "ZDOTDIR=$HOME/zdot\n"}, {"zdot/.zprofile", profile}}, "zdot"},
      {"/usr/bin/fish",
       {{".config/fish/config.fish",
         "if status is-login\n  set -gx PATH $HOME/bin-login $PATH\nend\n"
         "set -gx SSH_AUTH_SOCK $HOME/agent.sock\nset -gx DOCKER_CONFIG $HOME/dcfg\n"}},
       ""},
  };
  const char* old_home = getenv("HOME");
  const char* old_path = getenv("PATH");
  // Copied into strings because later setenv calls may invalidate the pointers getenv returned.
  std::string saved_home = old_home ? old_home : "", saved_path = old_path ? old_path : "";
  for (const ShellCase& c : cases) {
    SCOPED_TRACE(c.shell);
    ASSERT_EQ(access(c.shell, X_OK), 0) << c.shell << " is missing (scripts/packages.txt)";
    char tmpl[] = "/tmp/trenvXXXXXX";
    std::string home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    // The previous round left its login PATH in this process; without this, that round's bin-login
    // entry would carry over.
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("DOCKER_CONFIG");
    unsetenv("ZDOTDIR");
    vodu::coredir::ResetForTesting();
    for (const auto& [rel, text] : c.files) {
      fs::create_directories(fs::path(home + "/" + rel).parent_path());
      std::ofstream(home + "/" + rel) << text;
    }
    std::string run = home + "/.tamsider/run";
    fs::create_directories(run);
    chmod(run.c_str(), 0700);

    vodu::vmcontrol::ServerDeps d;
    d.done = std::make_shared<base::Queue<base::Token>>(0);
    d.stop = std::make_shared<vodu::backend::StopQueue>(1);
    d.setup = vodu::vmcontrol::NewUnavailableHostSetup();
    d.allowed_uid = geteuid();
    // Captures the loop's locals by reference, which holds because the server is declared after
    // them and so destroyed first.
    d.user_details_deps = [&]() -> base::Result<vodu::userenv::UserDetailsDeps> {
      vodu::userenv::UserDetailsDeps u;
      u.run_login_shell = vodu::util::RunLoginShell;
      u.exe = TAMS_VODU_TESTD;
      u.shell = c.shell;
      u.home = home;
      u.groups = {getegid()};
      u.own_path = saved_path;
      return u;
    };
    vodu::vmcontrol::VmControlServer server(std::move(d));
    auto close = server.Serve(run + "/vmcontrol.sock");
    ASSERT_TRUE(close) << close.error().message();

    base::Result<vodu::userenv::UserDetails> u = server.UserDetailsOnce();
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->shell, c.shell);
    // rfind with position 0 is a prefix test: for home /tmp/trenvAb12Cd, PATH must begin with
    // /tmp/trenvAb12Cd/bin-login:.
    EXPECT_EQ(u->env_path.rfind(home + "/bin-login:", 0), 0u) << u->env_path;
    EXPECT_EQ(u->env_ssh_auth_sock, home + "/agent.sock");
    EXPECT_EQ(u->env_docker_config, home + "/dcfg");
    EXPECT_EQ(u->env_zdotdir, c.zdotdir.empty() ? "" : home + "/" + c.zdotdir);
    // Applied to the service's own environment.
    EXPECT_EQ(std::string(getenv("PATH")), u->env_path);
    EXPECT_EQ(std::string(getenv("SSH_AUTH_SOCK")), home + "/agent.sock");
    EXPECT_EQ(std::string(getenv("DOCKER_CONFIG")), home + "/dcfg");
    // The test only names dcfg in the profile and never creates it, so its existence shows the
    // directory was made during the call.
    EXPECT_TRUE(fs::is_directory(home + "/dcfg"));
    // Computed once: a second call does not run the shell again.
    fs::remove_all(home + "/.config");
    fs::remove(home + "/.bash_profile");
    // For bash and fish the profile is gone by now, so a fresh shell run would lack the bin-login
    // entry and the paths would differ.
    EXPECT_EQ(server.UserDetailsOnce()->env_path, u->env_path);
    (*close)();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing and ending the test.
    fs::remove_all(home, ec);
  }
  setenv("HOME", saved_home.c_str(), 1);
  setenv("PATH", saved_path.c_str(), 1);
  unsetenv("SSH_AUTH_SOCK");
  unsetenv("DOCKER_CONFIG");
}

}  // namespace
