// The machine commands: create, list, info, start, stop, restart, delete, rename, default, logs.
#include <memory>

#include "rada/cmd/rovu/cmd/cli.h"
#include "vodu/vmclient/vmclient.h"

namespace rovu::cmd {
namespace {

namespace vmclient = vodu::vmclient;
using rada::sclient::ContainerRecord;

base::Error Invalid(std::string m) {
  return base::Error(base::ErrorKind::kInvalidArgument, std::move(m));
}

std::unique_ptr<Command> New(std::string use, std::string short_help) {
  return std::make_unique<Command>(std::move(use), std::move(short_help));
}

std::unique_ptr<vmclient::VmClient> ControlClient() {
  base::Result<std::unique_ptr<vmclient::VmClient>> c = vmclient::NewClient();
  if (!c) FatalPlain(c.error());
  return std::move(*c);
}

// Runs `fn` under a spinner, stopping the spinner before its error is reported.
void WithSpinner(const std::string& color, const std::string& text,
                 const std::function<base::Status()>& fn) {
  std::unique_ptr<Spinner> sp = Spinner::Start(color, text);
  base::Status st = fn();
  sp->Stop();
  CheckCLI(st);
}

std::vector<std::string> AllMachineNames() {
  std::vector<std::string> names;
  for (const ContainerRecord& m : CheckCLI(Client().ListContainers())) names.push_back(m.Name);
  return names;
}

ContainerRecord DockerMachine() { return CheckCLI(Client().GetByID(kDockerMachineID)); }

// Turns Kubernetes on or off in the configuration.
void SetK8s(bool enable) {
  auto vm = ControlClient();
  nlohmann::json cfg = CheckCLI(vm->GetConfig());
  cfg["k8s.enable"] = enable;
  CheckCLI(vm->SetConfig(cfg));
}

// The confirmation of a destructive action: true when the answer is y or yes.
bool Confirm(const std::string& prompt) {
  Err(prompt);
  base::Result<std::string> w = ReadWord();
  if (!w) return false;
  std::string a = *w;
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == "y" || a == "yes";
}

base::Status CreateBody(Command&, const Args& args) {
  Options& o = Opts();
  std::string arch = "amd64";
  if (!o.arch.empty()) {
    if (o.arch != "amd64" && o.arch != "i386") return Invalid("invalid architecture: " + o.arch);
    arch = o.arch;
  }
  std::optional<std::string> password;
  if (o.set_password) {
    Out("Password for Linux user: ");
    base::Result<std::string> p = ReadPassword();
    Out("\n");
    password = CheckCLI(std::move(p));
  }
  std::string spec = args[0];
  size_t colon = spec.find(':');
  std::string distro = spec.substr(0, colon);
  std::optional<std::string> image = DistroToImage(distro);
  if (!image) return Invalid("invalid distro: " + distro);
  std::string version =
      colon != std::string::npos ? spec.substr(colon + 1) : ImageToLatestVersion(*image);
  std::string name = args.size() > 1 ? args[1] : distro;
  EnsureRadaVMWithSpinner();
  std::unique_ptr<Spinner> sp = Spinner::Start("blue", "Creating " + name);
  base::Result<ContainerRecord> r =
      Client().Create(name, rada::sclient::ImageSpec{*image, version, arch, ""}, password);
  sp->Stop();
  if (!r) {
    Err(r.error().message() + "\n");
    throw CliExit{1};
  }
  return base::Ok();
}

base::Status ListBody(Command&, const Args&) {
  Options& o = Opts();
  EnsureRadaVMWithSpinner();
  std::vector<ContainerRecord> all = CheckCLI(Client().ListContainers());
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
  if (IsTerminal(1)) {
    rows.push_back({"NAME", "STATE", "DISTRO", "VERSION", "ARCH"});
    rows.push_back({"----", "-----", "------", "-------", "----"});
  }
  for (const ContainerRecord& m : kept) {
    rows.push_back({m.Name, m.State, m.Image.Distro, m.Image.Version, m.Image.Arch});
  }
  if (all.empty()) Err("\nUse \"tams create\" to create a machine.\n");
  Out(FormatTable(rows));
  return base::Ok();
}

base::Status InfoBody(Command&, const Args& args) {
  EnsureRadaVMWithSpinner();
  ContainerRecord m = LookupMachine(args[0]);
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

base::Status StartBody(Command&, const Args& args) {
  std::vector<std::string> names = args;
  if (Opts().all) {
    names = AllMachineNames();
  } else if (names.empty()) {
    if (vmclient::IsRunning()) {
      Err("Tamsider is already running. Docker engine is ready to use.\n"
          "Use --all to start all machines.\n");
      return base::Ok();
    }
    std::unique_ptr<Spinner> sp = Spinner::Start("green", "Starting machines");
    base::Status st = vmclient::EnsureRadaVM();
    sp->Stop();
    CheckCLI(st);
    return base::Ok();
  }
  for (const std::string& name : names) {
    if (name == "k8s") {
      SetK8s(true);
      ContainerRecord d = DockerMachine();
      WithSpinner("green", "Starting k8s", [&] {
        return d.State == "running" ? Client().ContainerRestart(d) : Client().ContainerStart(d);
      });
      continue;
    }
    ContainerRecord m = LookupMachine(name);
    WithSpinner("green", "Starting " + name, [&] { return Client().ContainerStart(m); });
  }
  return base::Ok();
}

base::Status StopBody(Command&, const Args& args) {
  if (!vmclient::IsRunning()) {
    Err("Tamsider is not running\n");
    return base::Ok();
  }
  std::vector<std::string> names = args;
  if (Opts().all) {
    names = AllMachineNames();
  } else if (names.empty()) {
    bool force = Opts().force;
    WithSpinner("red", "Stopping Tamsider", [force] {
      auto vm = ControlClient();
      return force ? vm->SyntheticForceStopOrKill() : vm->SyntheticStopOrKill();
    });
    return base::Ok();
  }
  for (const std::string& name : names) {
    if (name == "k8s") {
      SetK8s(false);
      ContainerRecord d = DockerMachine();
      WithSpinner("red", "Stopping k8s", [&] {
        return d.State == "running" ? Client().ContainerRestart(d) : Client().ContainerStop(d);
      });
      continue;
    }
    ContainerRecord m = LookupMachine(name);
    WithSpinner("red", "Stopping " + name, [&] { return Client().ContainerStop(m); });
  }
  return base::Ok();
}

base::Status RestartBody(Command&, const Args& args) {
  if (!vmclient::IsRunning()) {
    Err("Tamsider is not running\n");
    return base::Ok();
  }
  std::vector<std::string> names = Opts().all ? AllMachineNames() : args;
  if (names.empty()) return Invalid("no machines specified");
  for (const std::string& name : names) {
    ContainerRecord m = LookupMachine(name);
    WithSpinner("green", "Restarting " + name, [&] { return Client().ContainerRestart(m); });
  }
  return base::Ok();
}

base::Status DeleteBody(Command&, const Args& args) {
  Options& o = Opts();
  if (!o.force && (o.all || !args.empty())) {
    std::string warn;
    if (o.all) {
      warn = Paint("31", "WARNING: This will PERMANENTLY DELETE ALL DATA in ALL machines!") + "\n";
    } else {
      warn =
          Paint("31", "WARNING: This will PERMANENTLY DELETE ALL DATA in the following machines:") +
          "\n";
      for (const std::string& a : args) warn += "  " + a + "\n";
    }
    warn += Paint("31", "You cannot undo this action.") + "\n\nContinue [y/N]? ";
    if (!Confirm(warn)) {
      Err("Aborted\n");
      throw CliExit{1};
    }
  }
  std::vector<std::string> names = o.all ? AllMachineNames() : args;
  if (names.empty()) return Invalid("no machines specified");
  for (const std::string& name : names) {
    if (name == "k8s") {
      ContainerRecord d = DockerMachine();
      if (o.all && d.Builtin) continue;
      EnsureRadaVMWithSpinner();
      SetK8s(false);
      WithSpinner("red", "Deleting k8s", [] { return Client().InternalDeleteK8s(); });
      continue;
    }
    ContainerRecord m = LookupMachine(name);
    if (o.all && m.Builtin) continue;
    EnsureRadaVMWithSpinner();
    WithSpinner("red", "Deleting " + name, [&] { return Client().ContainerDelete(m); });
  }
  return base::Ok();
}

base::Status RenameBody(Command&, const Args& args) {
  EnsureRadaVMWithSpinner();
  ContainerRecord m = LookupMachine(args[0]);
  CheckCLI(Client().ContainerRename(m, args[1]));
  return base::Ok();
}

base::Status DefaultBody(Command& c, const Args& args) {
  EnsureRadaVMWithSpinner();
  if (args.empty()) {
    std::string user = CheckCLI(Client().GetDefaultUsername());
    ContainerRecord m = CheckCLI(Client().GetDefaultContainer());
    if (m.ID.empty()) {
      Err("No default machine set. (will pick most recently-used machine)\n");
    } else {
      Out((user.empty() ? "" : user + "@") + m.Name + "\n");
    }
  } else if (args[0] == "none") {
    CheckCLI(Client().SetDefaultContainer(std::nullopt));
  } else {
    ContainerRecord m = LookupMachine(args[0]);
    CheckCLI(Client().SetDefaultContainer(m));
  }
  if (c.FlagChanged("user") || !args.empty()) {
    CheckCLI(Client().SetDefaultUsername(RunFlagVars().user));
  }
  return base::Ok();
}

base::Status LogsBody(Command&, const Args& args) {
  EnsureRadaVMWithSpinner();
  std::string target = args[0] == "k8s" ? std::string(kDockerMachineID) : args[0];
  ContainerRecord m = LookupMachine(target);
  bool failed = false;
  auto print = [&](const std::string& type) {
    base::Result<std::string> text = Client().ContainerGetLogs(m, type);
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
  if (failed) throw CliExit{1};
  return base::Ok();
}

}  // namespace

void AddMachineCommands(Command& root) {
  Options& o = Opts();
  std::string distros;
  for (const std::string& d : Distros()) distros += (distros.empty() ? "" : "  ") + d;

  auto create = New("create [flags] DISTRO[:VERSION] [MACHINE_NAME]", "Create a new machine");
  create->aliases = {"add", "new"};
  create->long_help =
      "Create a new Linux machine with the specified distro.\n\n"
      "The version is optional; the latest stable version is used when none is given.\n"
      "Remove a machine with \"tams delete\".\n\n"
      "A Linux user matching your user on the host is created. With --set-password, a password is\n"
      "set for that user and for root.\n\n"
      "Supported distros: " +
      distros + "\nSupported CPU architectures: amd64  i386";
  create->example = "  tams create -a amd64 fedora foo";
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
  def->StringFlag(&RunFlagVars().user, "user", 'u', "", "Change the default login user");
  def->run = DefaultBody;
  root.Add(std::move(def));

  auto logs = New("logs [ID/NAME]", "Show logs for a machine");
  logs->aliases = {"log", "console"};
  logs->long_help = "Show the unified logs for the specified machine, by ID or name.";
  logs->example = "  tams logs ubuntu";
  logs->args = ExactArgs(1);
  logs->BoolFlag(&o.all, "all", 'a', false, "show all logs (useful for debugging)");
  logs->run = LogsBody;
  root.Add(std::move(logs));
}

}  // namespace rovu::cmd
