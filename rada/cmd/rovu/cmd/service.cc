// The commands about the service as a whole: status, config, reset, ssh, docker, update,
// version and the hidden package-manager hooks.
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rada/cmd/rovu/cmd/cli.h"
#include "vodu/appver/appver.h"
#include "vodu/conf/conf.h"
#include "vodu/syssetup/syssetup.h"
#include "vodu/vmclient/vmclient.h"

// Builds the command tree and gives its leaf commands a body that runs when the user picks them.
// The bodies turn answers from the control client, the machine client and the configuration
// library into text and an exit status, with failures passing mostly through CheckCLI or ExitWith
// on the way out. Bodies that open a client call one of the Ensure helpers first; status, reset
// and the package-manager hooks test IsRunning instead, because a stopped service takes its own
// path there. Flag values reach the bodies through the shared Opts() object.
extern char** environ;

namespace rovu::cmd {
namespace {

namespace vmclient = vodu::vmclient;
using rada::sclient::ContainerRecord;

std::unique_ptr<Command> New(std::string use, std::string short_help) {
  return std::make_unique<Command>(std::move(use), std::move(short_help));
}

// Gives a connection failure to FatalPlain rather than CheckCLI. Callers that use
// TAMS_ASSIGN_OR_RETURN therefore pass the error on as it is, without wrapping this call in
// CheckCLI.
base::Result<std::unique_ptr<vmclient::VmClient>> ControlClient() {
  base::Result<std::unique_ptr<vmclient::VmClient>> c = vmclient::NewClient();
  if (!c) return FatalPlain(c.error()).error();
  return c;
}

// Binary mode keeps the bytes as they are on disk, so ConfigDockerBody can compare two reads
// exactly. An empty file yields an empty string: inserting no characters sets only the failbit of
// ss, which str() ignores.
base::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::FromErrno(errno, "open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Finds the Docker machine by its fixed ID and restarts it. The machine manager must be up
// already, so both callers run EnsureRadaVMWithSpinner first.
base::Status RestartDockerMachine() {
  TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
  TAMS_ASSIGN_OR_RETURN(ContainerRecord d, CheckCLI(client->GetByID(kDockerMachineID)));
  std::unique_ptr<Spinner> sp = Spinner::Start("green", "Restarting Docker");
  // The result is held until the spinner has stopped; returning straight from here would give the
  // error to CheckCLI while the spinner is still on.
  base::Status st = client->ContainerRestart(d);
  sp->Stop();
  return CheckCLI(st);
}

// Asks in two stages, first whether the service runs and then whether the machine manager inside
// it does. Neither Ensure helper is called, so the state is reported as found. Scripts can rely on
// the exit codes, which must stay in step with the help text in AddServiceCommands.
base::Status StatusBody(Command&, const Args&) {
  if (!vmclient::IsRunning()) {
    Out("Stopped\n");
    return ExitWith(1);
  }
  TAMS_ASSIGN_OR_RETURN(bool up, CheckCLI(vmclient::IsRadaRunning()));
  if (!up) {
    Out("Starting\n");
    return ExitWith(2);
  }
  Out("Running\n");
  return base::Ok();
}

// Takes a copy of the file before and after the editor runs and restarts Docker only when the two
// differ. A file that cannot be read ends the command before the editor opens, and a failing
// editor ends it before the restart.
base::Status ConfigDockerBody(Command&, const Args&) {
  TAMS_ASSIGN_OR_RETURN(std::string dir, CheckCLI(vodu::conf::ConfigDir()));
  std::string path = dir + "/docker.json";
  TAMS_ASSIGN_OR_RETURN(std::string before, CheckCLI(ReadWhole(path)));
  const char* env = getenv("EDITOR");
  std::string editor = env != nullptr && *env != '\0' ? env : "nano";
  std::vector<std::string> argv;
  // Splitting at white space lets EDITOR carry options: "vim -n" becomes the arguments "vim", "-n"
  // and the path. Quotes have no special meaning here. A value of blanks alone gives no words,
  // which is why nano is filled in a second time below.
  std::istringstream words(editor);
  for (std::string w; words >> w;) argv.push_back(w);
  if (argv.empty()) argv.push_back("nano");
  argv.push_back(path);
  TAMS_RETURN_IF_ERROR(CheckCLI(RunInheritOut(argv)));
  TAMS_ASSIGN_OR_RETURN(std::string after, CheckCLI(ReadWhole(path)));
  // With the service stopped there is no Docker machine to restart, so the edit simply stays in
  // the file.
  if (after != before && vmclient::IsRunning()) {
    TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
    TAMS_RETURN_IF_ERROR(RestartDockerMachine());
  }
  return base::Ok();
}

// The restart hint is printed on every successful reset, whereas ConfigSetBody prints it only when
// ApplyConfigSet asks for it.
base::Status ConfigResetBody(Command&, const Args&) {
  TAMS_RETURN_IF_ERROR(EnsureVMWithSpinner());
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<vmclient::VmClient> vm, ControlClient());
  TAMS_RETURN_IF_ERROR(CheckCLI(vm->ResetConfig()));
  Err("Restart Tamsider with \"tams stop\" to apply all changes.\n");
  return base::Ok();
}

// Reads the whole configuration, changes one option in that copy and sends the whole copy back, so
// options not named keep the values just read. ExactArgs(2) on the command is what makes args[0]
// and args[1] valid.
base::Status ConfigSetBody(Command&, const Args& args) {
  TAMS_RETURN_IF_ERROR(EnsureVMWithSpinner());
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<vmclient::VmClient> vm, ControlClient());
  TAMS_ASSIGN_OR_RETURN(nlohmann::json cfg, CheckCLI(vm->GetConfig()));
  // Must be read before ApplyConfigSet changes cfg, since the old value is compared with the new
  // one further down. A missing key counts as false.
  bool old_bridge = cfg.value("network_bridge", false);
  bool hint = false;
  base::Status st = ApplyConfigSet(cfg, args[0], args[1], LogicalCpus(), &hint);
  // A kNotFound error is shown as its bare message with exit status 1; other errors go through
  // CheckCLI below.
  if (!st && st.error().Is(base::ErrorKind::kNotFound)) {
    Err(st.error().message() + "\n");
    return ExitWith(1);
  }
  TAMS_RETURN_IF_ERROR(CheckCLI(st));
  TAMS_RETURN_IF_ERROR(CheckCLI(vm->SetConfig(cfg)));
  if (hint) Err("Restart Tamsider with \"tams stop\" to apply changes.\n");
  // Only a real change of the bridge setting matters to Docker. Setting true over false gets past
  // this test, while setting true over true leaves the Docker machine alone. The new configuration
  // has already been stored at this point.
  if (args[0] == "network_bridge" && cfg.value("network_bridge", false) != old_bridge) {
    TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
    TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
    TAMS_ASSIGN_OR_RETURN(ContainerRecord d, CheckCLI(client->GetByID(kDockerMachineID)));
    // A Docker machine in another state is not started just because the setting changed.
    if (d.State == "starting" || d.State == "running") {
      TAMS_RETURN_IF_ERROR(RestartDockerMachine());
    }
  }
  return base::Ok();
}

// Prints one "key: value" line per option, in alphabetical order because a nlohmann::json object
// sorts its keys by default.
base::Status ConfigShowBody(Command&, const Args&) {
  TAMS_RETURN_IF_ERROR(EnsureVMWithSpinner());
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<vmclient::VmClient> vm, ControlClient());
  TAMS_ASSIGN_OR_RETURN(nlohmann::json cfg, CheckCLI(vm->GetConfig()));
  std::string s;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) {
    // An empty data_dir is left out of the listing. The is_string test has to come first, because
    // get<std::string>() throws on a value of another type.
    if (it.key() == "data_dir" && it.value().is_string() && it.value().get<std::string>().empty()) {
      continue;
    }
    s += it.key() + ": " + ConfigValueText(it.value()) + "\n";
  }
  Out(s);
  return base::Ok();
}

// The files the service keeps in its data directory; `reset` with the service stopped removes
// these and nothing else, since a configured data directory may be any folder of the user's.
bool IsServiceDataFile(const std::string& name) {
  return name == "data.img" || name == "swap.img" || name == "README.txt";
}

// Looks only at the direct entries of dir, leaves the folder itself in place and stops at the
// first file that cannot be removed. Files removed before that stay removed.
base::Status RemoveServiceData(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!IsServiceDataFile(name)) continue;
    // remove() also returns false when the file is already gone; only a set ec marks a real
    // failure.
    if (!std::filesystem::remove(e.path(), ec) && ec) {
      return base::Error::FromErrno(ec.value(), "remove " + e.path().string());
    }
  }
  // If the directory could not be opened, the loop ran zero times and ec still holds the reason. A
  // missing directory counts as success, as there is nothing to delete.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Error::FromErrno(ec.value(), "read " + dir);
  }
  return base::Ok();
}

// Deletes the data by one of two routes: a running service is asked to do it itself, and with a
// stopped service the known files are removed from the data directory. The outcome is collected in
// st so that all routes stop the spinner before the error is handled.
base::Status ResetBody(Command&, const Args&) {
  if (!Opts().yes) {
    Err(Paint("31", "WARNING: This will PERMANENTLY DELETE ALL DOCKER AND LINUX DATA!") + "\n" +
        Paint("31", "This cannot be undone.") + "\n\nAre you sure you want to continue [y/N]? ");
    TAMS_ASSIGN_OR_RETURN(std::string answer, CheckCLI(ReadWord()));
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII input. After this, "Y" and "YES" match too, and any
    // other word aborts with exit status 1.
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (answer != "y" && answer != "yes") {
      Err("Aborted\n");
      return ExitWith(1);
    }
  }
  std::unique_ptr<Spinner> sp = Spinner::Start("red", "Resetting data");
  base::Status st;
  if (vmclient::IsRunning()) {
    base::Result<std::unique_ptr<vmclient::VmClient>> vm = ControlClient();
    st = vm ? (*vm)->ResetData() : base::Status(vm.error());
  } else if (base::Result<std::string> dir = vodu::conf::DataDir(); dir) {
    st = RemoveServiceData(*dir);
  } else {
    st = dir.error();
  }
  sp->Stop();
  return CheckCLI(st);
}

base::Status SshBody(Command&, const Args&) {
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  std::string key = "~/.tamsider/ssh/id_ed25519";
  Out("SSH command:\n"
      "    ssh tams\n\n"
      "For more advanced usage:\n"
      "    Connect to a specific machine: ssh MACHINE@tams\n"
      "    Log in as a specific user: ssh USER@MACHINE@tams\n\n"
      "Most editors with remote SSH support work with these commands: look for the host\n"
      "\"tams\" in their remote explorer.\n\n"
      "For apps that don't use OpenSSH:\n"
      "    Host: localhost\n"
      "    Port: 32222\n"
      "    User: default\n"
      "    Private key: " +
      key +
      "\n\n"
      "For example:\n"
      "    ssh -p 32222 -i " +
      key + " default@localhost\n");
  // When the tool cannot edit the SSH config, "ssh tams" depends on the user adding the Include
  // line, so it is printed with the path to copy.
  if (!vodu::syssetup::IsSshConfigWritable()) {
    TAMS_ASSIGN_OR_RETURN(std::string extra_ssh, CheckCLI(vodu::conf::ExtraSshDir()));
    Out("\n" +
        Paint("33", "Warning: SSH config is not writable. Add the following to your SSH config:") +
        "\n    Include " + vodu::syssetup::MakeHomeRelative(extra_ssh + "/config") + "\n");
  }
  return base::Ok();
}

base::Status DockerBody(Command&, const Args&) {
  TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  Out("\"tams\" and \"tamsctl\" manage Tamsider and its machines.\n\n"
      "Build, run, and manage Docker containers with the \"docker\" command, straight from your\n"
      "own shell. Machines are not needed for Docker.\n\n"
      "For example, start an example container:\n"
      "    docker run -it -p 80:80 docker/getting-started\n"
      "and open http://localhost in your browser.\n\n"
      "\"docker compose\" and \"docker buildx\" are included.\n\n"
      "To migrate containers, volumes, and images from Docker Desktop, use \"tams migrate "
      "docker\".\n");
  return base::Ok();
}

// Starts the opener and returns without waiting for it. Success here means that xdg-open was
// launched, not that an update was found or installed.
base::Status UpdateBody(Command&, const Args&) {
  // The bundle path itself is not used; the lookup only ends the command early when no application
  // is found.
  if (base::Result<std::string> bundle = vodu::conf::FindAppBundle(); !bundle) {
    return CheckCLI(bundle.error());
  }
  // The application registered for the URL scheme performs the check and the installation.
  std::vector<std::string> args = {"xdg-open", "tamsider://update"};
  // posix_spawnp takes mutable pointers and a null entry at the end. The pointers refer to the
  // strings in args, so args must not change or go away before the call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The error number comes back as the return value and not in errno, hence FromErrno(rc).
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return CheckCLI(base::Error::FromErrno(rc, "exec: \"xdg-open\""));
  return base::Ok();
}

base::Status VersionBody(Command&, const Args&) {
  TAMS_ASSIGN_OR_RETURN(const vodu::appver::Version v, vodu::appver::Get());
  Out("Version: " + v.Short + " (" + std::to_string(v.Code) + ")\nCommit: " + v.GitCommit + " (" +
      v.GitDescribe + ")\n");
  return base::Ok();
}

// Acts only if the service is running; a stopped one is left stopped.
base::Status BrewPostflightBody(Command&, const Args&) {
  if (vmclient::IsRunning()) {
    TAMS_RETURN_IF_ERROR(EnsureRadaVMWithSpinner());
  }
  return base::Ok();
}

// Cleans up in a fixed order: Docker context, service, privileged helper. Failures of these steps
// are printed and the work goes on, ending in success, but a missing docker binary or a failed
// control connection ends the command early. With the service stopped, none of the steps run.
base::Status BrewUninstallBody(Command&, const Args&) {
  if (!vmclient::IsRunning()) return base::Ok();
  TAMS_ASSIGN_OR_RETURN(std::string docker, vodu::conf::FindXbin("docker"));
  // Points the docker command back at its default context before the service is stopped.
  if (base::Status st = RunInheritOut({docker, "context", "use", "default"}); !st) {
    PrintErrCLI(st.error());
  }
  std::unique_ptr<Spinner> sp = Spinner::Start("red", "Cleaning up");
  base::Result<std::unique_ptr<vmclient::VmClient>> vm = ControlClient();
  if (!vm) {
    sp->Stop();
    return vm.error();  // printed plainly
  }
  base::Status st = (*vm)->Stop();
  sp->Stop();
  if (!st) PrintErrCLI(st.error());
  base::Result<std::string> exe = vmclient::FindVoduExe();
  if (!exe) {
    PrintErrCLI(exe.error());
  } else if (base::Status r = RunInheritOut({*exe, "uninstall-privhelper"}); !r) {
    PrintErrCLI(r.error());
  }
  return base::Ok();
}

}  // namespace

// Each command is filled in completely before it is moved into its parent, because the local
// pointer is null after std::move. Help texts repeat facts from the bodies, such as the exit codes
// of status, and need to change with them.
void AddServiceCommands(Command& root) {
  auto status = New("status", "Check whether Tamsider is running");
  status->long_help =
      "Check whether Tamsider is running.\n\n"
      "Statuses and exit codes:\n"
      "  Running: status 0\n"
      "  Starting: status 2\n"
      "  Stopped: status 1";
  status->example = "  tams status";
  status->args = AnyArgs();
  status->run = StatusBody;
  root.Add(std::move(status));

  // config has no body of its own and only groups its subcommands. They are added to it before it
  // moves into root.
  auto config = New("config", "Configure Tamsider, Docker, and machines");
  config->long_help = "Configure Tamsider, Docker, and machines.";
  auto docker = New("docker", "Edit Docker engine configuration");
  docker->long_help =
      "Edit the Docker engine configuration (~/.tamsider/config/docker.json) in your\n"
      "command-line text editor ($EDITOR). The Docker engine restarts when the file changed.";
  docker->args = NoArgs();
  docker->run = ConfigDockerBody;
  config->Add(std::move(docker));
  auto reset = New("reset", "Reset config to defaults");
  reset->long_help =
      "Reset all configuration options to their defaults.\n"
      "Some options take effect only after the Linux virtual machine restarts.";
  reset->args = NoArgs();
  reset->run = ConfigResetBody;
  config->Add(std::move(reset));
  auto set = New("set KEY VALUE", "Set a config option");
  set->long_help =
      "Set one option of the Linux virtual machine.\n"
      "See \"tams config show\" for the list of options.\n"
      "Some options take effect only after a restart.";
  set->args = ExactArgs(2);
  set->run = ConfigSetBody;
  config->Add(std::move(set));
  auto show = New("show", "Show current configuration");
  show->long_help = "Show the current configuration for the Linux virtual machine.";
  show->args = NoArgs();
  show->run = ConfigShowBody;
  config->Add(std::move(show));
  root.Add(std::move(config));

  auto data_reset = New("reset", "Delete all Linux and Docker data");
  data_reset->long_help =
      "Delete all Linux machines and Docker data for good.\n\n"
      "Tamsider returns to its initial state; the configuration is kept. All machines stop at\n"
      "once.";
  data_reset->example = "  tams reset";
  data_reset->args = NoArgs();
  // The parser writes through this pointer after this function has returned, so it must point into
  // the shared options and not at a local. ResetBody reads the same field to decide whether to
  // ask.
  data_reset->BoolFlag(&Opts().yes, "yes", 'y', false, "Skip confirmation prompt");
  data_reset->run = ResetBody;
  root.Add(std::move(data_reset));

  auto ssh = New("ssh", "Show SSH details");
  ssh->long_help =
      "Show how to connect to Linux over SSH, for remote editing or from another device.";
  ssh->example = "  tams ssh";
  ssh->args = NoArgs();
  ssh->run = SshBody;
  root.Add(std::move(ssh));

  auto dock = New("docker", "Show commands for using Docker");
  dock->long_help = "Show how to build and run Docker containers and use Docker Compose.";
  dock->args = NoArgs();
  dock->run = DockerBody;
  root.Add(std::move(dock));

  auto update = New("update", "Update Tamsider");
  update->long_help =
      "Download and install an available update; nothing happens when there is none.\n"
      "Updates cover the Linux kernel, Docker, the command-line tool, the app, and other\n"
      "components.";
  update->example = "  tams update";
  update->args = NoArgs();
  update->run = UpdateBody;
  root.Add(std::move(update));

  auto version = New("version", "Show Tamsider version");
  version->long_help = "Show Tamsider version information.";
  version->example = "  tams version";
  version->args = AnyArgs();
  version->run = VersionBody;
  root.Add(std::move(version));

  // Neither the group nor its two hooks are listed in the help, so they carry no help text.
  // AnyArgs lets them accept extra arguments, which their bodies ignore.
  auto internal = New("_internal", "");
  internal->hidden = true;
  auto post = New("brew-postflight", "");
  post->hidden = true;
  post->args = AnyArgs();
  post->run = BrewPostflightBody;
  internal->Add(std::move(post));
  auto uninstall = New("brew-uninstall", "");
  uninstall->hidden = true;
  uninstall->args = AnyArgs();
  uninstall->run = BrewUninstallBody;
  internal->Add(std::move(uninstall));
  root.Add(std::move(internal));
}

}  // namespace rovu::cmd
