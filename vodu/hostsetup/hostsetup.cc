/*
 * Prepares a user's account for the command-line tools: links in several directories, shell
 * snippets, a profile line, Docker plug-ins and the Docker context. A setup run does what it can
 * with the user's own rights and returns the rest as a JSON record. CompleteSetupCli takes such a
 * record and works through its notices and privileged links. Commands, notices and privileged
 * links go through the function members of HostSetupDeps, which ForService fills with the real
 * helpers. One mutex covers a whole setup run, and after the first success later runs return an
 * empty record.
 */
#include "vodu/hostsetup/hostsetup.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>

#include "base/log.h"
#include "base/mutex.h"
#include "vodu/atomicfile/atomicfile.h"
#include "vodu/conf/conf.h"
#include "vodu/coredir/coredir.h"
#include "vodu/dockerconf/dockerconf.h"
#include "vodu/errorx/errorx.h"
#include "vodu/guihelper/guihelper.h"
#include "vodu/hostsetup/publicssh.h"
#include "vodu/syssetup/syssetup.h"
#include "vodu/userenv/shellquote.h"
#include "vodu/util/run.h"
#include "vodu/util/sshconfig/sshconfig.h"
#include "vodu/vmconfig/readfile.h"
#include "vodu/vmconfig/vmconfig.h"
#include "vodu/vzf/privhelper.h"

namespace vodu::hostsetup {

namespace {

using nlohmann::json;

// "/bin/zsh" gives "zsh", a name without a slash comes back whole, and a trailing slash gives an
// empty string.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty entries are kept: "/a::/b" gives "/a", "" and "/b", and an empty string gives one empty
// entry. ExecLookPath relies on this, as an empty PATH entry stands for the current directory.
std::vector<std::string> SplitPath(const std::string& path_env) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = path_env.find(':', start);
    // For the last entry `colon` is npos, and npos - start is still no less than the length left,
    // so substr takes the rest.
    out.push_back(path_env.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The text of a symbolic link; nullopt with errno set when `path` is none.
std::optional<std::string> ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  if (n < 0) return std::nullopt;
  // readlink writes no terminating null, so the returned length has to bound the string.
  return std::string(buf, static_cast<size_t>(n));
}

// Resolves the links along the whole path. It gives nullopt when a part of the path is missing,
// which is how callers recognise a dangling link.
std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Replaces whatever link stands at `link` with one to `target`, atomically: a new link beside
// it, renamed over it.
base::Status ReplaceLink(const std::string& target, const std::string& link) {
  std::string tmp = link + ".tams-new";
  // A temporary link left by an interrupted run would make symlink fail with EEXIST. Usually there
  // is none, so the result is not looked at.
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) {
    return base::Error::FromErrno(errno, "symlink " + target + " " + link);
  }
  if (rename(tmp.c_str(), link.c_str()) != 0) {
    // unlink may overwrite errno, so the error of the rename is saved first.
    int err = errno;
    unlink(tmp.c_str());
    return base::Error::FromErrno(err, "symlink " + target + " " + link);
  }
  return base::Ok();
}

// A file's content, or empty for a missing file.
base::Result<std::string> ReadOrEmpty(const std::string& path) {
  base::Result<std::string> r = ReadRegularFile(path);
  // Only a missing file counts as empty. If other read errors did too, the caller would replace an
  // existing profile with nothing but the added line.
  if (!r && r.error().Is(base::ErrorKind::kNotFound)) return std::string();
  return r;
}

// The mode the file has now (its resolved target's), or `fallback` when it is missing.
mode_t ModeOr(const std::string& path, mode_t fallback) {
  struct stat st;
  // Every failure of stat gives the fallback, not only a missing file.
  if (stat(path.c_str(), &st) != 0) return fallback;
  return st.st_mode & 07777;
}

// The caller asks only when at least one link is queued, so the two flags are never both false,
// and the last return serves the socket alone.
std::string AdminMessage(bool commands, bool socket) {
  std::string link = kAdminDocsUrl;
  if (commands && socket) {
    return "Improve Docker socket compatibility and install command-line tools? Optional; learn "
           "more at " +
           link + ".\n\n";
  }
  if (commands) return "Install command-line tools? Optional; learn more at " + link + ".\n\n";
  return "Improve Docker socket compatibility? Optional; learn more at " + link + ".\n\n";
}

// Whether a link at the system Docker socket path is a stale one of ours: it leads nowhere, or
// at the docker.sock of some run directory of this system.
bool IsOwnStaleSocketLink(const std::string& path, const std::string& target) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return true;  // dangling
  const std::string suffix = "/.tamsider/run/docker.sock";
  // The size test must come first: for a target shorter than the suffix the subtraction would wrap
  // around, and compare throws on a position past the end.
  return target.size() >= suffix.size() &&
         target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// stat follows links, so a dangling link counts as not existing. RemoveDanglingOwnLinks depends on
// this.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Removes the links in `dir` that lead into the installation `exe_dir` but to nothing: tools
// that an earlier installation shipped and this one does not.
void RemoveDanglingOwnLinks(const std::string& dir, const std::string& exe_dir) {
  // With an error code a missing or unreadable directory does not throw on opening: the iterator
  // equals the end and the loop body never runs.
  std::error_code ec;
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string path = e.path().string();
    std::optional<std::string> target = ReadLink(path);
    // The added slash keeps a sibling apart: with exe_dir "/opt/t" a link into "/opt/t2" does not
    // match. The link's text is compared unresolved, so relative links are left alone.
    if (!target || !target->starts_with(exe_dir + "/") || Exists(path)) continue;
    if (unlink(path.c_str()) == 0) {
      base::LogInfo("removed dangling link", {{"path", path}, {"target", *target}});
    }
  }
}

// Carries the dependencies, which are const after construction, and the once-only flag. Only
// DoHostSetup takes the mutex; CompleteSetupCli and SetupDockerContext read nothing but d_ and can
// run beside it.
class RealHostSetup : public vmcontrol::HostSetup {
 public:
  explicit RealHostSetup(HostSetupDeps deps) : d_(std::move(deps)) {}

  base::Result<json> DoHostSetup(const userenv::UserDetails& user) override {
    base::MutexLock lock(&mu_);
    // The JSON and filesystem calls below can throw. Such an exception ends here as a kInternal
    // error instead of leaving the service's call.
    try {
      return DoHostSetupLocked(user);
    } catch (const std::exception& e) {
      return base::Error(base::ErrorKind::kInternal, std::string("panic: ") + e.what());
    }
  }

  base::Status CompleteSetupCli(const json& info) override;
  base::Status SetupDockerContext() override;
  bool IsSshConfigWritable() override { return syssetup::IsSshConfigWritable(); }

 private:
  base::Result<json> DoHostSetupLocked(const userenv::UserDetails& user) TAMS_REQUIRES(mu_);
  // Whether the docker command line takes `path` as a plug-in: it answers the metadata call
  // with a schema version.
  bool IsDockerPlugin(const std::string& path) const {
    if (!d_.run) return false;
    base::Result<std::string> out = d_.run({path, "docker-cli-plugin-metadata"});
    if (!out) return false;
    // With exceptions switched off, output that is not JSON parses to a discarded value, for which
    // is_object is false.
    json meta = json::parse(*out, nullptr, false);
    return meta.is_object() && meta.contains("SchemaVersion") && meta["SchemaVersion"].is_string();
  }

  const HostSetupDeps d_;
  base::Mutex mu_;  // held for a whole setup run
  bool setup_done_ TAMS_GUARDED_BY(mu_) = false;
};

// The profile that a login shell of `shell_base` reads, and the snippet it sources; empty for a
// shell whose profile we do not know.
struct ProfileChoice {
  std::string profile;
  std::string snippet;
};

// Both results are full paths. Only zsh and bash have a profile here; any other shell, fish
// included, gets an empty choice, and the caller then falls back to asking the user if there is no
// target directory.
ProfileChoice ChooseProfile(const userenv::UserDetails& user, const std::string& shell_base,
                            const std::string& init_dir) {
  if (shell_base == "zsh") {
    // zsh looks for its startup files in ZDOTDIR when that is set, so a line in the home
    // directory's .zprofile would not be read then.
    std::string dir = user.env_zdotdir.empty() ? user.home : user.env_zdotdir;
    return {dir + "/.zprofile", init_dir + "/init.zsh"};
  }
  if (shell_base == "bash") {
    // A bash login shell reads the first of these that exists, and only that one: a line in
    // .profile would never be read by a user who has a .bash_profile.
    for (const char* name : {".bash_profile", ".bash_login"}) {
      std::string p = user.home + "/" + name;
      if (access(p.c_str(), F_OK) == 0) return {p, init_dir + "/init.bash"};
    }
    // Creating a .bash_profile would hide an existing .profile from bash, so .profile is the one
    // to extend or create.
    return {user.home + "/.profile", init_dir + "/init.bash"};
  }
  return {};
}

// Steps that are done stay done when a later one fails, so each must bear being repeated: links
// that already have the right target are skipped, and the profile is searched for the line before
// it is added.
base::Result<json> RealHostSetup::DoHostSetupLocked(const userenv::UserDetails& user) {
  // An empty object gives CompleteSetupCli nothing to do, so notices and prompts do not come
  // twice.
  if (setup_done_) return json::object();
  const std::vector<std::string> path_entries = SplitPath(user.env_path);

  // Links that need root are only collected here, as pairs of "src" and "dest". CompleteSetupCli
  // later hands them to the privileged helper one by one.
  json admin_links = json::array();
  bool admin_socket = false;
  bool admin_commands = false;

  // 3. The system Docker socket link.
  if (user.is_admin) {
    errno = 0;
    std::optional<std::string> target = ReadLink(d_.system_docker_socket);
    // ReadLink gives nullopt for several reasons and errno tells them apart: ENOENT means the name
    // is free, EINVAL that something other than a link stands there, for example the real socket
    // of another engine. Other errors end the setup.
    if (!target && errno != ENOENT && errno != EINVAL) {
      return base::Error::FromErrno(errno, "readlink " + d_.system_docker_socket);
    }
    bool nothing_there = !target && errno == ENOENT;
    if (target && *target == d_.docker_socket) {
      // Already ours.
    } else if (nothing_there ||
               (target && IsOwnStaleSocketLink(d_.system_docker_socket, *target))) {
      base::LogInfo("[request admin] link docker socket");
      admin_links.push_back({{"src", d_.docker_socket}, {"dest", d_.system_docker_socket}});
      admin_socket = true;
    } else {
      base::LogInfo("not linking docker socket: another engine owns it",
                    {{"path", d_.system_docker_socket}});
    }
  }

  // 4. Where command links go.
  std::optional<PathInfo> target = FindTargetCmdPath(user, path_entries, d_.admin_bin_dir);
  if (target) {
    base::LogInfo("target command path",
                  {{"dir", target->Dir}, {"requiresRoot", target->RequiresRoot}});
  } else {
    base::LogInfo("no target command path, using ~/.tamsider/bin");
  }

  // 5. Every tool into the service's own bin directory.
  const std::string bin_src = d_.exe_dir + "/bin";
  const std::string xbin_src = d_.exe_dir + "/xbin";
  // Only tools the installation has are linked: a link to nothing would shadow nothing and
  // only confuse (docker warns about every broken plug-in link).
  RemoveDanglingOwnLinks(d_.user_app_bin_dir, d_.exe_dir);
  for (const std::string& c : BinCommands()) {
    if (!Exists(bin_src + "/" + c)) continue;
    // The last argument marks the directory as the service's own, so a link of an earlier
    // installation is replaced even if it still leads somewhere.
    TAMS_RETURN_IF_ERROR(
        SymlinkIfNotExists(bin_src + "/" + c, d_.user_app_bin_dir + "/" + c, true));
  }
  for (const std::string& c : XbinCommands()) {
    if (!Exists(xbin_src + "/" + c)) {
      base::LogDebug("installation has no tool", {{"cmd", c}});
      continue;
    }
    TAMS_RETURN_IF_ERROR(
        SymlinkIfNotExists(xbin_src + "/" + c, d_.user_app_bin_dir + "/" + c, true));
  }

  // 6. Shell snippets and the data README.
  const std::string q = userenv::ShellQuote(d_.user_app_bin_dir);
  // The directory goes to the end of PATH, so a tool of the same name found earlier keeps winning.
  // The quoted path stands outside the double quotes so that its own quoting takes effect.
  const std::string sh_line = "export PATH=\"$PATH\":" + q + "\n";
  struct Snippet {
    const char* name;
    std::string text;
  };
  for (const Snippet& s : {Snippet{"init.bash", sh_line}, Snippet{"init.zsh", sh_line},
                           Snippet{"init.fish", "set -gxa PATH " + q + "\n"}}) {
    TAMS_RETURN_IF_ERROR(atomicfile::WriteFile(d_.shell_init_dir + "/" + s.name, s.text, 0644));
  }
  TAMS_RETURN_IF_ERROR(atomicfile::WriteFile(d_.data_dir + "/README.txt", DataReadme(), 0644));

  // 7. The profile line, when nothing of ours is on PATH.
  bool request_add_paths = false;
  std::optional<std::string> profile_changed;
  // Entries are compared as text: one of the three directories written with a trailing slash, or
  // reached through a link, does not count as present.
  if (!Contains(path_entries, bin_src) && !Contains(path_entries, xbin_src) &&
      !Contains(path_entries, d_.user_app_bin_dir)) {
    const std::string shell_base = BaseName(user.shell);
    ProfileChoice choice = ChooseProfile(user, shell_base, d_.shell_init_dir);
    if (choice.profile.empty()) {
      if (!target) {
        base::LogInfo("unknown shell, asking user to add bins to PATH");
        request_add_paths = true;
      }
    } else {
      TAMS_ASSIGN_OR_RETURN(std::string content, ReadOrEmpty(choice.profile));
      std::string snippet_rel = choice.snippet;
      // With home "/home/u", "/home/u/.tamsider/shell/init.zsh" becomes
      // "~/.tamsider/shell/init.zsh". The test for an empty home is needed because an empty string
      // is found at position 0, which would put a tilde before the full path.
      if (size_t at = snippet_rel.find(user.home); !user.home.empty() && at != std::string::npos) {
        snippet_rel.replace(at, user.home.size(), "~");
      }
      const std::string line_base = "source " + snippet_rel;
      base::LogDebug("checking for lineBase in profile",
                     {{"shell", shell_base}, {"file", choice.profile}, {"lineBase", line_base}});
      // The search leaves out the line's tail, so a line whose ending the user has edited still
      // counts and is not added a second time.
      if (content.find(line_base) == std::string::npos) {
        // The leading newline keeps the addition off a last line that has no line end. The tail of
        // the command keeps a login quiet, with status zero, when the snippet is gone.
        content += "\n# Added by Tamsider: command-line tools and integration\n" + line_base +
                   " 2>/dev/null || :\n";
        // The profile's present mode is passed on, so a 0600 file is not opened up to others; 0644
        // applies to a new one.
        base::Status st =
            atomicfile::WriteFile(choice.profile, content, ModeOr(choice.profile, 0644));
        if (st) {
          base::LogInfo("modified shell profile");
          // With a target directory the tools are linked there as well, so the user is told to
          // source the profile only when there is none.
          if (!target) profile_changed = syssetup::MakeHomeRelative(choice.profile);
        } else {
          // A profile that cannot be written does not stop the setup, while one that cannot be
          // read has already ended it above.
          base::LogWarn("failed to write shell profile",
                        {{"error", st.error()}, {"shell", shell_base}, {"file", choice.profile}});
        }
      }
    }
  }

  // 8. Links into the target directory.
  if (target) {
    // ExecLookPath stops at its first hit. Without our own bin directory in the list, the search
    // gets past our links to a copy the user has further along PATH.
    std::vector<std::string> reduced;
    for (const std::string& e : path_entries) {
      if (e != d_.user_app_bin_dir) reduced.push_back(e);
    }
    std::string reduced_path;
    for (size_t i = 0; i < reduced.size(); ++i) reduced_path += (i ? ":" : "") + reduced[i];

    if (!target->RequiresRoot) RemoveDanglingOwnLinks(target->Dir, d_.exe_dir);
    // A tool that is not installed or already linked counts as success. In a root directory the
    // link is only queued in admin_links and admin_commands is set, which later picks the wording
    // of the prompt; elsewhere the link is made at once.
    auto link_into_target = [&](const std::string& src) -> base::Status {
      if (!Exists(src)) return base::Ok();
      const std::string dst = target->Dir + "/" + BaseName(src);
      std::optional<std::string> cur = ReadLink(dst);
      if (cur && *cur == src) {
        base::LogDebug("skipping link (no update needed)", {{"src", src}, {"dst", dst}});
        return base::Ok();
      }
      if (target->RequiresRoot) {
        base::LogInfo("[request admin] linking command (as root)", {{"src", src}, {"dst", dst}});
        admin_links.push_back({{"src", src}, {"dest", dst}});
        admin_commands = true;
        return base::Ok();
      }
      base::LogDebug("linking command (as user)", {{"src", src}, {"dst", dst}});
      return SymlinkIfNotExists(src, dst);
    };
    // These commands are linked whatever else PATH holds; only the xbin tools below give way to a
    // copy of the user's.
    for (const std::string& c : BinCommands()) {
      base::LogDebug("checking bin command", {{"cmd", c}, {"src", bin_src + "/" + c}});
      TAMS_RETURN_IF_ERROR(link_into_target(bin_src + "/" + c));
    }
    for (const std::string& c : XbinCommands()) {
      base::LogDebug("checking xbin command", {{"cmd", c}, {"src", xbin_src + "/" + c}});
      // A success means that a tool from outside our installation was found. Every error, also the
      // one for a hit that leads back into exe_dir, means that our link is wanted.
      if (LookPathXbinRelink(reduced_path, c, d_.exe_dir)) continue;  // the user has their own
      TAMS_RETURN_IF_ERROR(link_into_target(xbin_src + "/" + c));
    }
  }

  // 9. Docker CLI plug-ins.
  RemoveDanglingOwnLinks(d_.docker_cli_plugins_dir, d_.exe_dir);
  for (const std::string& p : DockerPlugins()) {
    const std::string src = xbin_src + "/" + p;
    const std::string dst = d_.docker_cli_plugins_dir + "/" + p;
    if (!Exists(src)) continue;
    // A tool of the same name that is no plug-in (docker-compose 1 is a program of its own)
    // would make docker warn about an invalid plug-in on every call.
    if (!IsDockerPlugin(src)) {
      base::LogDebug("not a docker CLI plugin", {{"src", src}});
      std::optional<std::string> cur = ReadLink(dst);
      // Only a link to exactly this file is taken away; one that leads elsewhere is not ours.
      if (cur && *cur == src) unlink(dst.c_str());
      continue;
    }
    base::LogDebug("linking docker CLI plugin", {{"src", src}, {"dst", dst}});
    TAMS_RETURN_IF_ERROR(SymlinkIfNotExists(src, dst));
  }
  if (d_.fix_docker_creds_store) {
    // A failed repair is only logged, so it cannot hold up the record of the links already queued.
    if (base::Status st = d_.fix_docker_creds_store(); !st) {
      base::LogWarn("failed to fix docker creds store", {{"error", st.error()}});
    }
  }

  // 10. The record.
  json info = json::object();
  // Entries with nothing to report are null. CompleteSetupCli checks for the array or string it
  // expects and so passes over them.
  info["admin_symlink_commands"] = admin_links.empty() ? json(nullptr) : admin_links;
  // This placeholder goes only to the debug log; without queued links the record has no
  // "admin_message" at all.
  std::string message = "<nil>";
  if (!admin_links.empty()) {
    message = AdminMessage(admin_commands, admin_socket);
    info["admin_message"] = message;
  }
  info["alert_profile_changed"] = profile_changed ? json(*profile_changed) : json(nullptr);
  info["alert_request_add_paths"] =
      request_add_paths ? json::array({d_.user_app_bin_dir}) : json(nullptr);
  base::LogDebug("prepare setup info done",
                 {{"adminSymlinkCommands", info["admin_symlink_commands"].dump()},
                  {"adminMessage", message},
                  {"alertAddPaths", info["alert_request_add_paths"].dump()},
                  {"alertProfile", info["alert_profile_changed"].dump()}});
  // Set after the last step, so a run that returned early with an error is repeated by the next
  // call.
  setup_done_ = true;
  base::LogInfo("setup done");
  return info;
}

// Works in a fixed order: profile notice, PATH notice, then the links. A notice that cannot be
// posted ends the call, and the links are then not tried. Entries that are missing, null or of
// another type are skipped.
base::Status RealHostSetup::CompleteSetupCli(const json& info) {
  if (info.is_object()) {
    if (auto it = info.find("alert_profile_changed"); it != info.end() && it->is_string()) {
      const std::string profile = it->get<std::string>();
      base::LogInfo("notifying profile changed", {{"profile", profile}});
      TAMS_RETURN_IF_ERROR(
          d_.notify("Shell Profile Changed",
                    "Command-line tools added to PATH. To use them, run: source " + profile));
    }
    if (auto it = info.find("alert_request_add_paths");
        it != info.end() && it->is_array() && !it->empty()) {
      // Two paths "/a" and "/b" are joined to "/a and /b"; the setup above supplies at most one.
      std::string joined;
      for (size_t i = 0; i < it->size(); ++i) {
        if (!(*it)[i].is_string()) continue;
        if (!joined.empty()) joined += " and ";
        joined += (*it)[i].get<std::string>();
      }
      base::LogInfo("notifying add paths", {{"paths", joined}});
      TAMS_RETURN_IF_ERROR(d_.notify(
          "Add Tools to PATH", "To use command-line tools, add " + joined + " to your PATH."));
    }
    auto links = info.find("admin_symlink_commands");
    if (links != info.end() && links->is_array() && !links->empty()) {
      base::LogDebug("requesting admin symlinks", {{"cmd", links->dump()}});
      if (auto m = info.find("admin_message");
          m != info.end() && m->is_string() && d_.privhelper_set_install_reason) {
        // The reason has to be set before the first link, since that request may already bring up
        // the prompt that shows it.
        d_.privhelper_set_install_reason(m->get<std::string>());
      }
      // True once a link went through. on_privhelper_ready is then called once on the way out,
      // whether the loop finished, the user dismissed the prompt or a later link failed.
      bool helper_answered = false;
      for (const json& l : *links) {
        if (!l.is_object() || !l.contains("src") || !l.contains("dest") || !l["src"].is_string() ||
            !l["dest"].is_string()) {
          continue;
        }
        const std::string src = l["src"].get<std::string>();
        const std::string dest = l["dest"].get<std::string>();
        base::Status st = d_.privhelper_symlink
                              ? d_.privhelper_symlink(src, dest)
                              : base::Status(base::Error(base::ErrorKind::kUnavailable,
                                                         "privileged helper not available"));
        if (st) {
          helper_answered = true;
          continue;
        }
        // A dismissal is recognised by its exact message, so a wrapped or reworded one would be
        // returned as an error. It drops the remaining links, and the call still succeeds, as the
        // links are optional.
        if (st.error().message() == "canceled") {
          base::LogInfo("user canceled privhelper install");
          break;
        }
        if (st.error().message() == "canceledAndReachedMaxDismissCount") {
          base::LogInfo("user canceled privhelper install too many times, disabling");
          if (d_.disable_admin) {
            if (base::Status dst = d_.disable_admin(); !dst) {
              base::LogWarn("failed to disable admin", {{"error", dst.error()}});
            }
          }
          break;
        }
        // The links made before this failure show that the helper works, so the callback must run
        // before the error is returned.
        if (helper_answered && d_.on_privhelper_ready) d_.on_privhelper_ready();
        return st.error().Wrap("symlink " + src + " -> " + dest);
      }
      if (helper_answered && d_.on_privhelper_ready) d_.on_privhelper_ready();
    }
  }
  return base::Ok();
}

base::Status RealHostSetup::SetupDockerContext() { return hostsetup::SetupDockerContext(d_); }

}  // namespace

// Runs the docker tool of the installation's xbin directory with `args`.
base::Result<std::string> RunDocker(const HostSetupDeps& d, std::vector<std::string> args) {
  // The full path makes this the installation's own docker, whatever PATH would find.
  args.insert(args.begin(), d.exe_dir + "/xbin/docker");
  return d.run(args);
}

// Creates the context, or updates it when it exists, and then selects it. A missing
// set_docker_context counts as consent; one that answers false leaves the user's context as it is.
base::Status SetupDockerContext(const HostSetupDeps& d) {
  if (d.set_docker_context && !d.set_docker_context()) {
    base::LogDebug("not setting Docker context");
    return base::Ok();
  }
  base::LogDebug("creating Docker context");
  const std::string endpoint = "host=unix://" + d.docker_socket;
  base::Result<std::string> out = RunDocker(
      d, {"context", "create", "tamsider", "--description", "Tamsider", "--docker", endpoint});
  if (!out) {
    // The run's error carries docker's output, and only this text tells a taken name from a real
    // failure. The update then brings an existing context to the present socket path.
    if (out.error().message().find("already exists") == std::string::npos) return out.error();
    out = RunDocker(d, {"context", "update", "tamsider", "--docker", endpoint});
    if (!out) return out.error();
  }
  out = RunDocker(d, {"context", "use", "tamsider"});
  if (!out) return out.error();
  return base::Ok();
}

// Selects docker's default context again, so that the docker command does not go on using the
// service's socket. The tool in xbin must still be there when this runs, and the tamsider context
// itself is not removed.
base::Status DoUninstallCleanup(const HostSetupDeps& d) {
  base::LogInfo("uninstall - cleaning up");
  base::Result<std::string> out = RunDocker(d, {"context", "use", "default"});
  if (!out) return out.error();
  return base::Ok();
}

// A directory in the home comes first because it needs no root, but it must exist and be on PATH.
// With home "/home/u" and PATH "/usr/bin:/home/u/.local/bin" the answer is "/home/u/.local/bin" if
// it exists. Otherwise an administrator gets admin_bin_dir, whether or not it is on PATH, and
// anyone else gets nothing.
std::optional<PathInfo> FindTargetCmdPath(const userenv::UserDetails& user,
                                          const std::vector<std::string>& path_entries,
                                          const std::string& admin_bin_dir) {
  for (const char* rel : {"/bin", "/.local/bin"}) {
    std::string dir = user.home + rel;
    if (IsDir(dir) && Contains(path_entries, dir)) return PathInfo{dir, false};
  }
  if (user.is_admin) return PathInfo{admin_bin_dir, true};
  return std::nullopt;
}

// One execute bit of any class is enough: mode 0644 fails with EACCES, and 0700 passes whoever
// owns the file.
base::Status FindExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) {
    return base::Error(base::ErrorKind::kInvalidArgument, "is a directory");
  }
  if ((st.st_mode & 0111) == 0) return base::Error::FromErrno(EACCES, path);
  return base::Ok();
}

// A name with a slash is checked as a path and PATH is not searched. Any other name gives the
// first executable match in PATH order.
base::Result<std::string> ExecLookPath(const std::string& path_env, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (base::Status st = FindExecutable(name); !st) return st.error().Wrap("find " + name);
    return name;
  }
  for (std::string dir : SplitPath(path_env)) {
    if (dir.empty()) dir = ".";
    std::string p = dir + "/" + name;
    if (!FindExecutable(p)) continue;
    // A match through a relative entry ends the search with an error and does not move on: with
    // PATH ".:/usr/bin" a docker in the current directory hides the one in /usr/bin.
    if (p[0] != '/') return base::Error(base::ErrorKind::kFailedPrecondition, "ErrDot: " + p);
    return p;
  }
  return base::Error(base::ErrorKind::kNotFound, "ErrNotFound: " + name);
}

// Succeeds only for a tool of the user's own and returns its resolved path. Both paths are held
// against own_dir: the resolved one catches a link from elsewhere into the installation, the found
// one an entry of the installation that leads outside.
base::Result<std::string> LookPathXbinRelink(const std::string& path_env, const std::string& name,
                                             const std::string& own_dir) {
  TAMS_ASSIGN_OR_RETURN(std::string found, ExecLookPath(path_env, name));
  std::optional<std::string> real = RealPath(found);
  if (!real) {
    return base::Error(base::ErrorKind::kNotFound, "target doesn't exist: " + found);
  }
  // A tool inside an application bundle, or inside our own installation, is not the user's.
  std::optional<std::string> own = own_dir.empty() ? std::nullopt : RealPath(own_dir);
  // One character more than the directory's length is compared, so the slash counts:
  // "/opt/t2/docker" does not pass for a file in "/opt/t".
  if (real->find(".app/") != std::string::npos ||
      (own && real->compare(0, own->size() + 1, *own + "/") == 0) ||
      (!own_dir.empty() && found.compare(0, own_dir.size() + 1, own_dir + "/") == 0)) {
    return base::Error(base::ErrorKind::kFailedPrecondition, "is in app: " + *real);
  }
  return *real;
}

// Makes `link` lead to `target` unless something stands there that must be kept. Such a refusal is
// logged and counts as success, so one occupied name does not stop the setup. With `own_dir` set,
// links that still work are replaced too; a regular file or directory never is.
base::Status SymlinkIfNotExists(const std::string& target, const std::string& link, bool own_dir) {
  std::optional<std::string> cur = ReadLink(link);
  if (cur && *cur == target) return base::Ok();
  struct stat st;
  // lstat sees the link itself. With stat a dangling link would look like a free name, and the
  // plain symlink below would then fail with EEXIST.
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      base::LogWarn("not replacing a file that is not a link", {{"dest", link}});
      return base::Ok();
    }
    // A link of another installation that still leads somewhere stays; a dangling one, or one
    // that leads to the same file as ours, is replaced.
    std::optional<std::string> now = RealPath(link);
    std::optional<std::string> ours = RealPath(target);
    if (!own_dir && now && !(ours && *now == *ours)) {
      base::LogWarn("not replacing a link of another installation",
                    {{"dest", link}, {"target", *cur}});
      return base::Ok();
    }
    base::LogInfo("symlinking", {{"dest", link}});
    return ReplaceLink(target, link);
  }
  base::LogInfo("symlinking", {{"dest", link}});
  // Nothing stands at the name, so no replacement is needed. The directory must exist already, or
  // this fails with ENOENT.
  if (symlink(target.c_str(), link.c_str()) != 0) {
    return base::Error::FromErrno(errno, "symlink " + target + " " + link);
  }
  return base::Ok();
}

std::string DataReadme() {
  return std::string(
             "# Tamsider data\n"
             "\n"
             "This folder holds all of Tamsider's data: Docker images and containers, and Linux "
             "machines.\n"
             "\n"
             "data.img is a sparse file of 8 TB: it takes only the space in use, and shrinks when "
             "data is deleted. To see its real size, run \"du -sh data.img\" in a terminal.\n"
             "\n"
             "More details: ") +
         kDataDocsUrl + "\n";
}

namespace {

// A directory the service's start-up cannot go without: its error refuses the start.
base::Result<std::string> Refusing(base::Result<std::string> dir) {
  if (!dir) return errorx::Refuse(dir.error().message());
  return dir;
}

}  // namespace

// The first path that cannot be determined ends the call, except for the SSH directory.
// on_privhelper_ready stays empty, and the system socket and admin directory keep their defaults.
base::Result<HostSetupDeps> HostSetupDeps::ForService() {
  HostSetupDeps d;
  TAMS_ASSIGN_OR_RETURN(d.exe_dir, conf::ExecutableDir());
  char buf[PATH_MAX];
  // The kernel's link names the running executable however it was started, even through a relative
  // path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  if (n < 0) return base::Error::FromErrno(errno, "find executable");
  d.service_exe.assign(buf, static_cast<size_t>(n));
  TAMS_ASSIGN_OR_RETURN(d.home, coredir::HomeDir());
  TAMS_ASSIGN_OR_RETURN(d.user_app_bin_dir, Refusing(conf::UserAppBinDir()));
  TAMS_ASSIGN_OR_RETURN(d.shell_init_dir, Refusing(conf::ShellInitDir()));
  TAMS_ASSIGN_OR_RETURN(d.data_dir, Refusing(conf::DataDir()));
  TAMS_ASSIGN_OR_RETURN(d.docker_cli_plugins_dir, Refusing(conf::DockerCliPluginsDir()));
  TAMS_ASSIGN_OR_RETURN(d.docker_socket, Refusing(conf::DockerSocket()));
  TAMS_ASSIGN_OR_RETURN(d.extra_ssh_dir, Refusing(conf::ExtraSshDir()));
  // The account's home may have no SSH folder to make (a user whose passwd home is /nonexistent,
  // with HOME elsewhere): the alias then gets no Include, and nothing else is held up.
  if (base::Result<std::string> ssh = conf::UserSshDir(); ssh) {
    d.user_ssh_dir = std::move(*ssh);
  } else {
    base::LogWarn("no SSH configuration of the account's home for the alias",
                  {{"error", ssh.error().message()}});
  }
  // A configuration that cannot be read leaves the user's Docker context alone.
  d.set_docker_context = [] {
    base::Result<std::shared_ptr<const vmconfig::VmConfig>> cfg = vmconfig::Get();
    if (!cfg) base::LogError("docker context setting", {{"error", cfg.error().message()}});
    return cfg && (*cfg)->DockerSetContext;
  };
  d.run = [](const std::vector<std::string>& args) { return util::Run(args); };
  d.fix_docker_creds_store = [] { return dockerconf::FixDockerCredsStore(); };
  d.notify = [](const std::string& title, const std::string& message) {
    return guihelper::Notify(title, message, "", /*silent=*/false, "");
  };
  d.privhelper_set_install_reason = [](const std::string& r) {
    vzf::SwextPrivhelperSetInstallReason(r);
  };
  d.privhelper_symlink = [](const std::string& src, const std::string& dest) {
    return vzf::SwextPrivhelperSymlink(src, dest);
  };
  d.disable_admin = [] {
    return vmconfig::Update([](vmconfig::VmConfig& c) { c.SetupUseAdmin = false; });
  };
  d.read_ssh_key_for_host = [](const std::string& host, const std::string& key) {
    return util::sshconfig::ReadKeyForHost(host, key);
  };
  return d;
}

// The callbacks move into the object, so whatever they capture by reference must outlive it. The
// once-only flag belongs to the object as well: a second one runs the setup again.
std::shared_ptr<vmcontrol::HostSetup> NewHostSetup(HostSetupDeps deps) {
  return std::make_shared<RealHostSetup>(std::move(deps));
}

}  // namespace vodu::hostsetup
