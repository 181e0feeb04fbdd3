/*
 * Tests the quoting, the choice of terminal and the launch: first the free functions, then
 * TerminalOpener on a fake Env, and last the real SystemEnv. ScriptRunningEnv stands in for the
 * system; it records the launches, and its spawn runs the written script to its end before
 * returning, so a test can look at the disk as soon as openTerminal is back. The opener holds a
 * copy of the Env whose callbacks still point into the fake, so the fake has to outlive the
 * opener's calls. The SystemEnv tests start detached programs and therefore poll for their
 * effects.
 */
#include "app/shell/terminal/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace app::shell::terminal {
namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fresh directory, removed with its contents at the end of the scope. Tests declare it before
// the fake and the opener, so it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/tams-term-XXXXXX";
    // mkdtemp fills in the X's in place, which is why t is an array and not a pointer to a
    // literal.
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

// Plain words are quoted as well, and an empty word becomes '' because written bare it would
// vanish from the command line. A lone quote gives an empty string, an escaped quote and another
// empty string.
TEST(QuoteShellArgs, Table) {
  struct Case {
    std::vector<std::string> in;
    const char* out;
  } cases[] = {
      {{}, ""},
      {{""}, "''"},
      {{"a"}, "'a'"},
      {{"a b", "c"}, "'a b' 'c'"},
      {{"it's"}, "'it'\\''s'"},
      {{"'"}, "''\\'''"},
      {{"$(id)", "`x`", "a;b"}, "'$(id)' '`x`' 'a;b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quoteShellArgs(c.in), c.out);
  }
}

// Pins the whole text, including the trap standing before the command and the missing newline at
// the end.
TEST(ScriptText, Exact) {
  EXPECT_EQ(ScriptText("/run/u/s.sh", "/b/tams", {"-m", "dev"}),
            "#!/bin/sh -e\ncleanup() {\n    rm -f '/run/u/s.sh'\n}\ntrap cleanup EXIT\n"
            "'/b/tams' '-m' 'dev'");
}

// In the first row the start times 100, 300 and 200 make kitty win although the default is
// installed too. In the fourth, alacritty is listed first but kitty is chosen, because the order
// of knownTerminals decides.
TEST(ChooseTerminal, Table) {
  auto installed = [](std::vector<std::string> names) {
    // Captures the list by value, since the parameter is gone by the time the finder is called.
    return [names](const std::string& n) -> std::optional<std::string> {
      for (const std::string& x : names) {
        if (x == n) return "/usr/bin/" + n;
      }
      return std::nullopt;
    };
  };
  struct Case {
    const char* name;
    std::vector<RunningProcess> running;
    std::vector<std::string> installed;
    std::optional<std::string> want;
  } cases[] = {
      {"the one started last wins",
       {{"xterm", 100, 1}, {"kitty", 300, 2}, {"alacritty", 200, 3}},
       {"xterm", "kitty", "alacritty", "x-terminal-emulator"},
       "kitty"},
      {"unknown programs do not count", {{"bash", 900, 1}, {"xterm", 5, 2}}, {"xterm"}, "xterm"},
      {"none running: the default",
       {},
       {"xterm", "kitty", "x-terminal-emulator"},
       "x-terminal-emulator"},
      {"no default: the first known installed", {}, {"alacritty", "kitty"}, "kitty"},
      {"running but not on PATH: the default",
       {{"alacritty", 1, 1}},
       {"x-terminal-emulator"},
       "x-terminal-emulator"},
      {"nothing installed", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Terminal> t = ChooseTerminal(c.running, installed(c.installed));
    // An assertion that ends the test, because *c.want is read below on the strength of t alone.
    ASSERT_EQ(t.has_value(), c.want.has_value());
    if (t) {
      EXPECT_EQ(t->name, *c.want);
      EXPECT_EQ(t->path, "/usr/bin/" + *c.want);
    }
  }
}

TEST(ScriptCommand, PerTerminal) {
  EXPECT_EQ(ScriptCommand({"xterm", "/usr/bin/xterm"}, "/r/s.sh"),
            (std::vector<std::string>{"/usr/bin/xterm", "-e", "/r/s.sh"}));
  EXPECT_EQ(ScriptCommand({"kitty", "/usr/bin/kitty"}, "/r/s.sh"),
            (std::vector<std::string>{"/usr/bin/kitty", "/r/s.sh"}));
  EXPECT_EQ(ScriptCommand({"x-terminal-emulator", "/usr/bin/x-terminal-emulator"}, "/r/s.sh"),
            (std::vector<std::string>{"/usr/bin/x-terminal-emulator", "-e", "/r/s.sh"}));
}

// A fake terminal that runs the script it is given with /bin/sh, as a terminal's shell would,
// after checking how the script lies on disk.
class ScriptRunningEnv {
 public:
  // The callbacks capture this, so a copy of env still records into this object, and fields
  // changed after the opener is built still take effect.
  ScriptRunningEnv(std::string terminal, std::string dir) {
    env.scriptDir = dir;
    env.processes = [terminal] { return std::vector<RunningProcess>{{terminal, 1, 1}}; };
    env.findProgram = [](const std::string& n) -> std::optional<std::string> {
      return "/usr/bin/" + n;
    };
    env.run = [this](const std::vector<std::string>& argv) -> base::Result<int> {
      runs.push_back(argv);
      return runStatus;
    };
    env.spawn = [this](const std::vector<std::string>& argv) -> base::Status {
      spawns.push_back(argv);
      // The launch is recorded but the script is not run, so its removal has to come from
      // openScript.
      if (failSpawn) return base::Error(base::ErrorKind::kNotFound, "no such terminal");
      const std::string& script = argv.back();
      struct stat st;
      // Mode and text are taken before the run, because the script deletes itself when its shell
      // exits.
      if (stat(script.c_str(), &st) == 0) mode = st.st_mode & 07777;
      text = ReadFile(script);
      shellStatus = std::system(("/bin/sh '" + script + "' >/dev/null 2>&1").c_str());
      return base::Status();
    };
    env.log = [this](const std::string& l) { logs.push_back(l); };
  }
  Env env;
  std::vector<std::vector<std::string>> runs, spawns;
  std::vector<std::string> logs;
  // What run reports as the exit status; a nonzero value sends openTerminal on to a fresh
  // alacritty.
  int runStatus = 0;
  bool failSpawn = false;
  mode_t mode = 0;
  std::string text;
  // Stays -1 until a script has run, then holds what std::system returned; 0 means the script
  // exited with 0.
  int shellStatus = -1;
};

TEST(TerminalOpener, ScriptRunsEveryWordUnchangedAndRemovesItself) {
  TempDir dir;
  const std::string out = dir.path + "/args";
  const std::string rec = dir.path + "/rec.sh";
  {
    // The inner scope flushes and closes the recorder before it is executed.
    std::ofstream f(rec);
    // Prints one bracketed line per argument, so an empty word shows as [] and a word split in two
    // would show as two lines.
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" << out << "'\n";
  }
  chmod(rec.c_str(), 0755);
  ScriptRunningEnv fake("xterm", dir.path);
  TerminalOpener opener(fake.env);
  // Nearly all of these words hold something an unquoted shell line would alter: a quote, nothing
  // at all, a substitution, a semicolon.
  const std::vector<std::string> args = {
      "-m", "it's", "", "$(touch " + dir.path + "/pwned)", "a; rm -rf ~", "`id`"};
  ASSERT_TRUE(opener.openTerminal(rec, args));
  ASSERT_EQ(fake.spawns.size(), 1u);
  EXPECT_EQ(fake.spawns[0][0], "/usr/bin/xterm");
  EXPECT_EQ(fake.spawns[0][1], "-e");
  const std::string script = fake.spawns[0][2];
  EXPECT_TRUE(script.starts_with(dir.path + "/tamsider-open-terminal_")) << script;
  EXPECT_TRUE(script.ends_with(".sh")) << script;
  EXPECT_EQ(fake.mode, 0700u);
  EXPECT_EQ(fake.text, ScriptText(script, rec, args));
  EXPECT_EQ(fake.shellStatus, 0);
  EXPECT_EQ(ReadFile(out),
            "[-m]\n[it's]\n[]\n[$(touch " + dir.path + "/pwned)]\n[a; rm -rf ~]\n[`id`]\n");
  // This file would exist if the shell had expanded the $(touch ...) word.
  EXPECT_NE(access((dir.path + "/pwned").c_str(), F_OK), 0);
  EXPECT_NE(access(script.c_str(), F_OK), 0) << "the script is still there";
  // The log joins the words without quotes, so the empty argument leaves two spaces in a row.
  EXPECT_EQ(fake.logs, std::vector<std::string>{"Run command: " + rec + " -m it's  $(touch " +
                                                dir.path + "/pwned) a; rm -rf ~ `id`"});
}

// The script runs under sh -e and ends with the command's failure, yet the EXIT trap still fires
// and removes it.
TEST(TerminalOpener, FailingCommandStillRemovesTheScript) {
  TempDir dir;
  ScriptRunningEnv fake("kitty", dir.path);
  TerminalOpener opener(fake.env);
  ASSERT_TRUE(opener.openTerminal("/bin/false", {}));
  ASSERT_EQ(fake.spawns.size(), 1u);
  EXPECT_EQ(fake.spawns[0].size(), 2u);  // kitty <script>
  EXPECT_NE(fake.shellStatus, 0);
  EXPECT_NE(access(fake.spawns[0][1].c_str(), F_OK), 0);
}

TEST(TerminalOpener, TerminalThatCannotStartLeavesNoScript) {
  TempDir dir;
  ScriptRunningEnv fake("xterm", dir.path);
  fake.failSpawn = true;
  TerminalOpener opener(fake.env);
  base::Status st = opener.openTerminal("/bin/true", {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no such terminal"), std::string::npos);
  ASSERT_EQ(fake.spawns.size(), 1u);
  EXPECT_NE(access(fake.spawns[0][2].c_str(), F_OK), 0);
}

// mkstemps fails in a missing directory, and openScript returns before any launch.
TEST(TerminalOpener, UnwritableScriptDirFails) {
  ScriptRunningEnv fake("xterm", "/nonexistent-dir-of-tams");
  TerminalOpener opener(fake.env);
  EXPECT_FALSE(opener.openTerminal("/bin/true", {}));
  EXPECT_TRUE(fake.spawns.empty());
}

TEST(TerminalOpener, AlacrittyNewWindowThenFreshInstance) {
  TempDir dir;
  ScriptRunningEnv fake("alacritty", dir.path);
  TerminalOpener opener(fake.env);
  ASSERT_TRUE(opener.openTerminal("/b/tams", {"-m", "dev"}));
  EXPECT_EQ(fake.runs,
            (std::vector<std::vector<std::string>>{
                {"/usr/bin/alacritty", "msg", "create-window", "-e", "/b/tams", "-m", "dev"}}));
  EXPECT_TRUE(fake.spawns.empty());
  // The same opener now gets a failing request and falls back to spawn. The fake takes the last
  // word, dev, for a script there; what comes of it lands in fields this test does not read.
  fake.runStatus = 1;  // no instance answers
  ASSERT_TRUE(opener.openTerminal("/b/tams", {"-m", "dev"}));
  EXPECT_EQ(fake.spawns, (std::vector<std::vector<std::string>>{
                             {"/usr/bin/alacritty", "-e", "/b/tams", "-m", "dev"}}));
}

TEST(TerminalOpener, ChoiceIsMadeOnce) {
  TempDir dir;
  ScriptRunningEnv fake("xterm", dir.path);
  int calls = 0;
  // Replaced before the opener is built, since the opener works on its own copy of the Env.
  fake.env.processes = [&calls] {
    ++calls;
    return std::vector<RunningProcess>{{"xterm", 1, 1}};
  };
  TerminalOpener opener(fake.env);
  ASSERT_TRUE(opener.openTerminal("/bin/true", {}));
  ASSERT_TRUE(opener.openTerminal("/bin/true", {}));
  EXPECT_EQ(calls, 1);
}

// The fake still reports a running xterm, but without a path for it there is nothing to start.
TEST(TerminalOpener, NoTerminalAtAll) {
  TempDir dir;
  ScriptRunningEnv fake("xterm", dir.path);
  fake.env.findProgram = [](const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  TerminalOpener opener(fake.env);
  EXPECT_FALSE(opener.openTerminal("/bin/true", {}));
}

// The real system pieces: this user's processes and a detached start.
TEST(SystemEnv, SpawnsDetachedAndFindsProcesses) {
  TempDir dir;
  Env env = SystemEnv();
  const std::string mark = dir.path + "/started";
  ASSERT_TRUE(env.spawn({"/bin/sh", "-c", "echo $$ > '" + mark + "'"}));
  bool seen = false;
  // Waits up to 200 times 20 ms, about 4 seconds. The content is checked because the redirection
  // creates the file empty before echo writes to it.
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = !ReadFile(mark).empty();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen);
  base::Status st = env.spawn({dir.path + "/no-such-program"});
  ASSERT_FALSE(st);
  // A program that cannot be executed is reported by spawn itself, with its errno, although the
  // start is detached.
  EXPECT_EQ(st.error().sys_errno(), ENOENT);
  EXPECT_TRUE(env.findProgram("sh").has_value());
  EXPECT_FALSE(env.findProgram("no-such-program-of-tams").has_value());
  base::Result<int> r = env.run({"/bin/sh", "-c", "exit 3"});
  ASSERT_TRUE(r);
  // A nonzero exit is a successful run whose value is the status.
  EXPECT_EQ(*r, 3);
}

// A running program named like a known terminal is found in /proc, with its start time; a
// later one has a later time.
TEST(SystemEnv, FindsRunningTerminalsByExecutableName) {
  TempDir dir;
  const std::string fake = dir.path + "/kitty";
  // A real copy, not a symbolic link: the name comes from /proc/PID/exe, which would resolve a
  // link to the target's own name.
  ASSERT_EQ(std::system(("cp /bin/sleep '" + fake + "'").c_str()), 0);
  Env env = SystemEnv();
  ASSERT_TRUE(env.spawn({fake, "30"}));
  std::optional<RunningProcess> found;
  for (int i = 0; i < 200 && !found; ++i) {
    for (const RunningProcess& p : env.processes()) {
      if (p.name == "kitty") found = p;
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_GT(found->startTicks, 0u);
  kill(static_cast<pid_t>(found->pid), SIGTERM);
}

}  // namespace
}  // namespace app::shell::terminal
