#include "rada/cmd/rovu/shell/path.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "vodu/coredir/coredir.h"

namespace rada::cmd::rovu::shell {
namespace {

constexpr char kOtherPathsRoot[] = "/mnt/mac";
// The guest's own system folders: a home below one of them is not bound into the machines.
constexpr std::string_view kSystemTops[] = {"bin", "boot", "dev", "etc",  "lib", "lib64", "mnt",
                                            "opt", "proc", "run", "sbin", "sys", "usr",   "var"};

bool IsAtOrBelow(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

base::Result<std::string> CurrentDir() {
  std::string buf(4096, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.c_str());
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return base::Error::FromErrno(errno, "get current directory");
    }
    buf.resize(buf.size() * 2);
  }
}

// The user's home as the machines see it at its own path, or nothing where they do not (no home,
// the root, a home below the guest's system folders, or a name the machine runner cannot bind).
std::optional<std::string> LinkedHome() {
  base::Result<std::string> found = vodu::coredir::HomeDir();
  if (!found) return std::nullopt;
  std::string home = CleanPath(*found);
  if (!home.starts_with('/') || home == "/" || home.find(':') != std::string::npos ||
      home.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(home).substr(1);
  std::string_view top = rest.substr(0, rest.find('/'));
  for (std::string_view sys : kSystemTops) {
    if (top == sys) return std::nullopt;
  }
  return home;
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// For "name=/path" (name optional): the offset of the path; nothing when the argument has
// another form.
std::optional<size_t> PathArgOffset(std::string_view arg) {
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < eq; ++i) {
    if (!IsNameChar(arg[i])) return std::nullopt;
  }
  std::string_view path = arg.substr(eq + 1);
  if (path.size() < 2 || path.front() != '/') return std::nullopt;
  if (path.find('\n') != std::string_view::npos) return std::nullopt;
  return eq + 1;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdot = 0;  // leading ".." elements of a relative result, which cannot go back
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++dotdot;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

base::Result<std::string> ToLinux(std::string_view path, const ToLinuxOptions& opts) {
  std::string p = CleanPath(path);
  if (!p.starts_with('/')) {
    TAMS_ASSIGN_OR_RETURN(std::string cwd, CurrentDir());
    p = CleanPath(cwd + "/" + p);
  }
  if (!opts.TargetContainer.empty()) {
    // Without the shared folder (no home directory) no path is in the container's folder.
    base::Result<std::string> nfs = vodu::coredir::NfsMountpoint();
    const std::string folder = nfs ? *nfs + "/" + opts.TargetContainer : std::string();
    if (nfs && IsAtOrBelow(p, folder)) return p.substr(folder.size());
  }
  if (std::optional<std::string> home = LinkedHome(); home && IsAtOrBelow(p, *home)) return p;
  return kOtherPathsRoot + p;
}

base::Result<std::string> ToLinuxArg(std::string_view path, const ToLinuxOptions& opts) {
  TAMS_ASSIGN_OR_RETURN(std::string p, ToLinux(path, opts));
  if (p.empty()) return std::string("/");
  return p;
}

bool isPathArg(std::string_view arg) { return arg.starts_with('/') || PathArgOffset(arg); }

base::Status TranslateArgs(std::vector<std::string>& args, const PathTranslator& translate,
                           const ToLinuxOptions& opts) {
  auto as_arg = [&](std::string_view p) -> base::Result<std::string> {
    TAMS_ASSIGN_OR_RETURN(std::string t, translate(p, opts));
    if (t.empty()) return std::string("/");
    return t;
  };
  std::vector<std::string> out = args;
  for (std::string& arg : out) {
    if (auto off = PathArgOffset(arg)) {
      TAMS_ASSIGN_OR_RETURN(std::string t, as_arg(std::string_view(arg).substr(*off)));
      arg = arg.substr(0, *off) + t;
    } else if (arg.starts_with('/')) {
      TAMS_ASSIGN_OR_RETURN(arg, as_arg(arg));
    }
  }
  args = std::move(out);
  return base::Ok();
}

}  // namespace rada::cmd::rovu::shell
