/*
 * Picks one terminal emulator and starts a command in it. SystemEnv binds the Env callbacks to
 * /proc, PATH and the process functions, and TerminalOpener goes through those callbacks to find
 * and start programs, while it writes its script files directly. openTerminal logs the command,
 * takes the cached choice, then either hands the words straight to alacritty or lets openScript
 * write a quoted shell script for the other terminals. That script has to be complete and closed
 * before the spawn, because the terminal executes it by its path.
 */
#include "app/shell/terminal/terminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/shell/process/process.h"
#include "base/fd.h"

namespace app::shell::terminal {
namespace {

bool Known(std::string_view name) {
  return std::find(knownTerminals.begin(), knownTerminals.end(), name) != knownTerminals.end();
}

// The start time (field 22) of /proc/PID/stat; the command's parentheses may hold anything.
std::optional<uint64_t> StartTicks(const std::string& stat) {
  // Searching from the right copes with a name that holds parentheses itself: in "7 (a) b) S 1"
  // the last one ends the name, so the next field is field 3.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  // Fields 3..22 follow the command: the 20th of them is the start time.
  for (int i = 3; i <= 22; ++i) {
    if (!(in >> field)) return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(field.c_str(), &end, 10);
  // Rejects a number too large for 64 bits and a field that is not digits to its end.
  if (errno != 0 || end == field.c_str() || *end != '\0') return std::nullopt;
  return v;
}

// Lists the known terminals among this user's processes, not all of them. A process may exit
// between two steps, so a failed stat, readlink or parse skips that entry and the scan goes on.
std::vector<RunningProcess> ProcProcesses() {
  std::vector<RunningProcess> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  const uid_t me = getuid();
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (*n < '0' || *n > '9') continue;
    const std::string base = std::string("/proc/") + n;
    struct stat st;
    if (stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    char exe[4096];
    // readlink writes no terminating zero, so the path is built from the returned length.
    ssize_t len = readlink((base + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (len <= 0) continue;
    std::string path(exe, static_cast<size_t>(len));
    // Linux adds this 10-character suffix when the executable file was removed, as by an upgrade
    // under a running terminal. Left in place, it would keep the name from matching.
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    std::string name = path.substr(path.rfind('/') + 1);
    if (!Known(name)) continue;
    std::ifstream f(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::optional<uint64_t> ticks = StartTicks(stat);
    if (!ticks) continue;
    out.push_back({std::move(name), *ticks, std::atoll(n)});
  }
  closedir(d);
  return out;
}

std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find(':', pos);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(pos, end - pos);
    // After the last element this is one past p.size(), which ends the loop.
    pos = end + 1;
    // By convention an empty element means the current directory; it is skipped, so programs lying
    // there are not picked up.
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return std::nullopt;
}

// argv must hold at least the program, since argv[0] and begin() + 1 are used unchecked. A nonzero
// exit status is a value here, not an error.
base::Result<int> RunToEnd(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto r = process::runProcess(argv[0], args, {}, {.timeout = std::chrono::seconds(30)});
  if (!r) return std::unexpected(r.error());
  return r->status;
}

std::string ScriptDir() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    // An unset, empty or relative value falls through to the next variable, so the script's path
    // is absolute.
    if (v != nullptr && *v == '/') return v;
  }
  return "/tmp";
}

}  // namespace

std::string quoteShellArgs(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += '\'';
    for (char c : words[i]) {
      // A single-quoted string cannot contain a quote, so it is closed, an escaped quote added,
      // and a new string opened: it's becomes 'it'\''s'.
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

std::string ScriptText(const std::string& path, const std::string& command,
                       const std::vector<std::string>& args) {
  std::vector<std::string> words{command};
  words.insert(words.end(), args.begin(), args.end());
  // The command runs as a child of the shell, without exec: exec would replace the shell, and the
  // EXIT trap that removes the script would not run.
  return "#!/bin/sh -e\ncleanup() {\n    rm -f " + quoteShellArgs({path}) +
         "\n}\ntrap cleanup EXIT\n" + quoteShellArgs(words);
}

// log stays empty, so a caller that wants the lines sets it before building the opener. scriptDir
// is read from the environment once, here.
Env SystemEnv() {
  Env e;
  e.processes = ProcProcesses;
  e.findProgram = FindOnPath;
  e.run = RunToEnd;
  e.spawn = process::startDetached;
  e.scriptDir = ScriptDir();
  return e;
}

std::optional<Terminal> ChooseTerminal(
    const std::vector<RunningProcess>& running,
    const std::function<std::optional<std::string>(const std::string&)>& findProgram) {
  const RunningProcess* latest = nullptr;
  for (const RunningProcess& p : running) {
    if (!Known(p.name)) continue;
    // With equal start times the first one listed stays.
    if (latest == nullptr || p.startTicks > latest->startTicks) latest = &p;
  }
  if (latest != nullptr) {
    // If the latest one cannot be found, the choice moves on to the default, not to the terminal
    // started before it.
    if (std::optional<std::string> path = findProgram(latest->name)) {
      return Terminal{latest->name, *path};
    }
  }
  if (std::optional<std::string> path = findProgram(kDefaultTerminal)) {
    return Terminal{kDefaultTerminal, *path};
  }
  for (std::string_view name : knownTerminals) {
    if (std::optional<std::string> path = findProgram(std::string(name))) {
      return Terminal{std::string(name), *path};
    }
  }
  return std::nullopt;
}

std::vector<std::string> ScriptCommand(const Terminal& t, const std::string& script) {
  // kitty runs its arguments as the program; xterm and the Debian default take -e.
  if (t.name == "kitty") return {t.path, script};
  return {t.path, "-e", script};
}

std::optional<Terminal> TerminalOpener::preferredTerminal() {
  // Concurrent first callers wait here until chosen_ is set, and nothing writes it afterwards, so
  // it is read without a lock. An empty choice is kept too: a terminal installed later goes
  // unnoticed by this opener.
  std::call_once(once_, [this] {
    chosen_ = ChooseTerminal(env_.processes ? env_.processes() : std::vector<RunningProcess>{},
                             env_.findProgram);
  });
  return chosen_;
}

base::Status TerminalOpener::openTerminal(const std::string& command,
                                          const std::vector<std::string>& args) {
  std::string line = "Run command: " + command;
  for (const std::string& a : args) line += " " + a;
  if (env_.log) env_.log(line);
  std::optional<Terminal> t = preferredTerminal();
  if (!t) return base::Error(base::ErrorKind::kNotFound, "no terminal installed");
  if (t->name == "alacritty") {
    // The words travel as separate arguments, so no quoting is applied on this path.
    std::vector<std::string> msg{t->path, "msg", "create-window", "-e", command};
    msg.insert(msg.end(), args.begin(), args.end());
    base::Result<int> r = env_.run(msg);
    // Both a failed launch and a nonzero status fall through to starting a new instance.
    if (r && *r == 0) return base::Status();
    std::vector<std::string> fresh{t->path, "-e", command};
    fresh.insert(fresh.end(), args.begin(), args.end());
    return env_.spawn(fresh);
  }
  return openScript(*t, command, args);
}

base::Status TerminalOpener::openScript(const Terminal& t, const std::string& command,
                                        const std::vector<std::string>& args) {
  std::string path = env_.scriptDir + "/tamsider-open-terminal_XXXXXX.sh";
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  // mkstemps replaces the X's in the buffer itself, hence the writable, terminated copy; 3 is the
  // length of ".sh".
  base::UniqueFd fd(mkstemps(buf.data(), 3));
  if (!fd.valid()) return base::Error::FromErrno(errno, "create terminal script");
  path = buf.data();
  // The error argument is built before the body runs, so unlink cannot disturb the errno it
  // reports.
  auto fail = [&](base::Error e) {
    unlink(path.c_str());
    return e;
  };
  // Executable by its owner only, before a byte of it is written.
  if (fchmod(fd.get(), 0700) != 0) return fail(base::Error::FromErrno(errno, "chmod " + path));
  const std::string text = ScriptText(path, command, args);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(base::Error::FromErrno(errno, "write " + path));
    off += static_cast<size_t>(n);
  }
  if (fsync(fd.get()) != 0) return fail(base::Error::FromErrno(errno, "sync " + path));
  // Closed before the launch because Linux refuses to execute a file that is still open for
  // writing (ETXTBSY).
  fd.reset(-1);
  base::Status st = env_.spawn(ScriptCommand(t, path));
  // A terminal that never started leaves no script behind.
  if (!st) return fail(st.error());
  return base::Status();
}

}  // namespace app::shell::terminal
