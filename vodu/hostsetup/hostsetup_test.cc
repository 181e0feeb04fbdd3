/*
 * Exercises host setup against a throwaway home, installation and system folder, so no real
 * profile, PATH directory or Docker socket is changed. The fixture's SetUp builds that tree and
 * fills a dependency record whose command runner is a stub. A test then adjusts the record, the
 * tree or the user details, runs one step or the whole setup, and checks both the returned JSON
 * and the links and files on disk. The home override and the working directory belong to the
 * process, not to one test, so they are put back before the next test runs. A second fixture swaps
 * the stub for the real docker command line when one is found.
 */
#include "vodu/hostsetup/hostsetup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/fd.h"
#include "vodu/coredir/coredir.h"
#include "vodu/testutil/testutil.h"
#include "vodu/util/run.h"

namespace vodu::hostsetup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// The explicit chmod supplies the execute bits, without which the PATH lookups would pass the file
// over, as the "plain" case of ExecLookPath shows.
void WriteExecutable(const std::string& path, const std::string& text = "#!/bin/sh\necho ok\n") {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, text);
  chmod(path.c_str(), 0755);
}

// Reads one level of the link without resolving it, so a dangling link still gives its text. A
// plain file, a directory and an absent path all give "", so an empty answer means "not a link",
// not "nothing there".
std::string LinkText(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::read_symlink(path, ec);
  return ec ? "" : p.string();
}

// symlink_status looks at the link itself. fs::exists would follow it and report a dangling link
// as absent, which would hide exactly the leftovers the link tests look for.
bool IsLink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// A home directory, an installation (bin and xbin beside the executable) and the service's own
// directories, all inside one temporary folder.
class HostSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() + "/home";
    exe_ = tmp_.path() + "/app";
    fs::create_directories(home_);
    // The override is set before a setup object is made, and TearDown undoes it because it would
    // outlive this fixture object.
    coredir::SetHomeOverride(home_);
    for (const std::string& c : BinCommands()) WriteExecutable(exe_ + "/bin/" + c);
    for (const std::string& c : XbinCommands()) WriteExecutable(exe_ + "/xbin/" + c);
    // Written by name because the stub below answers the plug-in query for exactly this path, and
    // tests expect its link in the plug-in folder.
    WriteExecutable(exe_ + "/xbin/docker-buildx");
    deps_.exe_dir = exe_;
    deps_.service_exe = exe_ + "/vodu";
    deps_.home = home_;
    deps_.user_app_bin_dir = home_ + "/.tamsider/bin";
    deps_.shell_init_dir = home_ + "/.tamsider/shell";
    deps_.data_dir = home_ + "/.tamsider/data";
    deps_.docker_cli_plugins_dir = home_ + "/.docker/cli-plugins";
    deps_.docker_socket = home_ + "/.tamsider/run/docker.sock";
    deps_.system_docker_socket = tmp_.path() + "/sysrun/docker.sock";
    deps_.admin_bin_dir = tmp_.path() + "/usr-local-bin";
    // The folder of docker_socket is left out on purpose of the checks below: links to that socket
    // dangle here and must still be recognised by their text.
    for (const std::string* d : {&deps_.user_app_bin_dir, &deps_.shell_init_dir, &deps_.data_dir,
                                 &deps_.docker_cli_plugins_dir, &deps_.admin_bin_dir}) {
      fs::create_directories(*d);
    }
    fs::create_directories(tmp_.path() + "/sysrun");
    // Stands in for running a program. Plug-in queries are answered and return early, so runs_
    // holds only the other commands and a test can count them exactly.
    deps_.run = [this](const std::vector<std::string>& args) -> base::Result<std::string> {
      // docker-buildx is the installation's one real plug-in.
      if (args.size() == 2 && args[1] == "docker-cli-plugin-metadata") {
        if (args[0] == exe_ + "/xbin/docker-buildx") {
          return std::string(R"({"SchemaVersion":"0.1.0","Vendor":"Docker Inc."})");
        }
        // Any other tool fails the query, which is what makes docker-compose count as no plug-in
        // although its file exists and is executable.
        return base::Error(base::ErrorKind::kUnknown, "exit status 1; output: unknown command");
      }
      runs_.push_back(args);
      return std::string();
    };
  }
  void TearDown() override { coredir::SetHomeOverride(""); }

  // Leaves is_admin and env_zdotdir at their defaults; a test that needs an administrator or a
  // ZDOTDIR sets them on the result.
  userenv::UserDetails User(const std::string& shell, const std::string& path) {
    userenv::UserDetails u;
    u.shell = shell;
    u.home = home_;
    u.env_path = path;
    return u;
  }

  // Makes a new object for each call, because a second DoHostSetup on the same object answers an
  // empty record. A failure is recorded without ending the test, and the null JSON returned then
  // can still be indexed by key.
  json Setup(const userenv::UserDetails& u) {
    base::Result<json> info = NewHostSetup(deps_)->DoHostSetup(u);
    EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().message());
    return info ? *info : json();
  }

  TempDir tmp_;
  std::string home_;
  std::string exe_;
  HostSetupDeps deps_;
  std::vector<std::vector<std::string>> runs_;
};

TEST_F(HostSetupTest, FindTargetCmdPath) {
  fs::create_directories(home_ + "/bin");
  fs::create_directories(home_ + "/.local/bin");
  // Home directories win over the administrator's one: "local bin" is an administrator and still
  // gets ~/.local/bin without root. Position on PATH before them does not matter, since /usr/bin
  // comes first in the first case and is no target. Entries are compared as exact text, so "/bin/"
  // does not match "/bin".
  struct Case {
    const char* name;
    std::vector<std::string> path;
    bool admin;
    std::optional<std::string> dir;
    bool root;
  } cases[] = {
      {"home bin first",
       {"/usr/bin", home_ + "/bin", home_ + "/.local/bin"},
       false,
       home_ + "/bin",
       false},
      {"local bin", {home_ + "/.local/bin"}, true, home_ + "/.local/bin", false},
      {"trailing slash is no exact entry", {home_ + "/bin/"}, false, std::nullopt, false},
      {"admin", {"/usr/bin"}, true, deps_.admin_bin_dir, true},
      {"nothing", {"/usr/bin"}, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    userenv::UserDetails u = User("/bin/bash", "");
    u.is_admin = c.admin;
    std::optional<PathInfo> got = FindTargetCmdPath(u, c.path, deps_.admin_bin_dir);
    // Fatal, so that neither optional is dereferenced below when only one of them has a value.
    ASSERT_EQ(got.has_value(), c.dir.has_value());
    if (got) {
      EXPECT_EQ(got->Dir, *c.dir);
      EXPECT_EQ(got->RequiresRoot, c.root);
    }
  }
  // A home bin directory that does not exist is not a target.
  fs::remove(home_ + "/bin");
  EXPECT_EQ(FindTargetCmdPath(User("/bin/bash", ""), {home_ + "/bin"}, "/x"), std::nullopt);
}

TEST_F(HostSetupTest, ExecLookPath) {
  const std::string a = tmp_.path() + "/a", b = tmp_.path() + "/b";
  WriteExecutable(b + "/tool");
  fs::create_directories(a + "/tool");  // a directory of that name is skipped
  WriteFile(a + "/plain", "x");         // no execute bit
  WriteExecutable(b + "/plain");
  // A bare name is searched along path_env: "tool" skips the directory a/tool and gives b/tool. A
  // name with a slash is checked as it stands and path_env is ignored, so it succeeds even with an
  // empty PATH. The error form tells the two apart: "ErrNotFound: name" after a search, "find
  // name: ..." for a direct path.
  struct Case {
    std::string path_env, name, want, error;
  } cases[] = {
      {a + ":" + b, "tool", b + "/tool", ""},
      {a + ":" + b, "plain", b + "/plain", ""},
      {a, "missing", "", "ErrNotFound: missing"},
      {b + "/tool", "/no/such/tool", "", "find /no/such/tool: stat /no/such/tool"},
      {"", b + "/tool", b + "/tool", ""},
      {a, a + "/tool", "", "find " + a + "/tool: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = ExecLookPath(c.path_env, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the start is compared, which leaves the text after it free, such as the system's
      // reason for a failed stat.
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
    }
  }
  // An empty entry is the working directory, and a relative result is refused.
  std::string cwd = fs::current_path().string();
  // The working directory is restored before the first assertion. A fatal failure in between would
  // otherwise leave the process inside a temporary folder that is about to be deleted.
  fs::current_path(b);
  base::Result<std::string> dot = ExecLookPath(":/nonexistent", "tool");
  fs::current_path(cwd);
  ASSERT_FALSE(dot.has_value());
  EXPECT_EQ(dot.error().message(), "ErrDot: ./tool");
}

TEST_F(HostSetupTest, LookPathXbinRelinkTellsTheUsersOwnToolApart) {
  const std::string mine = tmp_.path() + "/mybin", bundle = tmp_.path() + "/Other.app/bin";
  WriteExecutable(bundle + "/docker");
  fs::create_directories(mine);
  // The search path handed in below has no ".app" in it; only resolving this directory link shows
  // that the tool lies in a bundle.
  fs::create_directory_symlink(bundle, tmp_.path() + "/viaapp");
  fs::create_symlink(exe_ + "/xbin/docker", mine + "/docker");
  // Through a link into our own installation: not the user's.
  base::Result<std::string> r = LookPathXbinRelink(mine, "docker", exe_);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("is in app: "));
  // Inside an application bundle.
  r = LookPathXbinRelink(tmp_.path() + "/viaapp", "docker", exe_);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("is in app: "));
  // The user's own.
  fs::remove(mine + "/docker");
  WriteExecutable(tmp_.path() + "/real/docker");
  fs::create_symlink(tmp_.path() + "/real/docker", mine + "/docker");
  r = LookPathXbinRelink(mine, "docker", exe_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The result is the resolved file, not the link in mybin. The expected path goes through
  // canonical too, because the temporary folder may itself be reached through a link.
  EXPECT_EQ(*r, fs::canonical(tmp_.path() + "/real/docker").string());
}

// Runs the link helper over each thing that can already be at the destination. Files and
// directories stay, and a dangling link is replaced. A working link to another target stays in a
// user's directory ("foreign") but is replaced when own_dir says the directory is the service's
// ("own-foreign").
TEST_F(HostSetupTest, SymlinkIfNotExistsNeverDeletesAUsersFile) {
  const std::string ours = exe_ + "/bin/tams";
  const std::string other = tmp_.path() + "/other-tams";
  WriteExecutable(other);
  const std::string d = tmp_.path() + "/links";
  fs::create_directories(d);
  WriteFile(d + "/file", "mine");
  fs::create_symlink(other, d + "/foreign");
  fs::create_symlink(tmp_.path() + "/gone", d + "/dangling");
  fs::create_symlink(ours, d + "/same");
  fs::create_directories(d + "/dir");
  fs::create_symlink(other, d + "/own-foreign");
  struct Case {
    std::string name;
    bool own_dir;
    std::string want_link;  // empty: not a link afterwards
  } cases[] = {
      {"new", false, ours},        {"file", false, ""},   {"foreign", false, other},
      {"dangling", false, ours},   {"same", false, ours}, {"dir", false, ""},
      {"own-foreign", true, ours},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaving something alone is also a success: "file" and "dir" return no error, so a caller
    // can't tell from the status whether a link was made.
    ASSERT_TRUE(SymlinkIfNotExists(ours, d + "/" + c.name, c.own_dir).has_value());
    EXPECT_EQ(LinkText(d + "/" + c.name), c.want_link);
  }
  EXPECT_EQ(ReadFile(d + "/file"), "mine");
  EXPECT_TRUE(fs::is_directory(d + "/dir"));
  // Nothing may stay behind under the ".tams-new" name once the link is in place. A leftover link
  // would be seen here, since its target exists.
  EXPECT_FALSE(fs::exists(d + "/new.tams-new"));
}

TEST_F(HostSetupTest, ZshWithZdotdirGetsOneProfileLine) {
  const std::string zdot = home_ + "/zconf";
  fs::create_directories(zdot);
  userenv::UserDetails u = User("/usr/bin/zsh", "/usr/bin:/bin");
  u.env_zdotdir = zdot;
  json info = Setup(u);
  // The leading newline sets the block apart from whatever the profile held before. "2>/dev/null
  // || :" keeps a login quiet and its status zero when init.zsh can't be read, for instance after
  // the service's folder is gone.
  const std::string want =
      "\n# Added by Tamsider: command-line tools and integration\n"
      "source ~/.tamsider/shell/init.zsh 2>/dev/null || :\n";
  EXPECT_EQ(ReadFile(zdot + "/.zprofile"), want);
  EXPECT_FALSE(fs::exists(home_ + "/.zprofile"));
  // The alert shows the path with the home directory shortened to "~", ready to be pasted after
  // "source".
  EXPECT_EQ(info["alert_profile_changed"], "~/zconf/.zprofile");
  EXPECT_TRUE(info["admin_symlink_commands"].is_null());
  // Indexing a non-const JSON object with an unknown key adds a null, so the is_null checks pass
  // for an absent key as well. contains is the check that the key itself is not there.
  EXPECT_FALSE(info.contains("admin_message"));
  // The directory is appended, so a tool the user already has earlier on PATH keeps winning.
  EXPECT_EQ(ReadFile(deps_.shell_init_dir + "/init.zsh"),
            "export PATH=\"$PATH\":" + deps_.user_app_bin_dir + "\n");
  // Every tool is linked into the service's own bin directory.
  for (const std::string& c : BinCommands()) {
    EXPECT_EQ(LinkText(deps_.user_app_bin_dir + "/" + c), exe_ + "/bin/" + c);
  }
  EXPECT_EQ(LinkText(deps_.user_app_bin_dir + "/kubectl"), exe_ + "/xbin/kubectl");
  EXPECT_EQ(LinkText(deps_.docker_cli_plugins_dir + "/docker-buildx"),
            exe_ + "/xbin/docker-buildx");
  EXPECT_TRUE(ReadFile(deps_.data_dir + "/README.txt").has_value());

  // The same object answers an empty record; a new run finds the line and writes nothing.
  std::shared_ptr<vmcontrol::HostSetup> s = NewHostSetup(deps_);
  ASSERT_TRUE(s->DoHostSetup(u).has_value());
  EXPECT_EQ(*s->DoHostSetup(u), json::object());
  Setup(u);
  // The whole file is compared again: a second block, added by any of the later runs, would make
  // it differ.
  EXPECT_EQ(ReadFile(zdot + "/.zprofile"), want);
}

// Only what the installation has is linked, and links of ours that lead to nothing go: a fresh
// installation without docker or kubectl leaves no dangling link, and docker-compose 1, which
// is no plug-in, stays out of the plug-in folder.
TEST_F(HostSetupTest, LinksOnlyToolsThatExist) {
  fs::remove(exe_ + "/xbin/docker");
  fs::remove(exe_ + "/xbin/kubectl");
  // Has to exist before Setup, because a home bin directory that is only named on PATH is no
  // target.
  fs::create_directories(home_ + "/bin");
  // Left by an earlier installation: a tool it shipped and a plug-in link, both gone now; and a
  // dangling link of the user's own, which is not ours to remove.
  fs::create_symlink(exe_ + "/xbin/docker-credential-osxkeychain",
                     deps_.user_app_bin_dir + "/docker-credential-osxkeychain");
  fs::create_symlink(exe_ + "/xbin/kubectl", home_ + "/bin/kubectl");
  fs::create_symlink(exe_ + "/xbin/docker-compose",
                     deps_.docker_cli_plugins_dir + "/docker-compose");
  fs::create_symlink("/nowhere/tool", home_ + "/bin/mine");
  // The login PATH's system folder is one of the test's own: a docker-compose this machine
  // has installed would count as the user's own and get no link.
  const std::string sys_bin = tmp_.path() + "/usr-bin";
  fs::create_directories(sys_bin);
  Setup(User("/bin/bash", sys_bin + ":" + home_ + "/bin"));
  for (const std::string& dir :
       {deps_.user_app_bin_dir, home_ + "/bin", deps_.docker_cli_plugins_dir}) {
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      SCOPED_TRACE(e.path().string());
      if (e.path().filename() == "mine") continue;
      // fs::exists follows the link, so each entry left in the three directories must lead to a
      // real file. This also covers the stale docker-credential-osxkeychain link, which has no
      // check of its own.
      EXPECT_TRUE(fs::exists(e.path())) << "dangling link";
    }
  }
  EXPECT_TRUE(IsLink(home_ + "/bin/mine"));
  // IsLink rather than fs::exists here, since a dangling link would also make fs::exists answer
  // false and the check would prove nothing.
  EXPECT_FALSE(IsLink(deps_.user_app_bin_dir + "/docker"));
  EXPECT_FALSE(IsLink(deps_.user_app_bin_dir + "/kubectl"));
  EXPECT_FALSE(IsLink(home_ + "/bin/kubectl"));
  EXPECT_EQ(LinkText(deps_.user_app_bin_dir + "/docker-compose"), exe_ + "/xbin/docker-compose");
  EXPECT_EQ(LinkText(home_ + "/bin/docker-compose"), exe_ + "/xbin/docker-compose");
  EXPECT_EQ(LinkText(deps_.user_app_bin_dir + "/docker-credential-secretservice"),
            exe_ + "/xbin/docker-credential-secretservice");
  // This link goes for another reason than the dangling ones. The tool is there, as its links in
  // the bin directories show, but it fails the plug-in query.
  EXPECT_FALSE(IsLink(deps_.docker_cli_plugins_dir + "/docker-compose"));
  EXPECT_EQ(LinkText(deps_.docker_cli_plugins_dir + "/docker-buildx"),
            exe_ + "/xbin/docker-buildx");
}

TEST_F(HostSetupTest, FishWithoutTargetIsAskedToAddPaths) {
  json info = Setup(User("/usr/bin/fish", "/usr/bin:/bin"));
  // No home bin directory is on PATH and the user is no administrator, so there is no target. For
  // fish that leads to a request to add the directory, where zsh and bash get a line in their
  // profile.
  EXPECT_EQ(info["alert_request_add_paths"], json::array({deps_.user_app_bin_dir}));
  EXPECT_TRUE(info["alert_profile_changed"].is_null());
  for (const char* f : {".profile", ".zprofile", ".bash_profile", ".config"}) {
    EXPECT_FALSE(fs::exists(home_ + "/" + f)) << f;
  }
  EXPECT_EQ(ReadFile(deps_.shell_init_dir + "/init.fish"),
            "set -gxa PATH " + deps_.user_app_bin_dir + "\n");
}

TEST_F(HostSetupTest, HomeBinOnPathGetsToolsAndDockerOnlyWithoutAnotherOne) {
  fs::create_directories(home_ + "/bin");
  const std::string other = tmp_.path() + "/system";
  WriteExecutable(other + "/kubectl");
  // Only these two directories are searched, so a docker installed on the machine running the test
  // can't change the outcome: docker is linked and kubectl, found in the first one, is not.
  json info = Setup(User("/bin/bash", other + ":" + home_ + "/bin"));
  EXPECT_EQ(LinkText(home_ + "/bin/tamsctl"), exe_ + "/bin/tamsctl");
  EXPECT_EQ(LinkText(home_ + "/bin/tams"), exe_ + "/bin/tams");
  EXPECT_EQ(LinkText(home_ + "/bin/docker"), exe_ + "/xbin/docker");
  EXPECT_FALSE(fs::exists(home_ + "/bin/kubectl")) << "the user's own kubectl wins";
  EXPECT_TRUE(info["admin_symlink_commands"].is_null());
  // Nothing of ours on PATH, so bash's .profile gets its line, but no alert (there is a target).
  EXPECT_THAT(ReadFile(home_ + "/.profile").value_or(""),
              ::testing::HasSubstr("source ~/.tamsider/shell/init.bash 2>/dev/null || :"));
  EXPECT_TRUE(info["alert_profile_changed"].is_null());
}

TEST_F(HostSetupTest, UsersOwnFilesSurvive) {
  fs::create_directories(home_ + "/bin");
  WriteFile(home_ + "/bin/tams", "#!/bin/sh\n# my own tams\n");
  const std::string foreign = tmp_.path() + "/otherinstall/docker-compose";
  WriteExecutable(foreign);
  fs::create_symlink(foreign, deps_.docker_cli_plugins_dir + "/docker-compose");
  // A symlinked profile with a mode of its own stays a link and keeps the mode.
  const std::string dot = tmp_.path() + "/dotfiles/zprofile";
  fs::create_directories(fs::path(dot).parent_path());
  WriteFile(dot, "export A=1\n");
  chmod(dot.c_str(), 0600);
  fs::create_symlink(dot, home_ + "/.zprofile");
  Setup(User("/bin/zsh", "/usr/bin:" + home_ + "/bin"));
  EXPECT_EQ(ReadFile(home_ + "/bin/tams"), "#!/bin/sh\n# my own tams\n");
  EXPECT_EQ(LinkText(deps_.docker_cli_plugins_dir + "/docker-compose"), foreign);
  // Writing atomically means renaming a new file into place. Done on ~/.zprofile itself, that
  // would replace the user's link by a file, so the write has to go to the resolved target.
  EXPECT_TRUE(IsLink(home_ + "/.zprofile"));
  EXPECT_THAT(ReadFile(dot).value_or(""), ::testing::StartsWith("export A=1\n\n# Added by"));
  struct stat st;
  ASSERT_EQ(stat(dot.c_str(), &st), 0);
  // The mask drops the file-type bits. A freshly written file that replaced the old one would not
  // have 0600 by itself, so the mode must have been carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostSetupTest, BashProfileIsUsedWhenPresent) {
  WriteFile(home_ + "/.bash_profile", "# mine\n");
  Setup(User("/bin/bash", "/usr/bin"));
  EXPECT_THAT(ReadFile(home_ + "/.bash_profile").value_or(""), ::testing::HasSubstr("init.bash"));
  EXPECT_FALSE(fs::exists(home_ + "/.profile"));
}

TEST_F(HostSetupTest, AdministratorGetsAdminLinks) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool socket_link;
  } cases[] = {
      {"nothing at the socket path", [] {}, true},
      {"our stale link",
       [this] {
         // Names the socket of another home that does not exist, yet counts as the service's own
         // link, so a replacement is asked for.
         fs::create_symlink("/home/old/.tamsider/run/docker.sock", deps_.system_docker_socket);
       },
       true},
      {"already ours",
       [this] { fs::create_symlink(deps_.docker_socket, deps_.system_docker_socket); }, false},
      {"a host engine's socket",
       [this] {
         // The descriptor closes when the lambda returns, but the socket file stays at the path.
         // That is enough to count as another engine's socket, with nobody listening.
         base::UniqueFd s(socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // The structure is zeroed and one byte is held back, so the path stays terminated. A
         // longer path would be cut, and the file would then appear under another name.
         strncpy(a.sun_path, deps_.system_docker_socket.c_str(), sizeof(a.sun_path) - 1);
         ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The cases share one tree, so each starts by clearing the socket path. remove takes away the
    // link itself, not its target, and the error code keeps the first round, where nothing is
    // there, from throwing.
    fs::remove(deps_.system_docker_socket, ec);
    c.prepare();
    // A PATH without any docker or kubectl, so that every tool is linked.
    userenv::UserDetails u = User("/usr/bin/fish", tmp_.path() + "/emptybin");
    u.is_admin = true;
    json info = Setup(u);
    // Arrays are compared in order: the socket link first, then the bin commands, then the xbin
    // commands.
    json want = json::array();
    if (c.socket_link) {
      want.push_back({{"src", deps_.docker_socket}, {"dest", deps_.system_docker_socket}});
    }
    for (const std::string& b : BinCommands()) {
      want.push_back({{"src", exe_ + "/bin/" + b}, {"dest", deps_.admin_bin_dir + "/" + b}});
    }
    for (const std::string& b : XbinCommands()) {
      want.push_back({{"src", exe_ + "/xbin/" + b}, {"dest", deps_.admin_bin_dir + "/" + b}});
    }
    EXPECT_EQ(info["admin_symlink_commands"], want);
    const std::string link = std::string(kAdminDocsUrl);
    // The message mentions the socket only when a socket link is among the requests, so the user
    // is not asked about something that won't happen.
    EXPECT_EQ(info["admin_message"],
              c.socket_link
                  ? "Improve Docker socket compatibility and install command-line "
                    "tools? Optional; learn more at " +
                        link + ".\n\n"
                  : "Install command-line tools? Optional; learn more at " + link + ".\n\n");
    // With a target there is no request to add paths, even for fish.
    EXPECT_TRUE(info["alert_request_add_paths"].is_null());
    EXPECT_TRUE(fs::is_empty(deps_.admin_bin_dir)) << "admin links are only asked for";
  }
}

// The profile line works: each real login shell finds tamsctl afterwards.
TEST_F(HostSetupTest, LoginShellsFindTheTools) {
  // Fish gets a home bin directory because without a target it would only be asked to add a path,
  // and the shell would find nothing. It comes last, since the directory stays and the other two
  // have to succeed through their profile line alone.
  struct Case {
    const char* shell;
    bool home_bin;
  } cases[] = {{"zsh", false}, {"bash", false}, {"fish", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    std::string shell_path = "/usr/bin/" + std::string(c.shell);
    if (access(shell_path.c_str(), X_OK) != 0) {
      // Leaves the whole test, so the shells after this one are not tried either.
      GTEST_SKIP() << c.shell << " is not installed";
    }
    std::string path = "/usr/bin:/bin";
    if (c.home_bin) {
      fs::create_directories(home_ + "/bin");
      path = home_ + "/bin:" + path;
    }
    Setup(User(shell_path, path));
    // "env -i" drops the caller's environment, so tamsctl can only come from the PATH given here
    // or from what the profile adds. HOME makes "~" in the profile line lead to the temporary
    // home.
    util::ChildResult r =
        util::RunCollect({"env", "-i", "HOME=" + home_, "PATH=" + path, "ZDOTDIR=" + home_,
                          shell_path, "-l", "-c", "command -v tamsctl"});
    ASSERT_TRUE(r.status.has_value()) << r.output;
    EXPECT_THAT(r.output, ::testing::HasSubstr("/tamsctl"));
  }
}

TEST_F(HostSetupTest, CompleteSetupCliNotifiesAndAsksTheHelper) {
  std::vector<std::pair<std::string, std::string>> notes, links;
  std::string reason;
  int disabled = 0;
  std::map<std::string, std::string> fail;  // dest -> error text
  deps_.notify = [&](const std::string& t, const std::string& m) {
    notes.emplace_back(t, m);
    return base::Ok();
  };
  deps_.privhelper_set_install_reason = [&](const std::string& r) { reason = r; };
  deps_.privhelper_symlink = [&](const std::string& s, const std::string& d) -> base::Status {
    // Recorded before the outcome is chosen, so a refused link counts as asked too.
    links.emplace_back(s, d);
    if (auto it = fail.find(d); it != fail.end()) {
      return base::Error(base::ErrorKind::kUnknown, it->second);
    }
    return base::Ok();
  };
  deps_.disable_admin = [&] {
    ++disabled;
    return base::Ok();
  };
  int ready = 0;  // the helper answered a link: the service tries what needs it again
  deps_.on_privhelper_ready = [&] { ++ready; };
  json info = {{"admin_symlink_commands",
                {{{"src", "/a"}, {"dest", "/x/a"}}, {{"src", "/b"}, {"dest", "/x/b"}}}},
               {"admin_message", "why\n\n"},
               {"alert_profile_changed", "~/.zprofile"},
               {"alert_request_add_paths", {"/p1", "/p2"}}};
  // The first failure ends the list: with /x/a refused one link is asked for, with /x/b refused
  // two. Both cancel texts end in success, and only the one for too many dismissals turns the
  // administrator links off. Any other text is returned with source and destination in front.
  // ready is 1 whenever at least one link was made, even if a later one was canceled or failed,
  // and 0 when the first was refused.
  struct Case {
    const char* name;
    std::map<std::string, std::string> fail;
    size_t asked;
    int disabled;
    int ready;
    std::string error;
  } cases[] = {
      {"all made", {}, 2, 0, 1, ""},
      {"canceled", {{"/x/a", "canceled"}}, 1, 0, 0, ""},
      {"canceled after one made", {{"/x/b", "canceled"}}, 2, 0, 1, ""},
      {"dismissed too often", {{"/x/a", "canceledAndReachedMaxDismissCount"}}, 1, 1, 0, ""},
      {"other failure",
       {{"/x/b", "pathNotAllowed"}},
       2,
       0,
       1,
       "symlink /b -> /x/b: pathNotAllowed"},
      {"first refused",
       {{"/x/a", "pathNotAllowed"}},
       1,
       0,
       0,
       "symlink /a -> /x/a: pathNotAllowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notes.clear();
    links.clear();
    disabled = 0;
    ready = 0;
    // The helper stub holds a reference to this map, so assigning to it changes the answers for
    // the next call.
    fail = c.fail;
    base::Status st = NewHostSetup(deps_)->CompleteSetupCli(info);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(links.size(), c.asked);
    EXPECT_EQ(disabled, c.disabled);
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(reason, "why\n\n");
    // Both notices are sent in every case, including those where a link fails, and in this order.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], std::make_pair(std::string("Shell Profile Changed"),
                                       std::string("Command-line tools added to PATH. To use them, "
                                                   "run: source ~/.zprofile")));
    EXPECT_EQ(notes[1], std::make_pair(std::string("Add Tools to PATH"),
                                       std::string("To use command-line tools, add /p1 and /p2 to "
                                                   "your PATH.")));
  }
}

// The real docker command line keeps its contexts under DOCKER_CONFIG.
class DockerContextTest : public HostSetupTest {
 protected:
  // A skip in SetUp keeps the test body from running, while TearDown still clears the home
  // override.
  void SetUp() override {
    HostSetupTest::SetUp();
    // Searches the PATH of the test process, not one of the fixture's. getenv is checked first
    // because a string must not be built from a null pointer.
    base::Result<std::string> docker = ExecLookPath(getenv("PATH") ? getenv("PATH") : "", "docker");
    if (!docker) GTEST_SKIP() << "no docker command line: " << docker.error().message();
    // The stub script has to go first: create_symlink fails when the name is taken.
    fs::remove(exe_ + "/xbin/docker");
    fs::create_symlink(*docker, exe_ + "/xbin/docker");
    // Keeps the contexts these tests create, and the choice of the current one, in the temporary
    // folder and away from the user's own Docker configuration.
    env_.emplace("DOCKER_CONFIG", tmp_.path() + "/dockercfg");
    deps_.run = [](const std::vector<std::string>& args) { return util::Run(args); };
  }
  // Uses a non-fatal check because the fatal ones need a function that returns void. The output
  // keeps its final newline, which the expected texts include.
  std::string Docker(const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe_ + "/xbin/docker"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::Result<std::string> out = util::Run(argv);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out.value_or("");
  }
  std::optional<testutil::ScopedEnv> env_;
};

TEST_F(DockerContextTest, CreatesUpdatesAndUsesTheContext) {
  // A context of that name pointing elsewhere is updated.
  Docker({"context", "create", "tamsider", "--docker", "host=unix:///elsewhere.sock"});
  ASSERT_TRUE(SetupDockerContext(deps_).has_value());
  EXPECT_EQ(Docker({"context", "inspect", "tamsider", "--format", "{{.Endpoints.docker.Host}}"}),
            "unix://" + deps_.docker_socket + "\n");
  // Setup must also select the context, not only correct its endpoint, since "docker" without
  // options talks to the current one.
  EXPECT_EQ(Docker({"context", "show"}), "tamsider\n");
  // The clean-up after the data image is gone points the command line back at the default.
  ASSERT_TRUE(DoUninstallCleanup(deps_).has_value());
  EXPECT_EQ(Docker({"context", "show"}), "default\n");
}

TEST_F(HostSetupTest, DockerContextOffRunsNoTool) {
  deps_.set_docker_context = [] { return false; };
  ASSERT_TRUE(SetupDockerContext(deps_).has_value());
  // With the setting off, not even a query that changes nothing may be run.
  EXPECT_TRUE(runs_.empty());
  deps_.set_docker_context = [] { return true; };
  ASSERT_TRUE(SetupDockerContext(deps_).has_value());
  // The stub lets "create" succeed, so no update of an existing context is needed and two commands
  // are enough. The check is fatal because runs_[1] is read next.
  ASSERT_EQ(runs_.size(), 2u);  // create, use
  EXPECT_EQ(runs_[1],
            (std::vector<std::string>{exe_ + "/xbin/docker", "context", "use", "tamsider"}));
}

TEST_F(HostSetupTest, DockerContextFailureIsReturned) {
  // Every command fails here. The tool's own output has to reach the caller, and the substring
  // check below leaves room for text added around it.
  deps_.run = [](const std::vector<std::string>&) -> base::Result<std::string> {
    return base::Error(base::ErrorKind::kUnknown, "run command: exit status 1; output: bad flag");
  };
  base::Status st = SetupDockerContext(deps_);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("bad flag"));
}

}  // namespace
}  // namespace vodu::hostsetup
