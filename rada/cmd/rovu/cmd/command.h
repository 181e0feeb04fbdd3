// File: rada/cmd/rovu/cmd/command.h
//
// The command library of the command-line tool: a tree of commands with aliases, hidden
// commands, boolean and text options bound to variables, positional-argument rules, help and
// usage texts, and the `help` and `completion` commands that the library adds itself.
//
//   Command root("tams", "Linux integration utilities for Tamsider");
//   Command* list = root.Add(std::make_unique<Command>("list", "List machines"));
//   list->args = NoArgs();
//   list->BoolFlag(&flag_quiet, "quiet", 'q', false, "only show machine names");
//   list->run = [](Command&, const Args&) -> base::Status { ... };
//   base::Status st = root.Execute(argv_after_program, stdout_sink, stderr_sink);
//
// Contract:
// - Options may stand anywhere among the positional arguments until "--"; "--name=value",
//   "--name value", "-n value", "-nvalue" and grouped letters ("-qr") are read; a boolean takes
//   "=true"/"=false" only in the "=" form. Every command has "-h"/"--help".
// - Errors that the library detects (an unknown command, option or option value, a positional
//   rule broken) and errors returned by a command body are printed by `Execute` on the error
//   stream as "Error: " and the message, then the command's usage (after an unknown
//   subcommand of the root: "Run '<path> --help' for usage." instead) and returned, so the
//   caller prints nothing more. A body's error tagged `kErrPrinted` (the body said what it had
//   to say) is returned without printing.
// - The rule messages are those the tool documents: "accepts %d arg(s), received %d",
//   "requires at least %d arg(s), only received %d", "accepts at most %d arg(s), received %d",
//   "accepts between %d and %d arg(s), received %d", "unknown command %q for %q".
// - A command with `disable_flag_parsing` receives every argument unchanged (its options are
//   declared only for its help).
// - Subcommands are listed in alphabetical order in help output.
//
// Thread safety: one thread builds and executes a tree.
#ifndef TAMS_RADA_CMD_ROVU_CMD_COMMAND_H_
#define TAMS_RADA_CMD_ROVU_CMD_COMMAND_H_

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/quote.h"

namespace rovu::cmd {

// The tag of a command body's error whose text was printed already: Execute prints nothing more.
inline constexpr base::ErrorTag kErrPrinted{"already printed", base::ErrorKind::kCancelled};

using Args = std::vector<std::string>;

// How many positional arguments a command accepts.
struct ArgRule {
  enum Kind { kAny, kNone, kExact, kMin, kMax, kRange };
  Kind kind = kAny;
  int n = 0;
  int m = 0;
};
inline ArgRule AnyArgs() { return {ArgRule::kAny}; }
inline ArgRule NoArgs() { return {ArgRule::kNone}; }
inline ArgRule ExactArgs(int n) { return {ArgRule::kExact, n}; }
inline ArgRule MinimumNArgs(int n) { return {ArgRule::kMin, n}; }
inline ArgRule MaximumNArgs(int n) { return {ArgRule::kMax, n}; }
inline ArgRule RangeArgs(int n, int m) { return {ArgRule::kRange, n, m}; }

// Messages quote names and values as the rest of the system does.
using base::Quote;

// The usual boolean words: 1 t T TRUE true True / 0 f F FALSE false False; anything else fails
// with `strconv.ParseBool: parsing "x": invalid syntax`.
base::Result<bool> ParseBool(const std::string& s);

class Command {
 public:
  using RunFn = std::function<base::Status(Command&, const Args&)>;

  struct Flag {
    std::string name;
    char shorthand = 0;
    std::string usage;
    bool* b = nullptr;         // a boolean option, or
    std::string* s = nullptr;  // a text option
    std::string def;           // the default as shown in help ("" / "false" not shown)
    bool hidden = false;
    bool changed = false;
  };

  Command(std::string use, std::string short_help) : use(std::move(use)), short_help(short_help) {}

  std::string use;  // "info [ID/NAME]": the first word is the name
  std::string short_help;
  std::string long_help;  // shown by help instead of short_help when set
  std::string example;    // indented example lines
  std::vector<std::string> aliases;
  ArgRule args;
  bool hidden = false;
  bool disable_flag_parsing = false;
  bool library_added = false;  // `help` and `completion`: never found by FindSubcommand
  RunFn run;                   // empty: a group, which prints its help

  Command* Add(std::unique_ptr<Command> child);
  Flag& BoolFlag(bool* v, std::string name, char shorthand, bool def, std::string usage);
  Flag& StringFlag(std::string* v, std::string name, char shorthand, std::string def,
                   std::string usage);

  std::string Name() const;
  std::string CommandPath() const;
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* Child(const std::string& word, bool include_library) const;
  const Flag* FindFlag(const std::string& name) const;
  bool FlagChanged(const std::string& name) const;

  // The command that `args` name, options skipped as Execute skips them: the deepest command
  // reached by the leading words; `rest` (may be null) gets the arguments left after removing
  // the command words. Commands added by the library are found only with `include_library`.
  Command* Find(const Args& args, bool include_library, Args* rest);

  std::string UseLine() const;
  std::string UsageString() const;
  std::string HelpString() const;

  // Adds `help`, `completion` and the hidden completion requests to a root command.
  void AddLibraryCommands();

  // Runs the command that `args` name. `out` and `err` receive the library's own output.
  base::Status Execute(const Args& args, const std::function<void(const std::string&)>& out,
                       const std::function<void(const std::string&)>& err);

 private:
  base::Status ParseFlags(const Args& args, Args* positional);
  base::Status CheckArgs(const Args& positional) const;
  std::vector<const Flag*> AllFlags() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::deque<Flag> flags_;  // stable addresses: callers keep the Flag& they got
  bool help_ = false;
};

}  // namespace rovu::cmd

#endif  // TAMS_RADA_CMD_ROVU_CMD_COMMAND_H_
