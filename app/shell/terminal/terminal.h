// File: app/shell/terminal/terminal.h
//
// Opens a command in a new window of the user's terminal: the views' "Terminal" and "Open
// Terminal" lines run `docker exec -it <id> sh` or `tams -m <name>` through it.
//
//   app::shell::terminal::TerminalOpener opener(app::shell::terminal::SystemEnv());
//   base::Status st = opener.openTerminal("/opt/tamsider/bin/tams", {"-m", "dev"});
//   if (!st) log("Open terminal failed: " + st.error().message());
//
// The terminal: of the known terminals (xterm, kitty, alacritty) the one of this user started
// last among those running (found in /proc); with none running x-terminal-emulator, the
// system's default, and without it the first known terminal that is installed. The choice is
// made once per opener, at the first call.
//
// alacritty is asked for a new window of its running instance (`alacritty msg create-window -e
// ...`), and started anew when that fails. Any other terminal runs a script that removes itself
// when its shell exits: made with mkstemps in $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp), its
// mode set to 0700 before anything is written, every word of the command single-quoted, so no
// name of a machine or container can reach the shell as anything but one word.
//
// Contract: openTerminal blocks (a launch, alacritty's request) and runs off the main thread;
// it returns when the terminal was started, not when the command ends. Thread-safe.
#ifndef TAMS_APP_SHELL_TERMINAL_TERMINAL_H_
#define TAMS_APP_SHELL_TERMINAL_TERMINAL_H_

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace app::shell::terminal {

inline constexpr std::array<std::string_view, 3> knownTerminals = {"xterm", "kitty", "alacritty"};
inline constexpr char kDefaultTerminal[] = "x-terminal-emulator";

// Each element in single quotes, a single quote inside written as '\'', joined with spaces.
std::string quoteShellArgs(const std::vector<std::string>& words);

// The script's text (no newline at its end) for a script at `path` running `command` `args`.
std::string ScriptText(const std::string& path, const std::string& command,
                       const std::vector<std::string>& args);

struct RunningProcess {
  std::string name;     // the executable's file name ("xterm")
  uint64_t startTicks;  // the start time since boot, in clock ticks (/proc/PID/stat field 22)
  int64_t pid;
};

struct Terminal {
  std::string name;  // "xterm", "kitty", "alacritty" or "x-terminal-emulator"
  std::string path;  // its executable
  bool operator==(const Terminal&) const = default;
};

// What the opener needs of the system; SystemEnv() is the real one, tests give fakes.
struct Env {
  // This user's processes.
  std::function<std::vector<RunningProcess>()> processes;
  // The executable of a program name on PATH, or none.
  std::function<std::optional<std::string>(const std::string& name)> findProgram;
  // Runs a program to its end: its exit status (or the error when it cannot start).
  std::function<base::Result<int>(const std::vector<std::string>& argv)> run;
  // Starts a program detached from this process (its own session): fails when it cannot start.
  std::function<base::Status(const std::vector<std::string>& argv)> spawn;
  // Where scripts go.
  std::string scriptDir;
  std::function<void(const std::string&)> log;
};
Env SystemEnv();

// The terminal chosen among the running processes and the installed programs; none when no
// terminal is installed at all.
std::optional<Terminal> ChooseTerminal(
    const std::vector<RunningProcess>& running,
    const std::function<std::optional<std::string>(const std::string&)>& findProgram);

// The command line that makes `t` run the script at `script`.
std::vector<std::string> ScriptCommand(const Terminal& t, const std::string& script);

class TerminalOpener {
 public:
  explicit TerminalOpener(Env env) : env_(std::move(env)) {}
  base::Status openTerminal(const std::string& command, const std::vector<std::string>& args);
  // The choice, made at the first call (tests).
  std::optional<Terminal> preferredTerminal();

 private:
  base::Status openScript(const Terminal& t, const std::string& command,
                          const std::vector<std::string>& args);
  Env env_;
  std::once_flag once_;
  std::optional<Terminal> chosen_;
};

}  // namespace app::shell::terminal

#endif  // TAMS_APP_SHELL_TERMINAL_TERMINAL_H_
