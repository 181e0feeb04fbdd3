#include "rada/cmd/rovu/cmd/command.h"

#include <algorithm>
#include <cstdio>

namespace rovu::cmd {
namespace {

using base::ErrorKind;
using base::MakeError;

base::Error Invalid(std::string msg) { return base::Error(ErrorKind::kInvalidArgument, msg); }

std::string Plural(int n) { return std::to_string(n); }

}  // namespace

base::Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Invalid("strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
}

Command* Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command::Flag& Command::BoolFlag(bool* v, std::string name, char shorthand, bool def,
                                 std::string usage) {
  *v = def;
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.usage = std::move(usage);
  f.b = v;
  f.def = def ? "true" : "false";
  flags_.push_back(std::move(f));
  return flags_.back();
}

Command::Flag& Command::StringFlag(std::string* v, std::string name, char shorthand,
                                   std::string def, std::string usage) {
  *v = def;
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.usage = std::move(usage);
  f.s = v;
  f.def = std::move(def);
  flags_.push_back(std::move(f));
  return flags_.back();
}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command* Command::Child(const std::string& word, bool include_library) const {
  for (const auto& c : children_) {
    if (c->library_added && !include_library) continue;
    if (c->Name() == word) return c.get();
    for (const auto& a : c->aliases) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

const Command::Flag* Command::FindFlag(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool Command::FlagChanged(const std::string& name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr && f->changed;
}

Command* Command::Find(const Args& args, bool include_library, Args* rest) {
  Command* c = this;
  Args left;
  size_t i = 0;
  bool words_done = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (words_done || c->disable_flag_parsing) {
      left.push_back(a);
      continue;
    }
    if (a == "--") {
      words_done = true;
      left.push_back(a);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      left.push_back(a);
      // A text option given without "=" takes the next argument as its value.
      if (a.find('=') == std::string::npos) {
        const Flag* f = nullptr;
        if (a.rfind("--", 0) == 0) {
          f = c->FindFlag(a.substr(2));
        } else if (a.size() == 2) {
          for (const Flag& g : c->flags_) {
            if (g.shorthand == a[1]) f = &g;
          }
        }
        if (f != nullptr && f->s != nullptr && i + 1 < args.size()) left.push_back(args[++i]);
      }
      continue;
    }
    if (Command* child = c->Child(a, include_library); child != nullptr && left.empty()) {
      c = child;
      continue;
    }
    words_done = true;
    left.push_back(a);
  }
  if (rest != nullptr) *rest = std::move(left);
  return c;
}

std::vector<const Command::Flag*> Command::AllFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags_) out.push_back(&f);
  return out;
}

base::Status Command::ParseFlags(const Args& args, Args* positional) {
  auto find_long = [&](const std::string& name) -> Flag* {
    for (Flag& f : flags_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  auto find_short = [&](char c) -> Flag* {
    for (Flag& f : flags_) {
      if (f.shorthand == c) return &f;
    }
    return nullptr;
  };
  auto set = [&](Flag& f, const std::string& value, const std::string& shown) -> base::Status {
    f.changed = true;
    if (f.s != nullptr) {
      *f.s = value;
      return base::Ok();
    }
    base::Result<bool> b = ParseBool(value);
    if (!b) {
      return Invalid("invalid argument " + Quote(value) + " for " + Quote(shown) +
                     " flag: " + b.error().message());
    }
    *f.b = *b;
    return base::Ok();
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional->insert(positional->end(), args.begin() + i + 1, args.end());
      return base::Ok();
    }
    if (a.size() < 2 || a[0] != '-') {
      positional->push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string body = a.substr(2);
      size_t eq = body.find('=');
      std::string name = body.substr(0, eq);
      if (name == "help" && find_long("help") == nullptr) {
        help_ = true;
        continue;
      }
      Flag* f = find_long(name);
      if (f == nullptr) return Invalid("unknown flag: --" + name);
      if (eq != std::string::npos) {
        TAMS_RETURN_IF_ERROR(set(*f, body.substr(eq + 1), "--" + name));
      } else if (f->b != nullptr) {
        TAMS_RETURN_IF_ERROR(set(*f, "true", "--" + name));
      } else if (i + 1 < args.size()) {
        TAMS_RETURN_IF_ERROR(set(*f, args[++i], "--" + name));
      } else {
        return Invalid("flag needs an argument: --" + name);
      }
      continue;
    }
    for (size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (c == 'h' && find_short('h') == nullptr) {
        help_ = true;
        continue;
      }
      Flag* f = find_short(c);
      if (f == nullptr) {
        return Invalid(std::string("unknown shorthand flag: '") + c + "' in " + a);
      }
      std::string shown = std::string("-") + c;
      if (f->b != nullptr) {
        if (j + 1 < a.size() && a[j + 1] == '=') {
          TAMS_RETURN_IF_ERROR(set(*f, a.substr(j + 2), shown));
          break;
        }
        TAMS_RETURN_IF_ERROR(set(*f, "true", shown));
        continue;
      }
      if (j + 1 < a.size()) {
        std::string v = a.substr(j + 1);
        if (v[0] == '=') v.erase(0, 1);
        TAMS_RETURN_IF_ERROR(set(*f, v, shown));
      } else if (i + 1 < args.size()) {
        TAMS_RETURN_IF_ERROR(set(*f, args[++i], shown));
      } else {
        return Invalid(std::string("flag needs an argument: '") + c + "' in " + a);
      }
      break;
    }
  }
  return base::Ok();
}

base::Status Command::CheckArgs(const Args& positional) const {
  int got = static_cast<int>(positional.size());
  switch (args.kind) {
    case ArgRule::kAny:
      return base::Ok();
    case ArgRule::kNone:
      if (got > 0) {
        return Invalid("unknown command " + Quote(positional[0]) + " for " + Quote(CommandPath()));
      }
      return base::Ok();
    case ArgRule::kExact:
      if (got != args.n) {
        return Invalid("accepts " + Plural(args.n) + " arg(s), received " + Plural(got));
      }
      return base::Ok();
    case ArgRule::kMin:
      if (got < args.n) {
        return Invalid("requires at least " + Plural(args.n) + " arg(s), only received " +
                       Plural(got));
      }
      return base::Ok();
    case ArgRule::kMax:
      if (got > args.n) {
        return Invalid("accepts at most " + Plural(args.n) + " arg(s), received " + Plural(got));
      }
      return base::Ok();
    case ArgRule::kRange:
      if (got < args.n || got > args.m) {
        return Invalid("accepts between " + Plural(args.n) + " and " + Plural(args.m) +
                       " arg(s), received " + Plural(got));
      }
      return base::Ok();
  }
  return base::Ok();
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use : use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::UsageString() const {
  std::vector<const Command*> visible;
  for (const auto& c : children_) {
    if (!c->hidden) visible.push_back(c.get());
  }
  std::sort(visible.begin(), visible.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  std::string s = "Usage:\n";
  if (run || children_.empty()) s += "  " + UseLine() + "\n";
  if (!visible.empty()) s += "  " + CommandPath() + " [command]\n";
  if (!aliases.empty()) {
    s += "\nAliases:\n  " + Name();
    for (const auto& a : aliases) s += ", " + a;
    s += "\n";
  }
  if (!example.empty()) s += "\nExamples:\n" + example + "\n";
  if (!visible.empty()) {
    size_t pad = 11;
    for (const Command* c : visible) pad = std::max(pad, c->Name().size() + 1);
    s += "\nAvailable Commands:\n";
    for (const Command* c : visible) {
      std::string n = c->Name();
      s += "  " + n + std::string(pad - n.size(), ' ') + c->short_help + "\n";
    }
  }
  // Options: "  -f, --format string   usage (default ...)", aligned.
  std::vector<std::pair<std::string, std::string>> rows;
  auto row = [&](const Flag& f) {
    std::string left = f.shorthand != 0 ? std::string("  -") + f.shorthand + ", --" : "      --";
    left += f.name;
    if (f.s != nullptr) left += " string";
    std::string right = f.usage;
    if (f.b != nullptr && f.def == "true") right += " (default true)";
    if (f.s != nullptr && !f.def.empty()) right += " (default " + Quote(f.def) + ")";
    rows.emplace_back(left, right);
  };
  for (const Flag& f : flags_) {
    if (!f.hidden) row(f);
  }
  if (FindFlag("help") == nullptr) {
    Flag h;
    h.name = "help";
    h.shorthand = 'h';
    h.usage = "help for " + Name();
    bool dummy = false;
    h.b = &dummy;
    row(h);
  }
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  s += "\nFlags:\n";
  for (const auto& r : rows) {
    s += r.first + std::string(width - r.first.size() + 3, ' ') + r.second + "\n";
  }
  if (!visible.empty()) {
    s += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return s;
}

std::string Command::HelpString() const {
  std::string head = long_help.empty() ? short_help : long_help;
  while (!head.empty() && head.back() == '\n') head.pop_back();
  return head + "\n\n" + UsageString();
}

void Command::AddLibraryCommands() {
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_help = "Help provides help for any command in the application.\nSimply type " +
                    Name() + " help [path to command] for full details.";
  help->library_added = true;
  help->args = AnyArgs();
  Add(std::move(help));

  auto completion = std::make_unique<Command>(
      "completion [bash|zsh|fish]", "Generate the autocompletion script for the specified shell");
  completion->library_added = true;
  completion->args = RangeArgs(0, 1);
  Add(std::move(completion));

  for (const char* name : {"__complete", "__completeNoDesc"}) {
    auto c = std::make_unique<Command>(name, "Request shell completion choices");
    c->library_added = true;
    c->hidden = true;
    c->disable_flag_parsing = true;
    c->args = AnyArgs();
    Add(std::move(c));
  }
}

namespace {

// The completion scripts: each asks the tool itself, through its hidden request, for the
// choices of the word being completed.
std::string CompletionScript(const std::string& shell, const std::string& prog) {
  if (shell == "zsh") {
    return "#compdef " + prog + "\n_" + prog +
           "() {\n"
           "  local -a choices\n"
           "  choices=(${(f)\"$(" +
           prog +
           " __completeNoDesc \"${words[@]:1:$((CURRENT-2))}\" \"${words[CURRENT]}\" "
           "2>/dev/null | grep -v '^:')\"})\n"
           "  compadd -a choices\n"
           "}\ncompdef _" +
           prog + " " + prog + "\n";
  }
  if (shell == "fish") {
    return "complete -c " + prog + " -f -a '(" + prog +
           " __completeNoDesc (commandline -opc)[2..-1] (commandline -ct) 2>/dev/null | "
           "string match -v \":*\")'\n";
  }
  return "# bash completion for " + prog + "\n_" + prog +
         "_complete() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  COMPREPLY=($(compgen -W \"$(" +
         prog +
         " __completeNoDesc \"${COMP_WORDS[@]:1:$((COMP_CWORD-1))}\" \"$cur\" 2>/dev/null | "
         "grep -v '^:')\" -- \"$cur\"))\n"
         "}\ncomplete -F _" +
         prog + "_complete " + prog + "\n";
}

}  // namespace

base::Status Command::Execute(const Args& args, const std::function<void(const std::string&)>& out,
                              const std::function<void(const std::string&)>& err) {
  Args rest;
  Command* c = Find(args, /*include_library=*/true, &rest);
  Command& root = *this;

  auto fail = [&](Command& where, const base::Error& e) -> base::Status {
    err("Error: " + e.message() + "\n" + where.UsageString());
    return e;
  };

  Args positional;
  if (c->disable_flag_parsing) {
    positional = rest;
  } else if (base::Status st = c->ParseFlags(rest, &positional); !st) {
    return fail(*c, st.error());
  }
  if (c->help_) {
    out(c->HelpString());
    return base::Ok();
  }
  if (c->library_added) {
    if (c->Name() == "help") {
      Command* target = root.Find(positional, false, nullptr);
      out(target->HelpString());
      return base::Ok();
    }
    if (c->Name() == "completion") {
      if (base::Status st = c->CheckArgs(positional); !st) return fail(*c, st.error());
      std::string shell = positional.empty() ? "bash" : positional[0];
      if (shell != "bash" && shell != "zsh" && shell != "fish") {
        return fail(*c, Invalid("unsupported shell type " + Quote(shell)));
      }
      out(CompletionScript(shell, root.Name()));
      return base::Ok();
    }
    // __complete: the choices for the last word, after the command the others name.
    Args words = positional;
    std::string prefix = words.empty() ? "" : words.back();
    if (!words.empty()) words.pop_back();
    Command* target = root.Find(words, false, nullptr);
    std::string choices;
    if (!prefix.empty() && prefix[0] == '-') {
      for (const Flag* f : target->AllFlags()) {
        if (f->hidden) continue;
        std::string n = "--" + f->name;
        if (n.rfind(prefix, 0) == 0) choices += n + "\n";
      }
    } else {
      std::vector<std::string> names;
      for (const auto& k : target->children()) {
        if (!k->hidden && k->Name().rfind(prefix, 0) == 0) names.push_back(k->Name());
      }
      std::sort(names.begin(), names.end());
      for (const auto& n : names) choices += n + "\n";
    }
    out(choices + ":4\n");
    return base::Ok();
  }
  if (!c->run) {
    if (c->parent_ == nullptr && !positional.empty()) {
      base::Error e =
          Invalid("unknown command " + Quote(positional[0]) + " for " + Quote(c->CommandPath()));
      err("Error: " + e.message() + "\nRun '" + c->CommandPath() + " --help' for usage.\n");
      return e;
    }
    out(c->HelpString());
    return base::Ok();
  }
  if (base::Status st = c->CheckArgs(positional); !st) return fail(*c, st.error());
  if (base::Status st = c->run(*c, positional); !st) {
    if (st.error().Is(kErrPrinted)) return st;
    return fail(*c, st.error());
  }
  return base::Ok();
}

}  // namespace rovu::cmd
