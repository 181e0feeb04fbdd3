// Helpers shared by the commands: process runners, JSON printing, host queries, the table
// writer, the distribution table and the configuration keys that `config set` accepts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/fd.h"
#include "base/jsonfield/jsonfield.h"
#include "base/log.h"
#include "rada/cmd/rovu/cmd/cli.h"
#include "vodu/conf/conf.h"
#include "vodu/util/run.h"

extern char** environ;

namespace rovu::cmd {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// What a finished command leaves behind. An untouched status means success. The captured output is
// kept on failure too, so RunError can quote it, and it stays empty when nothing was collected.
struct Child {
  std::string output;
  base::Status status;
};

// Turns a wait status into text: exit code 3 gives "exit status 3", death by SIGTERM gives
// "signal: TERM". sigabbrev_np leaves out the "SIG" prefix and returns null for a number it does
// not know.
std::string Cause(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    const char* name = sigabbrev_np(WTERMSIG(wstatus));
    return std::string("signal: ") + (name != nullptr ? name : "unknown");
  }
  return "unknown exit";
}

// Runs `args` in the tool's own session and environment; with `collect`, standard output and
// error go into one pipe that is read to its end.
Child Spawn(const std::vector<std::string>& args, bool collect) {
  Child c;
  // Without this check argv[0] would be the terminating null pointer, and the exec error below
  // would read args[0] of an empty vector.
  if (args.empty()) {
    c.status = base::Error(base::ErrorKind::kInternal, "empty command");
    return c;
  }
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's original descriptors out of the child. It only gets the copies
  // on 1 and 2, because dup2 does not carry the flag over.
  if (collect && pipe2(fds, O_CLOEXEC) != 0) {
    c.status = base::Error::FromErrno(errno, "pipe");
    return c;
  }
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sharing one pipe keeps the two streams in the order they were written. Standard input is
  // inherited in both modes.
  if (collect) {
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  }
  // The pointers borrow from the strings in `args`, which must stay unchanged until the spawn call
  // returns.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A spinner blocks SIGINT, SIGTERM and SIGQUIT in the tool; the child starts with no signal
  // blocked and those three at their default action.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Without these two flags the mask and the default set filled in below would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  // An ignored signal stays ignored across exec, so SIGPIPE is reset too. A child writing to a
  // closed pipe then ends as usual.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) sigaddset(&dfl, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  pid_t pid = 0;
  // posix_spawnp returns the error number rather than setting errno, hence FromErrno(rc) below. A
  // name without a slash is looked up in PATH.
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The tool's own write end has to be closed before reading. While it stays open, read never
  // reports end of file and the loop below would not finish.
  wr = base::UniqueFd();
  if (rc != 0) {
    c.status = base::Error::FromErrno(rc, "exec: \"" + args[0] + "\"");
    return c;
  }
  if (collect) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(rd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file comes once the last holder of the write end is gone, so a background process
      // that inherited it also holds up the loop. A read error ends the loop as well, and the exit
      // status still decides the result.
      if (n <= 0) break;
      // A runaway child cannot grow the tool without bound: keep the last 16 MiB.
      c.output.append(buf, static_cast<size_t>(n));
      if (c.output.size() > (16u << 20)) c.output.erase(0, c.output.size() - (16u << 20));
    }
  }
  int ws = 0;
  // The child is reaped only after the pipe is drained. Waiting first could deadlock with a child
  // blocked on a full pipe. A wait cut short by a signal is repeated, since ws would still be 0
  // and read as exit status 0.
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (!(WIFEXITED(ws) && WEXITSTATUS(ws) == 0)) {
    c.status = base::Error(base::ErrorKind::kUnknown, Cause(ws));
  }
  return c;
}

// Needs a Child whose status holds an error. It keeps that error's kind, so callers can still tell
// a failed exec from a non-zero exit, and wraps the cause between the command line and the
// collected output.
base::Error RunError(const std::vector<std::string>& args, const Child& c) {
  return base::Error(c.status.error().kind(), "run command '" + vodu::util::FormatArgs(args) +
                                                  "': " + c.status.error().message() +
                                                  "; output: " + c.output);
}

// A missing or unreadable file gives the same empty string as an empty first line.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The value of `key` in /etc/os-release, unquoted.
std::string OsRelease(const std::string& key) {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // The "=" is part of the prefix, so looking for VERSION does not stop at VERSION_ID.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    // Strips one matching pair of quotes: "24.04" in double quotes becomes 24.04. The length check
    // keeps a lone quote character from counting as both ends of a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return v;
  }
  // An absent file, an absent key and an empty value all end up as "", which the callers report as
  // not found.
  return "";
}

}  // namespace

// Output is collected but dropped on success. It only surfaces inside the error text.
base::Status Run(const std::vector<std::string>& args) {
  base::LogDebug("run: " + vodu::util::FormatArgs(args));
  Child c = Spawn(args, true);
  if (!c.status) return RunError(args, c);
  return base::Ok();
}

// Returns standard output and error mixed, final newline included, since both share Spawn's pipe.
base::Result<std::string> RunWithOutput(const std::vector<std::string>& args) {
  base::LogDebug("run: " + vodu::util::FormatArgs(args));
  Child c = Spawn(args, true);
  if (!c.status) return RunError(args, c);
  return c.output;
}

// The child writes straight to the tool's own output, so nothing is collected. The error is the
// bare cause, such as "exit status 4", without the command line that RunError would add.
base::Status RunInheritOut(const std::vector<std::string>& args) {
  base::LogDebug("run: " + vodu::util::FormatArgs(args));
  // Text still in the stdio buffers would otherwise appear after the child's output, because the
  // child writes to the descriptors directly.
  std::fflush(stdout);
  std::fflush(stderr);
  Child c = Spawn(args, false);
  return c.status;
}

std::string JSONText(const ordered_json& v) {
  // The replace handler turns invalid UTF-8 into the replacement character, where the default
  // handler would throw. Indentation is two blanks, and non-ASCII text stays as it is.
  std::string s = v.dump(2, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size() + 1);
  // These characters can only stand inside strings in the encoded text.
  for (char c : s) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out + "\n";
}

void PrintJSON(const ordered_json& v) { Out(JSONText(v)); }

base::Result<std::string> OsVersionCode() {
  // BUILD_ID wins when present. The codename is only a fallback.
  std::string id = OsRelease("BUILD_ID");
  if (id.empty()) id = OsRelease("VERSION_CODENAME");
  if (id.empty()) return base::Error(base::ErrorKind::kNotFound, "os-release: no build id");
  return id;
}

base::Result<std::string> OsProductVersion() {
  std::string v = OsRelease("VERSION_ID");
  if (v.empty()) return base::Error(base::ErrorKind::kNotFound, "os-release: no VERSION_ID");
  return v;
}

base::Result<std::string> CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The first match answers for the whole host, so later processors are not looked at.
    if (line.rfind("model name", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) break;
    // Skips the blanks after the colon. A line with nothing behind the colon succeeds with an
    // empty string.
    size_t b = line.find_first_not_of(' ', colon + 1);
    return b == std::string::npos ? std::string() : line.substr(b);
  }
  return base::Error(base::ErrorKind::kNotFound, "cpuinfo: no model name");
}

base::Result<std::string> MachineModel() {
  std::string m = ReadFirstLine("/sys/devices/virtual/dmi/id/product_name");
  if (m.empty()) return base::Error(base::ErrorKind::kNotFound, "dmi: no product name");
  return m;
}

int LogicalCpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, and the result is kept at 1 or more.
  return n > 0 ? static_cast<int>(n) : 1;
}

base::Result<std::string> DiagDir() { return CheckCLI(vodu::conf::DiagDir()); }

ordered_json RecordJSON(const rada::sclient::ContainerRecord& r) {
  return base::jsonfield::EncodeOrdered(r);
}

base::Result<rada::sclient::ContainerRecord> LookupMachine(const std::string& id_or_name) {
  TAMS_ASSIGN_OR_RETURN(rada::sclient::RadaClient * client, Client());
  // The ID is tried first, so it wins over another machine's equal name. Whatever made the ID
  // lookup fail, the name lookup follows, and its error is the one the caller sees.
  base::Result<rada::sclient::ContainerRecord> r = client->GetByID(id_or_name);
  if (r) return r;
  return CheckCLI(client->GetByName(id_or_name));
}

// Works in two passes: measure the columns, then write the rows. Rows may differ in length, and an
// empty row becomes a blank line.
std::string FormatTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    // The last cell of a row is neither measured nor padded, so lines carry no trailing blanks.
    // Writing i + 1 < size also avoids the underflow of size - 1 on an empty row.
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], r[i].size());
    }
  }
  std::string s;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      s += r[i];
      // The subtraction cannot underflow, as the first pass measured this cell under the same
      // condition. In a column whose widest cell is "ubuntu", "a" gets 6 - 1 + 2 = 7 blanks.
      if (i + 1 < r.size()) s += std::string(width[i] - r[i].size() + 2, ' ');
    }
    s += "\n";
  }
  return s;
}

std::string ConfigValueText(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_string()) return v.get<std::string>();
  // Has to come before the integer test, which is also true for unsigned values. Read as int64_t,
  // 18446744073709551615 would print as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_null()) return "<nil>";
  return v.dump();
}

namespace {

// Selects how ApplyConfigSet parses and checks a value. kCpu is an unsigned number with bounds.
enum class KeyKind { kUint, kBool, kText, kCpu };
struct KeyInfo {
  KeyKind kind;
  bool restart_hint;
};

// Built on the first call and shared afterwards. Lookup is case-sensitive, and a dotted name such
// as "k8s.enable" is one flat key, not a path into nested objects.
const std::map<std::string, KeyInfo>& ConfigKeys() {
  static const std::map<std::string, KeyInfo> keys = {
      {"cpu", {KeyKind::kCpu, true}},
      {"rosetta", {KeyKind::kBool, true}},
      {"data_dir", {KeyKind::kText, true}},
      {"k8s.enable", {KeyKind::kBool, true}},
      {"memory_mib", {KeyKind::kUint, true}},
      {"network_proxy", {KeyKind::kText, false}},
      {"network_bridge", {KeyKind::kBool, false}},
      {"setup.use_admin", {KeyKind::kBool, true}},
      {"docker.set_context", {KeyKind::kBool, false}},
      {"k8s.expose_services", {KeyKind::kBool, true}},
  };
  return keys;
}

base::Result<uint64_t> ParseUint(const std::string& s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars takes no sign, blank or prefix for an unsigned type, so "-1" fails here. On
  // overflow it still consumes all the digits: 18446744073709551616 passes this check and is
  // reported as out of range below, while the same digits followed by a letter are a syntax error.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "strconv.ParseUint: parsing " + Quote(s) + ": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "strconv.ParseUint: parsing " + Quote(s) + ": value out of range");
  }
  return v;
}

}  // namespace

// Parses and checks before storing, so on an error both `config` and `*restart_hint` keep their
// old contents.
base::Status ApplyConfigSet(json& config, const std::string& key, const std::string& value,
                            int logical_cpus, bool* restart_hint) {
  auto it = ConfigKeys().find(key);
  if (it == ConfigKeys().end()) {
    return base::Error(base::ErrorKind::kNotFound, "Unknown configuration key: " + key);
  }
  switch (it->second.kind) {
    case KeyKind::kText:
      // Text is stored unchecked, the empty string included.
      config[key] = value;
      break;
    // The braces confine the macro's variables to this case. Without them the later case labels
    // would jump past an initialisation, which does not compile.
    case KeyKind::kBool: {
      TAMS_ASSIGN_OR_RETURN(bool b, ParseBool(value));
      config[key] = b;
      break;
    }
    case KeyKind::kUint: {
      TAMS_ASSIGN_OR_RETURN(uint64_t n, ParseUint(value));
      config[key] = n;
      break;
    }
    case KeyKind::kCpu: {
      TAMS_ASSIGN_OR_RETURN(uint64_t n, ParseUint(value));
      if (n < 1)
        return base::Error(base::ErrorKind::kInvalidArgument, "CPU limit must be at least 1");
      // The limit itself is allowed: with 8 processors, 8 passes and 9 is refused. logical_cpus
      // must not be negative, or the cast would turn it into a huge bound.
      if (n > static_cast<uint64_t>(logical_cpus)) {
        return base::Error(base::ErrorKind::kInvalidArgument,
                           "CPU limit cannot exceed number of cores");
      }
      config[key] = static_cast<int64_t>(n);
      break;
    }
  }
  if (restart_hint != nullptr) *restart_hint = it->second.restart_hint;
  return base::Ok();
}

namespace {

// `typed` is the name given by the user, `image` the image's name and `version` the default
// version. The first two differ in some rows, as in "rocky" and "rockylinux".
struct DistroRow {
  const char* typed;
  const char* image;
  const char* version;
};
constexpr DistroRow kDistros[] = {
    {"alma", "almalinux", "9"},          {"alpine", "alpine", "3.18"},
    {"arch", "archlinux", "current"},    {"centos", "centos", "9-Stream"},
    {"debian", "debian", "trixie"},      {"devuan", "devuan", "daedalus"},
    {"fedora", "fedora", "38"},          {"gentoo", "gentoo", "current"},
    {"kali", "kali", "current"},         {"nixos", "nixos", "23.05"},
    {"openeuler", "openeuler", "23.03"}, {"opensuse", "opensuse", "15.5"},
    {"oracle", "oracle", "9"},           {"rocky", "rockylinux", "9"},
    {"ubuntu", "ubuntu", "lunar"},       {"void", "voidlinux", "current"},
};
// What the guest's build makes machines of (its templates, assets/build-guest.sh).
constexpr const char* kMadeDebian[] = {"bookworm", "trixie"};

}  // namespace

std::optional<std::string> DistroToImage(const std::string& distro) {
  // Matches the typed name exactly, so neither "Ubuntu" nor the image name "rockylinux" is found.
  for (const auto& d : kDistros) {
    if (distro == d.typed) return std::string(d.image);
  }
  return std::nullopt;
}

std::string ImageToLatestVersion(const std::string& image) {
  for (const auto& d : kDistros) {
    if (image == d.image) return d.version;
  }
  // NotMadeReason reads this empty string as "no version given".
  return "";
}

std::vector<std::string> Distros() {
  std::vector<std::string> out;
  for (const auto& d : kDistros) out.emplace_back(d.typed);
  // Keeps the list sorted wherever a new row is put in the table.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> MadeVersions(const std::string& image) {
  if (image != "debian") return {};
  return {std::begin(kMadeDebian), std::end(kMadeDebian)};
}

std::string MadeImagesText() {
  std::string out;
  for (const char* v : kMadeDebian) out += std::string(out.empty() ? "" : ", ") + "debian:" + v;
  return out;
}

// No value means the guest can make the image; otherwise the result is the text to show. For
// "ubuntu" MadeVersions is empty, so neither check below matches, whatever the version.
std::optional<std::string> NotMadeReason(const std::string& image, const std::string& version) {
  const std::vector<std::string> made = MadeVersions(image);
  // An empty version ("debian:") is the guest's choice among those it makes.
  if (!made.empty() && version.empty()) return std::nullopt;
  if (std::find(made.begin(), made.end(), version) != made.end()) return std::nullopt;
  return "not available in this build: " + image + (version.empty() ? "" : ":" + version) +
         " (the guest makes " + MadeImagesText() + ")";
}

}  // namespace rovu::cmd
