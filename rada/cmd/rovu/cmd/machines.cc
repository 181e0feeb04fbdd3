// The machine commands: create, list, info, start, stop, restart, delete, rename, default, logs.
#include <memory>

#include "rada/cmd/rovu/cmd/cli.h"
#include "vodu/vmclient/vmclient.h"

namespace rovu::cmd {
namespace {

namespace vmclient = vodu::vmclient;
using rada::sclient::ContainerRecord;

// For bad arguments. Bodies return it unprinted, and Execute then prints it after "Error: " and
// ends with status 1; errors that went through CheckCLI or FatalPlain are already printed and are
// not repeated.
base::Error Invalid(std::string m) {
  return base::Error(base::ErrorKind::kInvalidArgument, std::move(m));
}

std::unique_ptr<Command> New(std::string use, std::string short_help) {
  return std::make_unique<Command>(std::move(use), std::move(short_help));
}

// Makes the control client. A failure is printed here without colour and comes back as the
// already-printed kind, so callers hand it on and a later CheckCLI leaves it alone.
base::Result<std::unique_ptr<vmclient::VmClient>> ControlClient() {
  base::Result<std::unique_ptr<vmclient::VmClient>> c = vmclient::NewClient();
  if (!c) return FatalPlain(c.error()).error();
  return c;
}

// Runs `fn` under a spinner, stopping the spinner before its error is reported.
base::Status WithSpinner(const std::string& color, const std::string& text,
                         const std::function<base::Status()>& fn) {
  std::unique_ptr<Spinner> sp = Spinner::Start(color, text);
  base::Status st = fn();
  sp->Stop();
  return CheckCLI(st);
}

// No record is filtered out, built-in machines included; DeleteBody passes over those itself, the
// start, stop and restart bodies do not.
base::Result<std::vector<std::string>> AllMachineNames() {
  TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
  TAMS_ASSIGN_OR_RETURN(std::vector<ContainerRecord> all, CheckCLI(client->ListContainers()));
  std::vector<std::string> names;
  for (const ContainerRecord& m : all) names.push_back(m.Name);
  return names;
}

// Fetches the record by its fixed ID. The k8s branches work through it, because k8s is started and
// stopped by way of this machine.
base::Result<ContainerRecord> DockerMachine() {
  TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
  return CheckCLI(client->GetByID(kDockerMachineID));
}

// Turns Kubernetes on or off in the configuration.
base::Status SetK8s(bool enable) {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<vmclient::VmClient> vm, ControlClient());
  // The whole configuration is read, one key is changed and all of it is written back, so the
  // other settings keep the values just read.
  TAMS_ASSIGN_OR_RETURN(nlohmann::json cfg, CheckCLI(vm->GetConfig()));
  // One flat key with a dot in its name, not an `enable` inside a `k8s` object.
  cfg["k8s.enable"] = enable;
  return CheckCLI(vm->SetConfig(cfg));
}

// The confirmation of a destructive action: true when the answer is y or yes.
bool Confirm(const std::string& prompt) {
  Err(prompt);
  base::Result<std::string> w = ReadWord();
  // A blank line, EOF or more than one word counts as no, so only a clear yes goes on.
  if (!w) return false;
  std::string a = *w;
  // tolower is undefined for negative values other than EOF, which a plain char can hold for bytes
  // from 0x80 up; hence the cast.
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == "y" || a == "yes";
}

// Settles the architecture, password, image and version before the VM is started, so a bad
// argument fails early and starts nothing. RangeArgs(1, 2) is what guarantees args[0].
base::Status CreateBody(Command&, const Args& args) {
  Options& o = Opts();
  std::string arch = "amd64";
  if (!o.arch.empty()) {
    if (o.arch != "amd64" && o.arch != "i386") return Invalid("invalid architecture: " + o.arch);
    arch = o.arch;
  }
  // Stays without a value when no password was asked for, which differs from an empty one typed at
  // the prompt.
  std::optional<std::string> password;
  if (o.set_password) {
    Out("Password for Linux user: ");
    base::Result<std::string> p = ReadPassword();
    // With echo off the user's Enter does not show, so the line is ended here, before an error
    // could be printed.
    Out("\n");
    TAMS_ASSIGN_OR_RETURN(password, CheckCLI(std::move(p)));
  }
  std::string spec = args[0];
  size_t colon = spec.find(':');
  // debian:trixie has its colon at 6 and splits into debian and trixie. Without a colon the
  // position is npos, which makes substr take the whole text, and the version comes from
  // ImageToLatestVersion.
  std::string distro = spec.substr(0, colon);
  std::optional<std::string> image = DistroToImage(distro);
  if (!image) return Invalid("invalid distro: " + distro);
  std::string version =
      colon != std::string::npos ? spec.substr(colon + 1) : ImageToLatestVersion(*image);
  // Said before the machine starts: the guest has no template of it.
  if (std::optional<std::string> why = NotMadeReason(*image, version)) {
    Err(*why + "\n");
    return ExitWith(1);
  }
  std::string name = args.size() > 1 ? args[1] : distro;
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
  std::unique_ptr<Spinner> sp = Spinner::Start("blue", "Creating " + name);
  base::Result<ContainerRecord> r =
      client->Create(name, rada::sclient::ImageSpec{*image, version, arch, ""}, password);
  sp->Stop();
  if (!r) {
    Err(r.error().message() + "\n");
    return ExitWith(1);
  }
  return base::Ok();
}

// Fetches all records, filters them into `kept`, then prints in one of three forms: names with
// --quiet, JSON with --format json, else a table. --quiet is tested first and wins over --format;
// a format other than json falls to the table.
base::Status ListBody(Command&, const Args&) {
  Options& o = Opts();
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
  TAMS_ASSIGN_OR_RETURN(std::vector<ContainerRecord> all, CheckCLI(client->ListContainers()));
  std::vector<ContainerRecord> kept;
  for (const ContainerRecord& m : all) {
    if (m.Builtin) continue;
    if (o.running && m.State != "running") continue;
    kept.push_back(m);
  }
  if (o.quiet) {
    for (const ContainerRecord& m : kept) Out(m.Name + "\n");
    return base::Ok();
  }
  if (o.format == "json") {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const ContainerRecord& m : kept) arr.push_back(RecordJSON(m));
    PrintJSON(arr);
    return base::Ok();
  }
  std::vector<std::vector<std::string>> rows;
  // Headings are for people; into a pipe or file go the machine rows alone.
  if (IsTerminal(1)) {
    rows.push_back({"NAME", "STATE", "DISTRO", "VERSION", "ARCH"});
    rows.push_back({"----", "-----", "------", "-------", "----"});
  }
  for (const ContainerRecord& m : kept) {
    rows.push_back({m.Name, m.State, m.Image.Distro, m.Image.Version, m.Image.Arch});
  }
  // Looks at `all`, so no hint appears when records exist but were filtered out. It goes to
  // standard error and so stays out of what a script reads.
  if (all.empty()) Err("\nUse \"tams create\" to create a machine.\n");
  Out(FormatTable(rows));
  return base::Ok();
}

base::Status InfoBody(Command&, const Args& args) {
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  TAMS_ASSIGN_OR_RETURN(ContainerRecord m, LookupMachine(args[0]));
  if (Opts().format == "json") {
    PrintJSON(RecordJSON(m));
    return base::Ok();
  }
  std::string s = "ID: " + m.ID + "\nName: " + m.Name + "\nState: " + m.State +
                  "\n\nDistro: " + m.Image.Distro + "\nVersion: " + m.Image.Version +
                  "\nArchitecture: " + m.Image.Arch + "\n";
  if (m.Builtin) s += "\nMachine is built-in.\n";
  Out(s);
  return base::Ok();
}

// Three ways: --all starts each machine and puts aside names given, names start just those, and
// neither starts the VM itself. Names are handled in order and the first failure ends the loop, so
// machines before it stay started.
base::Status StartBody(Command&, const Args& args) {
  std::vector<std::string> names = args;
  if (Opts().all) {
    TAMS_ASSIGN_OR_RETURN(names, AllMachineNames());
  } else if (names.empty()) {
    if (vmclient::IsRunning()) {
      Err("Tamsider is already running. Docker engine is ready to use.\n"
          "Use --all to start all machines.\n");
      return base::Ok();
    }
    std::unique_ptr<Spinner> sp = Spinner::Start("green", "Starting machines");
    base::Status st = vmclient::EnsureRadaVM();
    sp->Stop();
    return CheckCLI(st);
  }
  for (const std::string& name : names) {
    if (name == "k8s") {
      // The setting is written before the docker machine is started or restarted, so it is in
      // place when that machine comes up.
      TAMS_RETURN_IF_ERROR(SetK8s(true));
      TAMS_ASSIGN_OR_RETURN(ContainerRecord d, DockerMachine());
      TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
      TAMS_RETURN_IF_ERROR(WithSpinner("green", "Starting k8s", [&] {
        return d.State == "running" ? client->ContainerRestart(d) : client->ContainerStart(d);
      }));
      continue;
    }
    // Looked up turn by turn, so a wrong third name shows only after the first two have been
    // started.
    TAMS_ASSIGN_OR_RETURN(ContainerRecord m, LookupMachine(name));
    TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
    TAMS_RETURN_IF_ERROR(
        WithSpinner("green", "Starting " + name, [&] { return client->ContainerStart(m); }));
  }
  return base::Ok();
}

// Does not start the VM just to stop something: when it is not running, that is said and the
// status is 0.
base::Status StopBody(Command&, const Args& args) {
  if (!vmclient::IsRunning()) {
    Err("Tamsider is not running\n");
    return base::Ok();
  }
  std::vector<std::string> names = args;
  if (Opts().all) {
    TAMS_ASSIGN_OR_RETURN(names, AllMachineNames());
  } else if (names.empty()) {
    // --force counts only here, for the stop of everything; with names or --all it has no effect.
    bool force = Opts().force;
    // A control client that cannot be made was printed plainly; the spinner prints nothing
    // more for it.
    return WithSpinner("red", "Stopping Tamsider", [force]() -> base::Status {
      TAMS_ASSIGN_OR_RETURN(std::unique_ptr<vmclient::VmClient> vm, ControlClient());
      return force ? vm->SyntheticForceStopOrKill() : vm->SyntheticStopOrKill();
    });
  }
  for (const std::string& name : names) {
    if (name == "k8s") {
      // Turned off first. A running docker machine is then restarted, not stopped, so switching
      // k8s off does not take Docker down with it; any other state gets a stop.
      TAMS_RETURN_IF_ERROR(SetK8s(false));
      TAMS_ASSIGN_OR_RETURN(ContainerRecord d, DockerMachine());
      TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
      TAMS_RETURN_IF_ERROR(WithSpinner("red", "Stopping k8s", [&] {
        return d.State == "running" ? client->ContainerRestart(d) : client->ContainerStop(d);
      }));
      continue;
    }
    TAMS_ASSIGN_OR_RETURN(ContainerRecord m, LookupMachine(name));
    TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
    TAMS_RETURN_IF_ERROR(
        WithSpinner("red", "Stopping " + name, [&] { return client->ContainerStop(m); }));
  }
  return base::Ok();
}

// Takes names or --all and needs at least one machine: unlike start and stop, a bare restart is an
// error.
base::Status RestartBody(Command&, const Args& args) {
  if (!vmclient::IsRunning()) {
    Err("Tamsider is not running\n");
    return base::Ok();
  }
  std::vector<std::string> names = args;
  if (Opts().all) {
    TAMS_ASSIGN_OR_RETURN(names, AllMachineNames());
  }
  if (names.empty()) return Invalid("no machines specified");
  for (const std::string& name : names) {
    TAMS_ASSIGN_OR_RETURN(ContainerRecord m, LookupMachine(name));
    TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
    TAMS_RETURN_IF_ERROR(
        WithSpinner("green", "Restarting " + name, [&] { return client->ContainerRestart(m); }));
  }
  return base::Ok();
}

// Asks first, then resolves the names, then deletes one by one and ends at the first failure;
// machines deleted before it are gone.
base::Status DeleteBody(Command&, const Args& args) {
  Options& o = Opts();
  // A bare `delete` skips the question and falls to the "no machines specified" error below.
  if (!o.force && (o.all || !args.empty())) {
    std::string warn;
    if (o.all) {
      warn = Paint("31", "WARNING: This will PERMANENTLY DELETE ALL DATA in ALL machines!") + "\n";
    } else {
      warn =
          Paint("31", "WARNING: This will PERMANENTLY DELETE ALL DATA in the following machines:") +
          "\n";
      // The names as typed: they are looked up only after the answer, so an unknown one is listed
      // as well.
      for (const std::string& a : args) warn += "  " + a + "\n";
    }
    warn += Paint("31", "You cannot undo this action.") + "\n\nContinue [y/N]? ";
    if (!Confirm(warn)) {
      Err("Aborted\n");
      return ExitWith(1);
    }
  }
  std::vector<std::string> names = args;
  if (o.all) {
    TAMS_ASSIGN_OR_RETURN(names, AllMachineNames());
  }
  if (names.empty()) return Invalid("no machines specified");
  for (const std::string& name : names) {
    if (name == "k8s") {
      TAMS_ASSIGN_OR_RETURN(ContainerRecord d, DockerMachine());
      if (o.all && d.Builtin) continue;
      TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
      // k8s is switched off in the configuration before it is deleted, so a failure in between
      // does not leave it enabled with its data gone.
      TAMS_RETURN_IF_ERROR(SetK8s(false));
      TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
      TAMS_RETURN_IF_ERROR(
          WithSpinner("red", "Deleting k8s", [client] { return client->InternalDeleteK8s(); }));
      continue;
    }
    TAMS_ASSIGN_OR_RETURN(ContainerRecord m, LookupMachine(name));
    // --all passes over built-in machines here, as in the k8s branch above; one that is named
    // outright goes on to ContainerDelete.
    if (o.all && m.Builtin) continue;
    TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
    TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
    TAMS_RETURN_IF_ERROR(
        WithSpinner("red", "Deleting " + name, [&] { return client->ContainerDelete(m); }));
  }
  return base::Ok();
}

// The first argument is resolved to a record, so an ID works as well as a name.
base::Status RenameBody(Command&, const Args& args) {
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  TAMS_ASSIGN_OR_RETURN(ContainerRecord m, LookupMachine(args[0]));
  TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
  return CheckCLI(client->ContainerRename(m, args[1]));
}

// Without a name it prints the default, with one it sets it, and "none" removes it. The user is
// handled apart, at the end, so `default -u root` prints the current default and then changes the
// user.
base::Status DefaultBody(Command& c, const Args& args) {
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
  if (args.empty()) {
    TAMS_ASSIGN_OR_RETURN(std::string user, CheckCLI(client->GetDefaultUsername()));
    TAMS_ASSIGN_OR_RETURN(ContainerRecord m, CheckCLI(client->GetDefaultContainer()));
    if (m.ID.empty()) {
      Err("No default machine set. (will pick most recently-used machine)\n");
    } else {
      Out((user.empty() ? "" : user + "@") + m.Name + "\n");
    }
  } else if (args[0] == "none") {
    TAMS_RETURN_IF_ERROR(CheckCLI(client->SetDefaultContainer(std::nullopt)));
  } else {
    TAMS_ASSIGN_OR_RETURN(ContainerRecord m, LookupMachine(args[0]));
    TAMS_RETURN_IF_ERROR(CheckCLI(client->SetDefaultContainer(m)));
  }
  // Naming a machine without --user stores an empty user, which is what puts the default user back
  // to the host's name. FlagChanged is asked because an empty value cannot tell an absent flag
  // from `-u ""`.
  if (c.FlagChanged("user") || !args.empty()) {
    TAMS_RETURN_IF_ERROR(CheckCLI(client->SetDefaultUsername(RunFlagVars().user)));
  }
  return base::Ok();
}

// The console log is asked for in each case, the runtime log before it with --all. A log that
// cannot be fetched does not keep the other from being shown.
base::Status LogsBody(Command&, const Args& args) {
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  // k8s stands for the docker machine here, so its logs are the ones shown.
  std::string target = args[0] == "k8s" ? std::string(kDockerMachineID) : args[0];
  TAMS_ASSIGN_OR_RETURN(ContainerRecord m, LookupMachine(target));
  TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
  bool failed = false;
  auto print = [&](const std::string& type) {
    base::Result<std::string> text = client->ContainerGetLogs(m, type);
    if (text) {
      Out(*text + "\n");
    } else {
      failed = true;
      Out(Paint("31", text.error().message()) + "\n");
    }
  };
  if (Opts().all) {
    Out(Paint("1", "Runtime:") + "\n");
    print("runtime");
    Out("\n\n\n" + Paint("1", "Console:") + "\n");
  }
  print("console");
  // The logs are all printed; a fetch that failed still makes the status tell it.
  if (failed) return ExitWith(1);
  return base::Ok();
}

}  // namespace

// Builds each command, binds its flags and moves it into `root`, after which the local pointer is
// empty, so everything is set before Add. Several commands share one field of Opts(), such as
// `all` for start, stop, restart, delete and logs; that works since one command line runs one
// command.
void AddMachineCommands(Command& root) {
  Options& o = Opts();
  std::string distros, others;
  for (const std::string& d : Distros()) {
    // The dereference relies on DistroToImage knowing each name that Distros() returns; a distro
    // added to one must be in the other.
    const std::vector<std::string> made = MadeVersions(*DistroToImage(d));
    if (made.empty()) {
      others += (others.empty() ? "" : "  ") + d;
      continue;
    }
    std::string versions;
    for (const std::string& v : made) versions += (versions.empty() ? "" : ", ") + v;
    distros += (distros.empty() ? "" : "  ") + d + " (" + versions + ")";
  }

  auto create = New("create [flags] DISTRO[:VERSION] [MACHINE_NAME]", "Create a new machine");
  create->aliases = {"add", "new"};
  create->long_help =
      "Create a new Linux machine with the specified distro.\n\n"
      "The version is optional; the latest stable version is used when none is given.\n"
      "Remove a machine with \"tams delete\".\n\n"
      "A Linux user matching your user on the host is created. With --set-password, a password is\n"
      "set for that user and for root.\n\n"
      "Supported distros: " +
      distros + "\nNot available in this build (the guest makes Debian machines only): " + others +
      "\nSupported CPU architectures: amd64  i386";
  create->example = "  tams create debian:trixie t1";
  // The body counts on these limits: CreateBody reads args[0] without a test and takes a second
  // word as the machine name.
  create->args = RangeArgs(1, 2);
  create->BoolFlag(&o.set_password, "set-password", 'p', false,
                   "Set a password for the default user");
  create->StringFlag(&o.arch, "arch", 'a', "", "Override the default architecture");
  create->run = CreateBody;
  root.Add(std::move(create));

  auto list = New("list", "List machines");
  list->long_help = "List machines and their respective status.";
  list->example = "  tams list";
  list->args = NoArgs();
  list->BoolFlag(&o.running, "running", 'r', false, "only show running machines");
  list->BoolFlag(&o.quiet, "quiet", 'q', false, "only show machine names");
  list->StringFlag(&o.format, "format", 'f', "", "output format (json)");
  list->run = ListBody;
  root.Add(std::move(list));

  auto info = New("info [ID/NAME]", "Get info about a machine");
  // An alias takes the word away from the short form: `tams i` is this command, not a Linux
  // program called i.
  info->aliases = {"i"};
  info->long_help = "Get info about the specified machine, by ID or name.";
  info->args = ExactArgs(1);
  info->StringFlag(&o.format, "format", 'f', "", "output format (json)");
  info->run = InfoBody;
  root.Add(std::move(info));

  auto start = New("start [flags] [ID/NAME]...", "Start Tamsider or a machine");
  start->long_help =
      "Start the specified machines, by ID or name.\n\n"
      "Without names, Tamsider itself starts; the machines that were running when it last\n"
      "stopped are then started again.";
  start->example = "  tams start ubuntu";
  start->args = AnyArgs();
  start->BoolFlag(&o.all, "all", 'a', false, "Start all machines");
  start->run = StartBody;
  root.Add(std::move(start));

  auto stop = New("stop [flags] [ID/NAME]..", "Stop Tamsider or a machine");
  stop->aliases = {"shutdown"};
  stop->long_help =
      "Stop the specified machines, by ID or name.\n\n"
      "Without names, all of Tamsider stops, Docker and all machines included.";
  stop->example = "  tams stop ubuntu";
  stop->args = AnyArgs();
  stop->BoolFlag(&o.all, "all", 'a', false, "Stop all machines");
  // The same field as --force of delete, where it means that no question is asked.
  stop->BoolFlag(&o.force, "force", 'f', false,
                 "Force VM to stop immediately (if no arguments). May cause data loss!");
  stop->run = StopBody;
  root.Add(std::move(stop));

  auto restart = New("restart [flags] [ID/NAME]..", "Restart a machine");
  restart->long_help = "Restart the specified machine(s), by ID or name.";
  restart->example = "  tams restart ubuntu";
  restart->args = AnyArgs();
  restart->BoolFlag(&o.all, "all", 'a', false, "Restart all machines");
  restart->run = RestartBody;
  root.Add(std::move(restart));

  auto del = New("delete [flags] [ID/NAME]...", "Delete a machine");
  del->long_help =
      "Delete the specified machines, by ID or name.\n\n"
      "A running machine is stopped first. All files stored in it are lost for good.";
  del->example = "  tams delete ubuntu";
  del->args = AnyArgs();
  del->BoolFlag(&o.all, "all", 'a', false, "Delete all machines");
  del->BoolFlag(&o.force, "force", 'f', false, "Force deletion without confirmation");
  del->run = DeleteBody;
  root.Add(std::move(del));

  auto rename = New("rename [old name/ID] [new name]", "Rename a machine");
  rename->example = "  tams rename ubuntu testubuntu";
  rename->args = ExactArgs(2);
  rename->run = RenameBody;
  root.Add(std::move(rename));

  auto def = New("default [NAME/ID]", "Get or set the default machine");
  def->aliases = {"set-default", "get-default"};
  def->long_help =
      "Get or set the default machine and user, used when a command names no machine.\n\n"
      "The name \"none\" removes the default machine; without a default, the most recently\n"
      "used machine is used. With --user the default user changes; otherwise the default\n"
      "user goes back to your user name on the host.";
  def->example = "  tams set-default -u root ubuntu";
  def->args = MaximumNArgs(1);
  // Bound to the field that the user flag of `run` fills; DefaultBody reads it from there.
  def->StringFlag(&RunFlagVars().user, "user", 'u', "", "Change the default login user");
  def->run = DefaultBody;
  root.Add(std::move(def));

  auto logs = New("logs [ID/NAME]", "Show logs for a machine");
  logs->aliases = {"log", "console"};
  logs->long_help = "Show the unified logs for the specified machine, by ID or name.";
  logs->example = "  tams logs ubuntu";
  logs->args = ExactArgs(1);
  // Adds the runtime log; here `all` says nothing about machines.
  logs->BoolFlag(&o.all, "all", 'a', false, "show all logs (useful for debugging)");
  logs->run = LogsBody;
  root.Add(std::move(logs));
}

}  // namespace rovu::cmd
