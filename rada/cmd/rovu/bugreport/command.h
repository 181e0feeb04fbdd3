// File: rada/cmd/rovu/bugreport/command.h
//
// The body of the `report` command: the version and system text, the archive and its upload,
// the result lines and, unless quiet, the cut-here block and the copy to the clipboard.
//
//   bugreport::ReportCommandOptions o;
//   o.quiet = flag_quiet;                          // --quiet / -q
//   o.system = bugreport::CollectSystemInfo();     // or the tool's own system queries
//   o.spinner_start = [&] { spinner.Start("Generating diagnostic report..."); };
//   o.spinner_stop = [&] { spinner.Stop(); };
//   return bugreport::RunReportCommand(o);         // exit status (0)
//
// Contract: the command never fails on the upload (the failure is printed as part of the
// report text, which then goes to the clipboard too), so it returns 0; a failing clipboard is
// printed ("Failed to copy to clipboard: ...") and still ends with 0. The clipboard is
// `xclip -selection clipboard` with the report text on its standard input (its own output is
// discarded: xclip stays in the background to serve the selection).
//
// Thread safety: runs on the caller's thread; writes to `out`.
#ifndef TAMS_RADA_CMD_ROVU_BUGREPORT_COMMAND_H_
#define TAMS_RADA_CMD_ROVU_BUGREPORT_COMMAND_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rada/cmd/rovu/bugreport/report.h"
#include "vodu/appver/appver.h"

namespace rada::cmd::rovu::bugreport {

inline constexpr char kNewIssueUrl[] = "https://tamsider.dev/issues/new";

struct SystemInfo {
  std::string os_product_version;  // "Debian GNU/Linux 12 (bookworm)"
  std::string os_version_code;     // the kernel release
  int cpus = 0;                    // logical processors
  std::string cpu_model;
  std::string machine_model;
  uint64_t memory_bytes = 0;
  // How the host's folders reach the guest for a service of this user on this host, and why
  // ("virtiofs (virtiofsd in a user namespace of its own, ...)", "9p (user namespaces are
  // refused: ...)"); empty: not told.
  std::string host_folders;
};

// The system facts read from /etc/os-release, uname, /proc/cpuinfo and the DMI product name, and
// the transport of the host's folders as the service would choose it (platform/vz/virtiofs.h).
SystemInfo CollectSystemInfo();

struct ReportCommandOptions {
  bool quiet = false;
  SystemInfo system;
  // Empty: ReportSources::Default(), read when the command runs.
  std::optional<ReportSources> sources;
  std::function<void()> spinner_start;
  std::function<void()> spinner_stop;
  std::FILE* out = stdout;
  std::vector<std::string> clipboard_command = {"xclip", "-selection", "clipboard"};
};

// The lines "Tamsider info:" to the blank line after "Memory" (and "Host folders" when told),
// for the version `v`.
std::string InfoText(const SystemInfo& sys, const vodu::appver::Version& v);

// Runs `args` with `input` on its standard input, output discarded; "exit status N" etc.
base::Status RunWithInput(const std::vector<std::string>& args, std::string_view input);

int RunReportCommand(const ReportCommandOptions& options);

}  // namespace rada::cmd::rovu::bugreport

#endif  // TAMS_RADA_CMD_ROVU_BUGREPORT_COMMAND_H_
