// Opens one command in the user's terminal through the terminal opener on the real system, as
// the tray's "Open Terminal" does: for the GUI tests of each terminal and for trying it by hand.
//
//   app_shell_open_terminal COMMAND [ARG...]
//
// Prints "terminal <name> <path>" (or "terminal none"), then exits 0 when the terminal accepted
// the command, 1 with the error on standard error otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/terminal/terminal.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  app::shell::terminal::Env env = app::shell::terminal::SystemEnv();
  env.log = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
  app::shell::terminal::TerminalOpener opener(std::move(env));
  std::optional<app::shell::terminal::Terminal> t = opener.preferredTerminal();
  std::printf("terminal %s\n", t ? (t->name + " " + t->path).c_str() : "none");
  std::fflush(stdout);
  std::vector<std::string> args(argv + 2, argv + argc);
  base::Status st = opener.openTerminal(argv[1], args);
  if (!st) {
    std::fprintf(stderr, "Open terminal failed: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
