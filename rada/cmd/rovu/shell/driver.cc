// A small driver of RunSSH and CopyFiles against a machine SSH server on a unix socket, without
// the service: the session tests run it on pseudo-terminals and pipes of their own.
//
//   rovu_shell_driver --socket PATH [-m MACHINE] [-u USER] [-s] [-p] [--] ARGS...
//   rovu_shell_driver --socket PATH [--dir DIR] [-e NAME=VALUE] ... [--] ARGS...
//   rovu_shell_driver --socket PATH --copy [-m MACHINE] SOURCES... DEST
//
// The first form is the run command's body (RunInMachine); --dir and -e call RunSSH itself
// with a working directory or extra variables. With --copy the arguments are the sources and
// the destination of CopyFiles. With
// --fault-after-ms another thread of the driver executes an illegal instruction N ms after the
// start (a fault the kernel raises for the tool's own code, in the middle of a session). An error is
// printed as the run command prints it (a line break, the error, a line break) with status 1.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rada/cmd/rovu/shell/session.h"

namespace shell = rada::cmd::rovu::shell;

int main(int argc, char** argv) {
  shell::CommandOpts opts;
  shell::SessionDeps deps;  // no service to start: the server is already there
  bool copy = false, use_path = false, direct = false;
  int i = 1;
  auto value = [&](const char* flag) -> std::string {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", flag);
      std::exit(2);
    }
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--socket") {
      deps.SocketPath = value("--socket");
    } else if (a == "-m") {
      opts.ContainerName = value("-m");
    } else if (a == "-u") {
      opts.User = value("-u");
    } else if (a == "-s") {
      opts.UseShell = true;
    } else if (a == "-p") {
      use_path = true;
    } else if (a == "--dir") {
      opts.Dir = value("--dir");
      direct = true;
    } else if (a == "-e") {
      direct = true;
      std::string kv = value("-e");
      size_t eq = kv.find('=');
      if (!opts.ExtraEnv) opts.ExtraEnv.emplace();
      (*opts.ExtraEnv)[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    } else if (a == "--copy") {
      copy = true;
    } else if (a == "--fault-after-ms") {
      int ms = std::stoi(value("--fault-after-ms"));
      std::thread([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        __builtin_trap();
      }).detach();
    } else {
      break;
    }
  }
  for (; i < argc; ++i) opts.CombinedArgs.emplace_back(argv[i]);
  base::Result<int> st = 0;
  if (copy) {
    if (opts.CombinedArgs.size() < 2) {
      std::fprintf(stderr, "--copy needs sources and a destination\n");
      return 2;
    }
    std::vector<std::string> sources(opts.CombinedArgs.begin(), opts.CombinedArgs.end() - 1);
    st = shell::CopyFiles(opts.ContainerName, sources, opts.CombinedArgs.back(), deps);
  } else if (direct) {
    st = shell::RunSSH(opts, deps);
  } else {
    return shell::RunInMachine(
        {opts.CombinedArgs, opts.ContainerName, opts.User, opts.UseShell, use_path}, deps);
  }
  if (!st) {
    std::fprintf(stderr, "\n%s\n", st.error().message().c_str());
    return 1;
  }
  return *st;
}
