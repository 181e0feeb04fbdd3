// File: rada/cmd/rovu/cmd/cli.h
//
// The command-line tool `tamsctl`: its entry and the choice between its three forms by program
// name, the process-wide options, the error helpers every command uses, colours, the start of
// the service and the machine manager on demand, the spinner, and small shared helpers.
//
//   int main(int argc, char** argv) { return rovu::cmd::Main(argc, argv); }
//
// Forms, by the last path element of argv[0]: "tams" the short form (a shell, a Linux command,
// or the command tree when the first word is a subcommand), "tamsctl" and "rovu" the command
// tree, anything else the command stub that runs the Linux program of that name.
//
// Exit statuses: 0 done; 1 an error (printed once, by the command library or by `CheckCLI`);
// the Linux program's status for sessions; 1/2 for `status` (Stopped/Starting); death by the
// signal for SIGINT, SIGTERM or SIGQUIT while a spinner runs.
//
// Ending a command: every step returns; `CheckCLI` and friends print the error and give back
// `ExitWith(1)`, which the command returns up to `Main` through `Command::Execute` (which prints
// nothing more for it), so destructors (terminal modes restored, spinners stopped) run on the way.
//
// Thread safety: one command runs on one thread; the spinner adds its own two tasks.
#ifndef TAMS_RADA_CMD_ROVU_CMD_CLI_H_
#define TAMS_RADA_CMD_ROVU_CMD_CLI_H_

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rada/cmd/rovu/cmd/command.h"
#include "rada/sclient/client.h"

namespace rovu::cmd {

// The error that ends a command with `status` once what it had to say was printed (tagged
// kErrPrinted). `ExitStatusOf` reads the status back: 0 for ok, the status of an `ExitWith`
// error, 1 for any other error.
base::Error ExitWith(int status);
int ExitStatusOf(const base::Status& st);

// ---- Options: one process-wide variable per option (one process runs one command).

struct RunFlags {
  std::string machine;     // -m -machine --machine
  std::string user;        // -u -user --user
  bool use_shell = false;  // -s -shell --shell
  bool use_path = false;   // -p -path --path
  bool want_help = false;  // -h -help --help
};
RunFlags& RunFlagVars();

struct Options {
  bool all = false;
  bool force = false;
  std::string format;
  bool quiet = false;
  bool running = false;
  bool set_password = false;
  std::string arch;
  bool images = true;
  bool containers = true;
  bool volumes = true;
  bool yes = false;
};
Options& Opts();

// Reads the leading options of the `run` form into `flags` and returns the arguments after
// them. "--" ends the options (the arguments after it are the command). Errors: "unknown flag
// X", "missing value for flag X".
base::Result<std::vector<std::string>> ParseRunFlags(const std::vector<std::string>& args,
                                                     RunFlags& flags);

// ---- Entry.

// The last path element of argv[0] as the tool compares it ("/" for only slashes, "." for "").
std::string ProgramName(const std::string& argv0);

// What the short form does with its arguments: true when they are run in Linux. Prints the
// short help and gives ExitWith(0) for -h/--help/help.
base::Result<bool> ShouldCallRunCtl(Command& root, const std::vector<std::string>& args);

// The arguments the command tree executes for `args` (after argv[0]) in the short form or not;
// the error of ShouldCallRunCtl.
base::Result<std::vector<std::string>> RunCtlArgs(Command& root, bool short_form,
                                                  const std::vector<std::string>& args);

// The short help of `tams`, printed on standard output.
std::string ShortHelpText();

// The whole command tree under the root `tams`.
std::unique_ptr<Command> NewRootCommand();

int Main(int argc, char** argv);

// ---- Output, colours and errors.

bool ColorEnabled();
// `text` wrapped in the SGR code (31 red, 32 green, 33 yellow, 35 magenta, 1 bold, 94 bright
// blue, "1;94" bold bright blue), or `text` alone when colour is off.
std::string Paint(const char* sgr, const std::string& text);
void Out(const std::string& s);  // standard output
void Err(const std::string& s);  // standard error (standard output flushed first)

// Prints the error's text in red on standard error and gives ExitWith(1); ok when ok. An error
// that was printed already (ExitWith) passes unchanged.
base::Status CheckCLI(const base::Status& st);
template <class T>
base::Result<T> CheckCLI(base::Result<T> r) {
  if (!r) return CheckCLI(base::Status(r.error())).error();
  return r;
}
// The same print without the error.
void PrintErrCLI(const base::Error& e);
// Start-on-demand failures: the text plain on standard error, then ExitWith(1); ok when ok.
base::Status FatalPlain(const base::Status& st);

// Reads one word up to the line break from standard input: an empty line fails with
// "unexpected newline", two words with "expected newline", the end of input with "EOF".
base::Result<std::string> ReadWord();
// Reads one line from the terminal on standard input without echo.
base::Result<std::string> ReadPassword();

// Whether descriptor `fd` is a terminal.
bool IsTerminal(int fd);

// ---- Start on demand.

// Start the service (and the machine manager) when needed; the failures are printed plainly
// (FatalPlain).
base::Status EnsureVMWithSpinner();
base::Status EnsureRadaVMWithSpinner();
// The machine-manager client, created (after starting what is needed) on first use; a failure
// is printed plainly (FatalPlain), and the next call tries again.
base::Result<rada::sclient::RadaClient*> Client();
// The build id of the installed service executable and whether the running one differs.
struct UpdateCheck {
  std::string build_id;
  bool differs = false;
};
base::Result<UpdateCheck> ShouldUpdateVodu();
// The notice that a newer build is available, as it is drawn (55 columns inside the box).
std::string UpdateBoxText();
void TryPrintUpdateWarning();

// ---- Spinner.

class Spinner {
 public:
  // Starts a spinner in `color` ("green", "blue", "red") with `text` and its signal watch.
  static std::unique_ptr<Spinner> Start(const std::string& color, const std::string& text);
  ~Spinner();
  void Stop();

  struct Impl;

 private:
  explicit Spinner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- Runners and shared helpers.

// Runs `args` with the tool's environment, standard output and error collected together.
// Error: "run command '[args]': <cause>; output: <text>".
base::Status Run(const std::vector<std::string>& args);
base::Result<std::string> RunWithOutput(const std::vector<std::string>& args);
// Runs `args` writing to the tool's own standard output and error; a non-zero exit fails.
base::Status RunInheritOut(const std::vector<std::string>& args);

// `v` as JSON, two-space indentation, "<", ">" and "&" escaped, a line break at the end.
std::string JSONText(const nlohmann::ordered_json& v);
void PrintJSON(const nlohmann::ordered_json& v);

// Host queries standing in for the platform's system-information names.
base::Result<std::string> OsVersionCode();
base::Result<std::string> OsProductVersion();
base::Result<std::string> CpuModel();
base::Result<std::string> MachineModel();
int LogicalCpus();
base::Result<std::string> DiagDir();

// A machine record in its JSON form, keys in the record's order.
nlohmann::ordered_json RecordJSON(const rada::sclient::ContainerRecord& r);

// Finds a machine by id, then by name; the failure goes to CheckCLI.
base::Result<rada::sclient::ContainerRecord> LookupMachine(const std::string& id_or_name);

// Columns padded to the widest cell plus two blanks (the last column unpadded).
std::string FormatTable(const std::vector<std::vector<std::string>>& rows);

// `config show`'s text of one value: booleans true/false, texts as they are, integers in plain
// digits, other numbers in their shortest form.
std::string ConfigValueText(const nlohmann::json& v);

// `config set`'s change of `config` for key and value. Errors carry the user-facing text
// ("Unknown configuration key: x" is kind kNotFound). `restart_hint` tells whether the
// restart hint follows.
base::Status ApplyConfigSet(nlohmann::json& config, const std::string& key,
                            const std::string& value, int logical_cpus, bool* restart_hint);

// The distributions `create` accepts: typed name -> image, and image -> default version.
std::optional<std::string> DistroToImage(const std::string& distro);
std::string ImageToLatestVersion(const std::string& image);
std::vector<std::string> Distros();
// The versions of `image` the guest makes machines of (Debian's bookworm and trixie; none of
// any other distribution), "debian:bookworm, debian:trixie" for messages, and why a machine of
// `image`:`version` cannot be made here (nothing when it can; an empty version of a made
// distribution leaves the release to the guest).
std::vector<std::string> MadeVersions(const std::string& image);
std::string MadeImagesText();
std::optional<std::string> NotMadeReason(const std::string& image, const std::string& version);

// Registration of the command groups.
void AddMachineCommands(Command& root);
void AddServiceCommands(Command& root);
void AddSessionCommands(Command& root);

// ---- Sessions into machines (the SSH side lives with the shell package).

struct SessionRequest {
  std::vector<std::string> args;
  bool use_shell = false;
  std::map<std::string, std::string> extra_env;
  std::string user;
  std::string dir;  // empty: the current directory, translated
  std::string machine;
};
// The exit status of the Linux program, or the session's error.
base::Result<int> RunSession(const SessionRequest& req);
base::Result<int> CopyFilesInMachine(const std::string& machine,
                                     const std::vector<std::string>& sources,
                                     const std::string& dest);
base::Result<std::string> PathToLinux(const std::string& path, const std::string& machine);
base::Result<std::vector<std::string>> TranslateArgsToLinux(const std::vector<std::string>& args,
                                                            const std::string& machine);

inline constexpr const char* kDockerMachineID = "01GQQVF6C60000000000DOCKER";

}  // namespace rovu::cmd

#endif  // TAMS_RADA_CMD_ROVU_CMD_CLI_H_
