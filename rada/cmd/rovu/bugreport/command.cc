/*
 * Gathers facts about the host, prints them, has the report archive built and uploaded, and offers
 * the resulting text to a clipboard program. RunReportCommand drives this: InfoText formats the
 * SystemInfo from the options together with the version, BuildAndUpload puts that text into the
 * archive, and the result lines are appended to it before RunWithInput pipes it to the clipboard
 * command. CollectSystemInfo is a separate step, whose result the caller places in the options
 * beforehand. A text fact that cannot be read does not end the report.
 */
#include "rada/cmd/rovu/bugreport/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/fd.h"
#include "platform/vz/machine.h"
#include "platform/vz/virtiofs.h"
#include "vodu/appver/appver.h"
#include "vodu/mem/mem.h"

extern char** environ;

namespace rada::cmd::rovu::bugreport {
namespace {

std::string Trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  // Past this check a non-blank character exists, so find_last_not_of below cannot return npos.
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// A file that is absent or unreadable gives an empty string, as getline then leaves line empty.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return Trim(line);
}

// A non-empty NO_COLOR wins over everything else; the terminal test is made on the stream written
// to, so output redirected to a file stays plain.
bool UseColour(std::FILE* out) {
  const char* nc = std::getenv("NO_COLOR");
  if (nc != nullptr && *nc != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(fileno(out)) == 1;
}

}  // namespace

SystemInfo CollectSystemInfo() {
  SystemInfo s;
  std::ifstream os("/etc/os-release");
  for (std::string line; std::getline(os, line);) {
    if (line.starts_with("PRETTY_NAME=")) {
      std::string v = line.substr(12);
      // Strips the surrounding quotes: PRETTY_NAME="Debian GNU/Linux 12" gives Debian GNU/Linux
      // 12.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      s.os_product_version = v;
    }
  }
  struct utsname u;
  if (::uname(&u) == 0) s.os_version_code = u.release;
  s.cpus = vodu::mem::LogicalCPUs();
  std::ifstream cpu("/proc/cpuinfo");
  for (std::string line; std::getline(cpu, line);) {
    if (line.starts_with("model name")) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) s.cpu_model = Trim(line.substr(colon + 1));
      // The file repeats this line for each logical processor, so the first one is enough.
      break;
    }
  }
  s.machine_model = FirstLine("/sys/class/dmi/id/product_name");
  s.memory_bytes = vodu::mem::PhysicalMemory();
  // The service's own choice, made from the same facts: the tool runs as the same user.
  const std::string virtiofsd = platform::vz::MachineConfig{}.virtiofsd;
  base::Result<platform::vz::ShareChoice> shares = platform::vz::ChooseShareTransport(
      platform::vz::ShareTransport::kAuto, false, platform::vz::ReadShareHost(virtiofsd));
  // When no transport can be chosen, the reason takes its place in the report.
  s.host_folders = shares ? platform::vz::DescribeShareChoice(*shares) : shares.error().message();
  return s;
}

std::string InfoText(const SystemInfo& sys, const vodu::appver::Version& v) {
  std::string t;
  t += "Tamsider info:\n";
  t += "  Version: " + v.Short + "\n";
  t += "  Commit: " + v.GitCommit + " (" + v.GitDescribe + ")\n";
  t += "\n";
  t += "System info:\n";
  t += "  Linux: " + sys.os_product_version + " (" + sys.os_version_code + ")\n";
  t += "  CPU: amd64, " + std::to_string(sys.cpus) + " cores\n";
  t += "  CPU model: " + sys.cpu_model + "\n";
  t += "  Model: " + sys.machine_model + "\n";
  // The shift divides by 2^30 and rounds down: 17000000000 bytes print as 15 GiB.
  t += "  Memory: " + std::to_string(sys.memory_bytes >> 30) + " GiB\n";
  if (!sys.host_folders.empty()) t += "  Host folders: " + sys.host_folders + "\n";
  t += "\n";
  return t;
}

base::Status RunWithInput(const std::vector<std::string>& args, std::string_view input) {
  if (args.empty()) return base::Error(base::ErrorKind::kInternal, "no command");
  int p[2];
  // Close-on-exec keeps the write end out of the child; a copy held there would stop it from ever
  // seeing the end of its input.
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  base::UniqueFd rd(p[0]), wr(p[1]);
  base::UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devnull.valid()) return base::Error::FromErrno(errno, "open /dev/null");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and 2 survive
  // the exec.
  posix_spawn_file_actions_adddup2(&fa, rd.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, devnull.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, devnull.get(), 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error code instead of setting errno.
  if (rc != 0) return base::Error::FromErrno(rc, std::string("exec: \"") + args[0] + "\"");
  // With our read end closed, a write after the child has gone fails with EPIPE instead of filling
  // a pipe that nobody reads.
  rd.reset();
  // A reader that quits early must not kill us with SIGPIPE.
  struct sigaction ign {
  }, old{};
  // Set after the spawn, since an ignored signal stays ignored across exec and the child would
  // inherit it. The setting is process-wide until the old one is restored below.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  std::string_view rest = input;
  int werr = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(wr.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept for later instead of returned, so that the child is still reaped and its exit status,
      // the better explanation, is reported first.
      werr = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // This is the child's end of input; waiting before it would hang with a program that reads to
  // the end, such as cat.
  wr.reset();
  ::sigaction(SIGPIPE, &old, nullptr);
  int status = 0;
  // Waits for the direct child only, so a program that moves itself to the background does not
  // hold the command up.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::FromErrno(errno, "wait");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::MakeError(base::ErrorKind::kUnknown, "exit status ", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return base::MakeError(base::ErrorKind::kUnknown, "signal: ", strsignal(WTERMSIG(status)));
  }
  if (werr != 0) return base::Error::FromErrno(werr, "write");
  return base::Ok();
}

int RunReportCommand(const ReportCommandOptions& o) {
  const base::Result<vodu::appver::Version>& version = vodu::appver::Get();
  if (!version) {
    std::fprintf(stderr, "%s\n", version.error().message().c_str());
    // The only path that does not return 0: without a version there is no text to report.
    return 1;
  }
  std::string text = InfoText(o.system, *version);
  std::fputs(text.c_str(), o.out);
  // Shows the system text before the slow build and upload begin.
  std::fflush(o.out);

  if (o.spinner_start) o.spinner_start();
  // The lambda catches the early return hidden in TAMS_ASSIGN_OR_RETURN, so spinner_stop runs
  // after a failure too.
  base::Result<std::string> url = [&]() -> base::Result<std::string> {
    if (o.sources) return BuildAndUpload(text, *o.sources);
    TAMS_ASSIGN_OR_RETURN(ReportSources src, ReportSources::Default());
    return BuildAndUpload(text, src);
  }();
  if (o.spinner_stop) o.spinner_stop();

  std::string result = url ? "Full report: " + *url + "\n"
                           : "Diagnostic report failed: " + url.error().message() + "\n";
  result += "<!-- (To review the report, check ~/.tamsider/diag) -->\n";
  // From here text equals what has been printed; the cut-here block below is not added, so the
  // clipboard does not get it.
  text += result;
  std::fputs(result.c_str(), o.out);
  if (o.quiet) {
    std::fflush(o.out);
    return 0;
  }

  std::fputs(
      "\n---------------- [ cut here ] ----------------\n\n"
      "Please copy and paste this into your bug report.\n",
      o.out);
  std::fprintf(o.out, "Open an issue here: %s\n\n", kNewIssueUrl);
  std::fflush(o.out);

  if (auto st = RunWithInput(o.clipboard_command, text); !st) {
    std::fprintf(o.out, "Failed to copy to clipboard: %s\n", st.error().message().c_str());
  } else if (UseColour(o.out)) {
    std::fputs("\x1b[1;32m✅ Copied to clipboard!\x1b[0m\n", o.out);
  } else {
    std::fputs("✅ Copied to clipboard!\n", o.out);
  }
  std::fflush(o.out);
  return 0;
}

}  // namespace rada::cmd::rovu::bugreport
