// The entry of the tool: the program-name forms, the `run` form's option reader, the root of the
// command tree, colours and the error helpers.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "rada/cmd/rovu/cmd/cli.h"
#include "vodu/conf/conf.h"

namespace rovu::cmd {

// The one set of `run` flags in the process. ShouldCallRunCtl fills it while it decides, `run`
// reads the same arguments again, and the `default` command binds its --user to the same field, so
// several command lines in one process need a reset in between.
RunFlags& RunFlagVars() {
  static RunFlags f;
  return f;
}

Options& Opts() {
  static Options o;
  return o;
}

// Scans options by hand and returns the words from the first non-option on, untouched: {-m,
// ubuntu, list} sets machine to ubuntu and returns {list}. Later words are not read, so the --help
// in {ls, --help} belongs to ls. On an error the flags set so far stay set.
base::Result<std::vector<std::string>> ParseRunFlags(const std::vector<std::string>& args,
                                                     RunFlags& flags) {
  // Points at the field in `flags` that still waits for its value, or is null. It is tested before
  // anything else in the loop, so {-m, --, ls} makes the machine "--".
  std::string* pending = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (pending != nullptr) {
      *pending = a;
      pending = nullptr;
      continue;
    }
    if (a.empty() || a[0] != '-') return std::vector<std::string>(args.begin() + i, args.end());
    // "--" ends the options, as the usage line of `run` shows it.
    if (a == "--") return std::vector<std::string>(args.begin() + i + 1, args.end());
    if (a == "-h" || a == "-help" || a == "--help") {
      flags.want_help = true;
      continue;
    }
    if (a == "-p" || a == "-path" || a == "--path") {
      flags.use_path = true;
      continue;
    }
    if (a == "-s" || a == "-shell" || a == "--shell") {
      flags.use_shell = true;
      continue;
    }
    auto is = [](const std::string& n, const char* letter, const char* word) {
      return n == std::string("-") + letter || n == std::string("-") + word ||
             n == std::string("--") + word;
    };
    if (size_t eq = a.find('='); eq != std::string::npos) {
      std::string name = a.substr(0, eq), value = a.substr(eq + 1);
      if (is(name, "m", "machine")) {
        flags.machine = value;
      } else if (is(name, "u", "user")) {
        flags.user = value;
      } else if (is(name, "p", "path")) {
        // Anything but exactly "true" clears the flag: {-p, --path=1} ends with use_path false.
        flags.use_path = value == "true";
      } else if (is(name, "s", "shell")) {
        flags.use_shell = value == "true";
      }
      continue;  // other names are ignored
    }
    if (is(a, "m", "machine")) {
      pending = &flags.machine;
    } else if (is(a, "u", "user")) {
      pending = &flags.user;
    } else {
      return base::Error(base::ErrorKind::kInvalidArgument, "unknown flag " + a);
    }
  }
  // Still pending here means the last argument was the flag itself, so args is not empty and
  // args.back() names it.
  if (pending != nullptr) {
    return base::Error(base::ErrorKind::kInvalidArgument, "missing value for flag " + args.back());
  }
  return std::vector<std::string>{};
}

// Drops trailing slashes, then keeps what follows the last one left: "a//b//" becomes "a//b" and
// then "b". Case is kept, which matters because Main compares the result exactly.
std::string ProgramName(const std::string& argv0) {
  if (argv0.empty()) return ".";
  std::string s = argv0;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return "/";
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string ShortHelpText() {
  const std::string h1 = Paint("1;94", "1. Start a Linux shell.");
  const std::string h2 = Paint("1;94", "2. Run commands on Linux, like \"tamsctl run\".");
  const std::string h3 = Paint("1;94", "3. Control Linux machines, like \"tamsctl\".");
  return "Tamsider's short \"tams\" command can be used in 3 ways:\n\n" + h1 +
         "\n"
         "   Just run \"tams\" with no arguments.\n"
         "   Usage: tams\n\n" +
         h2 +
         "\n"
         "   Prefix any command with \"tams\" to run it in Linux.\n"
         "   Usage: tams [flags] <command> [args...]\n"
         "   Example: tams uname -a\n\n"
         "   The default user and machine will be used, unless specified with flags.\n"
         "   For example, to log in to \"debian\" as root: tams -m debian -u root uname -a\n\n"
         "   Use \"tamsctl run --help\" for a list of flags.\n"
         "   If you prefer SSH, use \"tamsctl ssh\" for details.\n\n" +
         h3 +
         "\n"
         "   Start, stop, and manage Tamsider and its machines with any \"tamsctl\" "
         "subcommand.\n"
         "   Usage: tams <subcommand> [args...]\n\n"
         "   Use \"tamsctl --help\" for a list of subcommands.\n\n"
         "For Docker containers, use the \"docker\" command. \"tams\" is for managing Tamsider "
         "and machines.\n";
}

// Three outcomes: true puts `run` in front, false leaves the words to the command tree, and the
// error ExitWith(0) means the short help is printed and the tool should end with success.
base::Result<bool> ShouldCallRunCtl(Command& root, const std::vector<std::string>& args) {
  if (args.empty()) return true;
  // Only the first word is looked up, and never among the library's own commands: "help" and
  // "completion" are decided below.
  if (root.Find({args[0]}, /*include_library=*/false, nullptr) != &root) return false;
  // Reached when the first word names no command. A leading option does not either, so {-m,
  // ubuntu, list} runs a Linux program `list` and not the list command.
  base::Result<std::vector<std::string>> rest = ParseRunFlags(args, RunFlagVars());
  if (!rest) return true;  // `run` reports the same error
  std::string word;
  for (const std::string& a : *rest) {
    if (!a.empty() && a[0] != '-') {
      word = a;
      break;
    }
  }
  if (RunFlagVars().want_help || word == "help") {
    Out(ShortHelpText());
    return ExitWith(0);
  }
  if (word == "completion" || word == "__complete" || word == "__completeNoDesc") return false;
  return true;
}

base::Result<std::vector<std::string>> RunCtlArgs(Command& root, bool short_form,
                                                  const std::vector<std::string>& args) {
  if (!short_form) return args;
  TAMS_ASSIGN_OR_RETURN(bool run, ShouldCallRunCtl(root, args));
  if (!run) return args;
  std::vector<std::string> out{"run"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>("tams", "Linux integration utilities for Tamsider");
  root->long_help =
      "Linux integration utilities for Tamsider.\n\n"
      "The commands listed below work with both \"tamsctl\" and \"tams\".\n"
      "Prefix any command with \"tams\" to run it in Linux: \"tams uname -a\" is the same as\n"
      "\"tamsctl run uname -a\". The default user and machine are used then.";
  AddMachineCommands(*root);
  AddServiceCommands(*root);
  AddSessionCommands(*root);
  root->AddLibraryCommands();
  return root;
}

namespace {

int RunCtl(bool short_form, const std::vector<std::string>& args) {
  std::unique_ptr<Command> root = NewRootCommand();
  base::Result<std::vector<std::string>> tree_args = RunCtlArgs(*root, short_form, args);
  if (!tree_args) return ExitStatusOf(base::Status(tree_args.error()));
  return ExitStatusOf(root->Execute(*tree_args, Out, Err));
}

// Serves any other program name, such as a link called uname: the name becomes the first word, so
// uname -a runs {uname, -a} in a session and returns its status.
int RunCommandStub(const std::string& name, const std::vector<std::string>& args) {
  SessionRequest req;
  req.args.push_back(name);
  req.args.insert(req.args.end(), args.begin(), args.end());
  base::Result<int> r = RunSession(req);
  if (!r) {
    Err("\n" + r.error().message() + "\n");
    return 1;
  }
  return *r;
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  int status = 0;
  // The machine manager's socket addresses lie in the run directory, which every start of the
  // tool ensures: one that cannot be made is said plainly, status 1.
  if (base::Result<std::string> run = vodu::conf::RunDir(); !run) {
    status = ExitStatusOf(FatalPlain(run.error()));
  } else {
    std::string name = ProgramName(argc > 0 ? argv[0] : "");
    if (name == "tams") {
      status = RunCtl(true, args);
    } else if (name == "tamsctl" || name == "rovu") {
      status = RunCtl(false, args);
    } else {
      status = RunCommandStub(name, args);
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

// ---- Output, colours, errors.

bool IsTerminal(int fd) { return isatty(fd) == 1; }

// Decided once, at the first call; later changes of the environment have no effect. NO_COLOR
// counts only when it is not empty. Standard output alone is tested, also for text bound for
// standard error.
bool ColorEnabled() {
  static const bool on = [] {
    const char* no = getenv("NO_COLOR");
    if (no != nullptr && *no != '\0') return false;
    const char* term = getenv("TERM");
    if (term != nullptr && std::string(term) == "dumb") return false;
    return IsTerminal(1);
  }();
  return on;
}

// `sgr` is the parameter list of the escape sequence, "1;94" for instance. The closing reset ends
// all attributes, an outer colour included.
std::string Paint(const char* sgr, const std::string& text) {
  if (!ColorEnabled()) return text;
  return std::string("\033[") + sgr + "m" + text + "\033[0m";
}

// Flushed at once, so that a prompt without a newline is visible before input is read.
void Out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Standard output goes first, which keeps the two streams in order when they share a terminal.
void Err(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

void PrintErrCLI(const base::Error& e) { Err(Paint("31", e.message()) + "\n"); }

// Carries the exit status as decimal text in an error of the kind kErrPrinted: ExitWith(130) holds
// "130", which ExitStatusOf reads back. Returning it stops a command without a second message,
// also with status 0.
base::Error ExitWith(int status) { return base::Error(kErrPrinted, std::to_string(status)); }

int ExitStatusOf(const base::Status& st) {
  if (st) return 0;
  if (!st.error().Is(kErrPrinted)) return 1;
  const std::string& text = st.error().message();
  int status = 1;
  // The whole text must be a number; an empty text or "12x" gives 1.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
  return ec == std::errc() && end == text.data() + text.size() ? status : 1;
}

// Prints an error and swaps it for ExitWith(1). An error already printed passes unchanged, so
// layers that each call this print it once.
base::Status CheckCLI(const base::Status& st) {
  if (st || st.error().Is(kErrPrinted)) return st;
  PrintErrCLI(st.error());
  return ExitWith(1);
}

// Like CheckCLI, but never coloured.
base::Status FatalPlain(const base::Status& st) {
  if (st || st.error().Is(kErrPrinted)) return st;
  Err(st.error().message() + "\n");
  return ExitWith(1);
}

// Reads one line and accepts exactly one word on it: " yes " gives yes, a blank line and "yes
// please" are errors. A last line without a newline still counts; the EOF error needs an input
// with no byte left.
base::Result<std::string> ReadWord() {
  std::string line;
  int c;
  bool eof = true;
  while ((c = std::fgetc(stdin)) != EOF) {
    eof = false;
    if (c == '\n') break;
    line += static_cast<char>(c);
    if (line.size() > 4096) break;
  }
  if (eof) return base::Error(base::ErrorKind::kInvalidArgument, "EOF");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string::npos) {
    return base::Error(base::ErrorKind::kInvalidArgument, "unexpected newline");
  }
  size_t e = line.find_first_of(" \t", b);
  std::string word = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
  if (e != std::string::npos && line.find_first_not_of(" \t", e) != std::string::npos) {
    return base::Error(base::ErrorKind::kInvalidArgument, "expected newline");
  }
  return word;
}

namespace {

// Echo off for the life of the value; the previous modes come back on every way out.
class EchoOff {
 public:
  EchoOff() {
    // Fails when standard input is no terminal; active_ then stays false and the destructor
    // changes nothing.
    if (tcgetattr(0, &saved_) == 0) {
      termios t = saved_;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // Line mode keeps the terminal's own editing, such as backspace, working while nothing is
      // shown.
      t.c_lflag |= ICANON;
      // TCSAFLUSH throws away input typed but not yet read, so keys hit too early do not end up in
      // the password.
      active_ = tcsetattr(0, TCSAFLUSH, &t) == 0;
    }
  }
  ~EchoOff() {
    if (active_) tcsetattr(0, TCSAFLUSH, &saved_);
  }
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

base::Result<std::string> ReadPassword() {
  // Must outlive every read below; each return restores the echo through it.
  EchoOff guard;
  // Needs a terminal: a password piped in is refused with ENOTTY.
  if (!guard.active()) return base::Error::FromErrno(ENOTTY, "read password");
  std::string line;
  int c;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
    if (line.size() > 4096) return base::Error(base::ErrorKind::kInvalidArgument, "too long");
  }
  // Tells EOF from a bare Enter, which returns an empty password.
  if (!any) return base::Error(base::ErrorKind::kInvalidArgument, "EOF");
  return line;
}

}  // namespace rovu::cmd
