// The commands that hand their work to sessions inside a machine (run, push, pull) and the
// declarations of report and migrate docker.
#include <memory>

#include "rada/cmd/rovu/bugreport/command.h"
#include "rada/cmd/rovu/cmd/cli.h"
#include "rada/cmd/rovu/dmigrate/entry.h"
#include "vodu/coredir/coredir.h"

namespace rovu::cmd {
namespace {

// Turns command-line arguments into a session or a file copy inside one Linux machine and returns
// the exit status of that work as the tool's own. run, push and pull share one path: bring up the
// machine manager, settle the machine with SessionMachine, translate paths for it, do the work,
// and finish through EndWith. The order matters because the default machine is asked from the
// manager and translation needs the machine's name. The report and migrate docker bodies fill an
// options struct and call their own libraries. Flags arrive through the shared RunFlagVars() and
// Opts().
std::unique_ptr<Command> New(std::string use, std::string short_help) {
  return std::make_unique<Command>(std::move(use), std::move(short_help));
}

const char* const kNoMachinesHint =
    "To use Docker:\n"
    "    docker run ...\n"
    "See \"tams docker\" for more info.\n"
    "\n"
    "To create a Linux machine:\n"
    "    tams create debian\n"
    "See \"tams create --help\" for supported distros and options.\n";

// The machine a session goes to: the named one, else the default machine. With no machine at
// all (or no default the machine manager can name), the hint on how to make one ends the tool.
base::Result<std::string> SessionMachine(const std::string& named) {
  // A name given by the user is returned unchecked and without asking the machine manager, so a
  // wrong name shows up only in a later step.
  if (!named.empty()) return named;
  TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
  base::Result<rada::sclient::ContainerRecord> r = client->GetDefaultContainer();
  // The case is recognised by its exact text, code included. If the machine manager words it
  // differently, the user gets the general error from CheckCLI instead of the hint.
  if (!r && r.error().message() == "[-32098] no machines found") {
    Err(kNoMachinesHint);
    return ExitWith(1);
  }
  TAMS_ASSIGN_OR_RETURN(rada::sclient::ContainerRecord m, CheckCLI(std::move(r)));
  // A successful answer can still carry no name. An empty name must not leave this function, since
  // callers use the result as a real machine.
  if (m.Name.empty()) {
    Err(kNoMachinesHint);
    return ExitWith(1);
  }
  return m.Name;
}

// The end of a command with the exit status of what it ran.
base::Status EndWith(int status) {
  if (status == 0) return base::Ok();
  return ExitWith(status);
}

// A host path under the home directory H as the copy inside the machine sees it, where
// the copy runs in the Linux user's home: H itself is ".", H/rest is "./rest".
base::Result<std::string> HomeRelative(const std::string& path) {
  TAMS_ASSIGN_OR_RETURN(std::string home, CheckCLI(vodu::coredir::HomeDir()));
  if (path == home) return std::string(".");
  // The character after the prefix must be a slash, or a sibling folder would match. With home
  // "/home/u", "/home/u/code" becomes "./code", while "/home/u2/code" fails the test and is
  // returned unchanged, as are relative paths.
  if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
      path[home.size()] == '/') {
    return "." + path.substr(home.size());
  }
  return std::string(path);
}

// Parses its own flags, as flag parsing is turned off for this command in AddSessionCommands. What
// ParseRunFlags leaves over is the command to run.
base::Status RunBody(Command& c, const Args& args) {
  RunFlags& f = RunFlagVars();
  TAMS_ASSIGN_OR_RETURN(std::vector<std::string> rest, ParseRunFlags(args, f));
  // Help has to be handled here too, and before the machine manager is brought up, so that asking
  // for it needs no running service.
  if (f.want_help) {
    Out(c.HelpString());
    return base::Ok();
  }
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  TAMS_ASSIGN_OR_RETURN(std::string machine, SessionMachine(f.machine));
  // Arguments are translated only when the path flag is set, and only after the machine is known,
  // because the translation depends on it.
  if (f.use_path) {
    TAMS_ASSIGN_OR_RETURN(rest, CheckCLI(TranslateArgsToLinux(rest, machine)));
  }
  SessionRequest req;
  req.args = std::move(rest);
  req.use_shell = f.use_shell;
  req.user = f.user;
  req.machine = machine;
  // Two kinds of failure are kept apart: a session that could not run prints its error and exits
  // with 1, while a command that ran and failed passes its own status through EndWith.
  base::Result<int> status = RunSession(req);
  if (!status) {
    Err("\n" + status.error().message() + "\n");
    return ExitWith(1);
  }
  return EndWith(*status);
}

// Splits the copy arguments: one argument is the only source with the destination ".".
void SplitCopyArgs(const Args& args, std::vector<std::string>* sources, std::string* dest) {
  if (args.size() == 1) {
    *sources = args;
    *dest = ".";
    return;
  }
  // With two or more arguments the last is the destination: "a.txt b.txt code/" gives the sources
  // a.txt and b.txt and the destination "code/". The list must not be empty here, which
  // MinimumNArgs(1) on both commands ensures.
  sources->assign(args.begin(), args.end() - 1);
  *dest = args.back();
}

// The sources are host paths and go through PathToLinux; the destination belongs to Linux and goes
// through HomeRelative. PullBody does the reverse, and both then run the same copy inside the
// machine.
base::Status PushBody(Command&, const Args& args) {
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  std::vector<std::string> sources;
  std::string dest;
  SplitCopyArgs(args, &sources, &dest);
  TAMS_ASSIGN_OR_RETURN(std::string machine, SessionMachine(RunFlagVars().machine));
  for (std::string& s : sources) {
    TAMS_ASSIGN_OR_RETURN(s, CheckCLI(PathToLinux(s, machine)));
  }
  // The host shell expands "~/code" to a path under the host's home before the tool sees it. This
  // step turns it into "./code", which is then resolved in the Linux user's home. The default "."
  // passes unchanged and means that home itself.
  TAMS_ASSIGN_OR_RETURN(dest, HomeRelative(dest));
  TAMS_ASSIGN_OR_RETURN(int status, CheckCLI(CopyFilesInMachine(machine, sources, dest)));
  return EndWith(status);
}

// With a single argument the destination is ".", which is translated as a host path and so stands
// for the current host directory.
base::Status PullBody(Command&, const Args& args) {
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  std::vector<std::string> sources;
  std::string dest;
  SplitCopyArgs(args, &sources, &dest);
  TAMS_ASSIGN_OR_RETURN(std::string machine, SessionMachine(RunFlagVars().machine));
  for (std::string& s : sources) {
    // One source that cannot be converted ends the command before anything is copied.
    TAMS_ASSIGN_OR_RETURN(s, HomeRelative(s));
  }
  TAMS_ASSIGN_OR_RETURN(dest, CheckCLI(PathToLinux(dest, machine)));
  TAMS_ASSIGN_OR_RETURN(int status, CheckCLI(CopyFilesInMachine(machine, sources, dest)));
  return EndWith(status);
}

// Works without bringing up the machine manager, so a report can be made even when the service
// does not start.
base::Status ReportBody(Command&, const Args&) {
  namespace br = rada::cmd::rovu::bugreport;
  br::ReportCommandOptions ro;
  ro.quiet = Opts().quiet;
  ro.system = br::CollectSystemInfo();
  // Declared outside the callbacks because both capture it by reference: one creates the spinner
  // and the other stops it. It has to outlive the RunReportCommand call, which uses ro.
  std::unique_ptr<Spinner> spinner;
  ro.spinner_start = [&] { spinner = Spinner::Start("green", "Generating diagnostic report..."); };
  // The null test covers a stop that comes without an earlier start.
  ro.spinner_stop = [&] {
    if (spinner) spinner->Stop();
  };
  return EndWith(br::RunReportCommand(ro));
}

// Copies the filters one by one from the shared options into the library's own flags; a new filter
// needs a line here as well as a flag in AddSessionCommands.
base::Status MigrateDockerBody(Command&, const Args&) {
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  const Options& o = Opts();
  rovu::dmigrate::MigrateDockerFlags f;
  f.images = o.images;
  f.containers = o.containers;
  f.volumes = o.volumes;
  f.all = o.all;
  f.force = o.force;
  // An empty format leaves the default of MigrateDockerFlags in place.
  if (!o.format.empty()) f.format = o.format;
  return EndWith(rovu::dmigrate::RunMigrateDocker(f));
}

}  // namespace

// Binds flags to fields of the shared objects by address. The parser fills those fields later, so
// o and rf must refer to objects that outlive this call.
void AddSessionCommands(Command& root) {
  Options& o = Opts();
  RunFlags& rf = RunFlagVars();

  auto run = New("run [flags] -- [COMMAND] [ARGS]...", "Run command on Linux");
  run->aliases = {"exec", "shell"};
  run->long_help =
      "Run a command on Linux. Without arguments, an interactive shell starts.\n\n"
      "The default machine and user are used unless given with flags.\n"
      "Prefixing a command with \"tams\" does the same: \"tams uname -a\" is the same as\n"
      "\"tamsctl run uname -a\".\n\n"
      "If you prefer SSH, use \"tams ssh\" for details.\n\n"
      "Environment variables cross into Linux when TAMSENV lists them, separated by colons:\n"
      "    TAMSENV=EDITOR:VISUAL tams git commit\n\n"
      "Paths are translated automatically when it is safe. Mark Linux paths with the prefix\n"
      "/mnt/linux and host paths with /mnt/mac.";
  run->example = "  tams run ls";
  run->args = AnyArgs();
  // Keeps options of the Linux command away from the tool's parser: in "tams run ls -a" the -a is
  // meant for ls. The flags declared below are therefore read by ParseRunFlags, and a new one has
  // to be added there too.
  run->disable_flag_parsing = true;
  run->StringFlag(&rf.machine, "machine", 'm', "", "Use a specific machine");
  run->StringFlag(&rf.user, "user", 'u', "", "Run as a specific user");
  run->BoolFlag(&rf.use_shell, "shell", 's', false,
                "Use the login shell instead of running command directly");
  run->BoolFlag(&rf.use_path, "path", 'p', false, "Translate absolute host paths to Linux paths");
  run->run = RunBody;
  root.Add(std::move(run));

  auto push = New("push [flags] host-source... [Linux-dest]", "Copy files to Linux");
  push->long_help =
      "Copy files from the host to Linux.\n\n"
      "The destination is relative to the Linux user's home directory, which is also the\n"
      "destination when none is given.\n\n"
      "The shared folders do the same: \"tams push example.txt code/\" is the same as copying\n"
      "example.txt to the folder code under the user's home in the machine's folder in\n"
      "~/Tamsider.";
  push->example = "  tams push example.txt Desktop/";
  push->args = MinimumNArgs(1);
  // The same variable serves run, push and pull, which works because one invocation runs one of
  // them.
  push->StringFlag(&rf.machine, "machine", 'm', "", "Copy to a specific machine");
  push->run = PushBody;
  root.Add(std::move(push));

  auto pull = New("pull [flags] Linux-source... [host-dest]", "Copy files from Linux");
  pull->long_help =
      "Copy files from Linux to the host.\n\n"
      "Sources are relative to the Linux user's home directory. Without a destination, the\n"
      "current directory is used.\n\n"
      "\"tams pull code/example.txt .\" is the same as copying that file out of the machine's\n"
      "folder in ~/Tamsider.";
  pull->example = "  tams pull code/example.txt .";
  pull->args = MinimumNArgs(1);
  pull->StringFlag(&rf.machine, "machine", 'm', "", "Copy to a specific machine");
  pull->run = PullBody;
  root.Add(std::move(pull));

  auto report = New("report", "Gather info for a bug report");
  report->long_help =
      "Gather Tamsider and system information for reporting bugs.\n\n"
      "Report issues at https://github.com/tamsider/tamsider/issues.\n"
      "Privacy policy: https://tamsider.dev/privacy\n\n"
      "You can review the generated report at ~/.tamsider/diag.";
  report->example = "  tams report";
  report->args = AnyArgs();
  report->BoolFlag(&o.quiet, "quiet", 'q', false, "Quiet mode");
  report->run = ReportBody;
  root.Add(std::move(report));

  auto migrate = New("migrate", "Migrate data from Docker Desktop to Tamsider");
  migrate->long_help = "Migrate data from Docker Desktop to Tamsider.";
  auto docker = New("docker", "Migrate containers, volumes, and images from Docker Desktop");
  docker->long_help =
      "Migrate containers, volumes, images, and other data from Docker Desktop to Tamsider.";
  docker->args = NoArgs();
  // Images, containers and volumes are on by default, so a plain "tams migrate docker" takes all
  // three and the flags serve to switch a kind off.
  docker->BoolFlag(&o.images, "images", 'i', true, "Migrate images");
  docker->BoolFlag(&o.containers, "containers", 'c', true, "Migrate containers");
  docker->BoolFlag(&o.volumes, "volumes", 'v', true, "Migrate volumes");
  docker->BoolFlag(&o.all, "all", 'a', false, "Disable filters and migrate everything");
  docker->BoolFlag(&o.force, "force", 'f', false,
                   "Force migration even if Tamsider already has data");
  // StringFlag returns the flag it created, which lets the option be hidden from the help in the
  // same statement while it still works.
  docker->StringFlag(&o.format, "format", 0, "text", "Output format").hidden = true;
  docker->run = MigrateDockerBody;
  migrate->Add(std::move(docker));
  root.Add(std::move(migrate));
}

}  // namespace rovu::cmd
