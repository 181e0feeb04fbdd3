/*
 * Answers the calls a guest makes to its host: forwards, account and configuration lookups,
 * notifications, file watches and Docker bridges. An accept task hands each admitted connection to
 * Serve, which reads a gob header and argument per request and starts a task for the call;
 * Impl::Call finds the method in the table filled by Register, fits the argument to its declared
 * type and runs it, and Conn::Respond writes the reply. Init has to run before the first call,
 * because it fills unset options and builds the Kubernetes and NFS parts. Shutdown goes in order:
 * listener, connections, bridge clearing task.
 */
#include "vodu/vnet/services/hcontrol/hcontrol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/stack/stack.h"
#include "vodu/conf/conf.h"
#include "vodu/coredir/coredir.h"
#include "vodu/crashreport/crashreport.h"
#include "vodu/fsnotify/fsnotify.h"
#include "vodu/guihelper/guihelper.h"
#include "vodu/ids/ids.h"
#include "vodu/sgtypes/sgtypes.h"
#include "vodu/vnet/services/hcontrol/gob/rpc.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vzf/privhelper.h"
#include "vodu/vzf/security.h"
#include "vodu/vzf/uievent.h"

namespace vodu::vnet::services::hcsrv {

using gob::Field;
using gob::TypeRef;
using gob::Value;

namespace records {
namespace {
TypeRef S() { return gob::StringType(); }
TypeRef I() { return gob::IntType(); }
TypeRef B() { return gob::BoolType(); }
}  // namespace
// Defines a function that returns one record type, built at the first call and kept in a local
// static, so no type depends on the order in which globals are initialised. The initialiser
// arrives as __VA_ARGS__ because the preprocessor splits it at the commas inside its braces.
#define TAMS_HC_RECORD(fn, ...)           \
  TypeRef fn() {                          \
    static const TypeRef t = __VA_ARGS__; \
    return t;                             \
  }
// The order of the fields in these records is binding: Value::Struct is given its values by
// position, as in GetUser, where Uid comes first and SshDir last. A field moved here has to move
// in the matching value list as well.
TAMS_HC_RECORD(None, gob::StructType("None", {}))
TAMS_HC_RECORD(ForwardSpec, gob::StructType("ForwardSpec", {{"Host", S()}, {"Guest", S()}}))
TAMS_HC_RECORD(User, gob::StructType("User", {{"Uid", I()},
                                              {"Gid", I()},
                                              {"Username", S()},
                                              {"Name", S()},
                                              {"HomeDir", S()},
                                              {"SshDir", S()}}))
TAMS_HC_RECORD(SSHAgentSockets,
               gob::StructType("SSHAgentSockets",
                               {{"SshConfig", S()}, {"Env", S()}, {"Preferred", S()}}))
TAMS_HC_RECORD(DockerMachineConfig,
               gob::StructType("DockerMachineConfig", {{"DockerDaemonConfig", S()},
                                                       {"K8sEnable", B()},
                                                       {"K8sExposeServices", B()}}))
TAMS_HC_RECORD(InitConfig, gob::StructType("InitConfig", {}))
TAMS_HC_RECORD(Notification, gob::StructType("Notification", {{"Title", S()},
                                                              {"Message", S()},
                                                              {"Subtitle", S()},
                                                              {"Silent", B()},
                                                              {"URL", S()}}))
TAMS_HC_RECORD(DockerBridgeConfig,
               gob::StructType("DockerBridgeConfig", {{"IP4Subnet", gob::ExternalType("Prefix")},
                                                      {"IP4Gateway", gob::ExternalType("Addr")},
                                                      {"IP6Subnet", gob::ExternalType("Prefix")},
                                                      {"GuestInterfaceName", S()}}))
TAMS_HC_RECORD(DockerExitInfo,
               gob::StructType("DockerExitInfo",
                               {{"Async", B()},
                                {"ExitEvent", gob::StructType("ExitEvent", {{"Status", I()},
                                                                            {"Message", S()}})}}))
#undef TAMS_HC_RECORD
}  // namespace records

namespace {

constexpr const char* kArea = "vodu/vnet/services/hcontrol";
// In bytes: 1 << 20 is 1048576.
constexpr size_t kMaxFileRead = 1 << 20;

base::Error Failed(std::string text) {
  return base::Error(base::ErrorKind::kFailedPrecondition, std::move(text));
}

// The reply of methods that have nothing to return. Respond also sends it as the body that follows
// a header carrying an error, so that a reply is two messages in both cases.
Value NoneValue() { return Value(records::None()); }

// An address as the guest sends it: no bytes for none, 4 or 16 bytes, in network order.
base::Result<std::string> AddrText(const std::string& b, int family, const char* field) {
  // No bytes means that the address is absent, which is a valid answer and not an error; the
  // caller gets an empty string.
  if (b.empty()) return std::string();
  const size_t want = family == AF_INET ? 4 : 16;
  char text[INET6_ADDRSTRLEN];
  // The size is tested first because inet_ntop is not told the length of its input and reads 4 or
  // 16 bytes according to the family.
  if (b.size() != want || inet_ntop(family, b.data(), text, sizeof text) == nullptr) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid ", field, ": ", b.size(),
                           " bytes");
  }
  return std::string(text);
}

// A prefix as the guest sends it: the address's bytes and one byte of length; an invalid
// (zero) prefix is no address and that one byte.
base::Result<std::string> PrefixText(const std::string& b, int family, const char* field) {
  // One byte or less leaves no room for an address, so a zero prefix, which is just its length
  // byte, becomes an empty string, the same as a field that was not sent.
  if (b.size() <= 1) return std::string();
  const int bits = static_cast<uint8_t>(b.back());
  TAMS_ASSIGN_OR_RETURN(std::string addr, AddrText(b.substr(0, b.size() - 1), family, field));
  if (bits > (family == AF_INET ? 32 : 128)) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid ", field, ": length ", bits);
  }
  return addr + "/" + std::to_string(bits);
}

// The record of a Docker network's bridge from its host-control value.
base::Result<sgtypes::DockerBridgeConfig> DecodeBridgeConfig(const Value& v) {
  // A field the record does not have reads as an empty string, which AddrText and PrefixText take
  // as absent, so a network without IPv6 needs no case of its own.
  auto bytes = [&v](const char* name) -> std::string {
    const Value* f = v.Field(name);
    return f ? f->AsString() : std::string();
  };
  sgtypes::DockerBridgeConfig c;
  // The first field that does not decode ends the function with an error naming it, so the callers
  // reach the bridges only with a complete record.
  TAMS_ASSIGN_OR_RETURN(c.IP4Subnet, PrefixText(bytes("IP4Subnet"), AF_INET, "IP4Subnet"));
  TAMS_ASSIGN_OR_RETURN(c.IP4Gateway, AddrText(bytes("IP4Gateway"), AF_INET, "IP4Gateway"));
  TAMS_ASSIGN_OR_RETURN(c.IP6Subnet, PrefixText(bytes("IP6Subnet"), AF_INET6, "IP6Subnet"));
  c.GuestInterfaceName = bytes("GuestInterfaceName");
  return c;
}

// The whole of a small file; kNotFound when missing.
base::Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Error::FromErrno(errno, "open " + path);
  std::string s;
  char buf[8192];
  // The last read of a file usually comes up short, which makes the stream false although bytes
  // have arrived; gcount picks those up. A file of 10000 bytes takes one read of 8192, a failed
  // one that still gives 1808, and a third that gives 0 and ends the loop.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    s.append(buf, static_cast<size_t>(f.gcount()));
    // Tested after each block, so an endless source such as a device is given up soon after the
    // limit. A file of exactly 1048576 bytes still passes; one byte more is refused.
    if (s.size() > kMaxFileRead) {
      return base::Error(base::ErrorKind::kInvalidArgument, path + ": file too large");
    }
  }
  return s;
}

// Creates `path` holding `data` (mode 0644) when nothing is there; false when it existed.
base::Result<bool> CreateIfMissing(const std::string& path, const std::string& data) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears in between
  // is not overwritten. A symbolic link at the path, even a dangling one, counts as existing and
  // gives false. The process's umask can narrow the 0644.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return base::Error::FromErrno(errno, "create " + path);
  }
  base::UniqueFd owned(fd);
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = write(fd, data.data() + at, data.size() - at);
    // A signal that arrives before anything was written is no failure; the same bytes are tried
    // again. Short writes are handled by advancing `at`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error::FromErrno(errno, "write " + path);
    at += static_cast<size_t>(n);
  }
  return true;
}

// Cuts white space from both ends; text that is all white space becomes empty. For "  a b \n" the
// first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters remain: "a b".
std::string Trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Whether the guest may have this host side listened on (see the header).
base::Status CheckGuestHostSide(const std::string& host, const std::string& run_dir) {
  const size_t colon = host.find(':');
  if (colon == std::string::npos) return base::Ok();  // the network's own error follows
  // Split at the first colon, since the rest can hold more of them: "tcp:[::1]:8080" gives "tcp"
  // and "[::1]:8080". A protocol that is neither unix, tcp nor udp passes this check and is left
  // to the forwarding code.
  const std::string proto = host.substr(0, colon), rest = host.substr(colon + 1);
  if (proto == "unix") {
    const std::string clean = conf::CleanPath(rest);
    const std::string dir = conf::CleanPath(run_dir);
    // The socket has to sit directly in the run directory: an absolute path whose cleaned form
    // starts with the directory and a slash and has no slash after that. With /run/x as the
    // directory, /run/x/a.sock passes while /run/x/sub/a.sock and /run/xy/a.sock do not.
    if (rest.empty() || rest[0] != '/' || clean.rfind(dir + "/", 0) != 0 ||
        clean.find('/', dir.size() + 1) != std::string::npos) {
      return base::Error(base::ErrorKind::kPermissionDenied,
                         "unix forward must be in the run directory " + dir + ": " + rest);
    }
    struct stat st;
    // lstat looks at the name itself and not at what a link points to, so a dangling symbolic link
    // also counts as existing. Without this test a guest could name a socket that another part of
    // the service already has in the run directory.
    if (lstat(clean.c_str(), &st) == 0) {
      return base::Error(base::ErrorKind::kPermissionDenied,
                         "unix forward path already exists: " + clean);
    }
    return base::Ok();
  }
  if (proto == "tcp" || proto == "udp") {
    // The last colon separates the port, which keeps IPv6 hosts whole: "[::1]:8080" gives "[::1]".
    // A bare port such as "tcp:8080" has no second colon and is refused, because it names no
    // loopback address.
    const size_t port = rest.rfind(':');
    if (port == std::string::npos || !IsLoopbackHost(rest.substr(0, port))) {
      return base::Error(base::ErrorKind::kPermissionDenied,
                         proto + " forward must listen on loopback: " + rest);
    }
  }
  return base::Ok();
}

// The time zone name from the target of the localtime link.
std::string ZoneFromLink(const std::string& target) {
  for (const char* prefix :
       {"/var/db/timezone/zoneinfo/", "/usr/share/zoneinfo/", "../usr/share/zoneinfo/"}) {
    if (target.rfind(prefix, 0) == 0) return target.substr(strlen(prefix));
  }
  return target;
}

// An empty URL is allowed because a notification need not have one. Text without a colon has no
// scheme and is refused, and so is a scheme outside the list, such as "file". The scheme is
// compared in lower case, so "HTTPS" passes.
bool AllowedUrl(const std::string& url) {
  if (url.empty()) return true;
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  return scheme == "http" || scheme == "https" || scheme == "tamsider";
}

}  // namespace

// Reads the simple lines of a Git configuration into "section.key" entries: "[user]" followed by
// "name = x # note" gives "user.name" = "x". A key seen twice keeps its last value, a key before
// the first section gets an empty section name (".key"), and a line without "=" is skipped.
std::map<std::string, std::string> ParseGitConfig(const std::string& raw) {
  std::string text;
  for (char c : raw) {
    if (c != '\r') text += c;
  }
  std::map<std::string, std::string> out;
  std::string section;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Headers are recognised before the line is trimmed, so the brackets have to be its first and
    // last characters. What lies between them is kept as it stands, quotes included: [remote
    // "origin"] gives the section remote "origin".
    if (!line.empty() && line.front() == '[' && line.back() == ']') {
      size_t b = line.find_first_not_of("[]");
      section = b == std::string::npos ? "" : line.substr(b, line.find_last_not_of("[]") - b + 1);
      continue;
    }
    // Everything from the first '#' on is dropped before the '=' is looked for, so an '=' inside a
    // comment makes no entry.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    line = Trim(line);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[section + "." + Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return out;
}

// The state behind HcontrolServer. It has to be created through make_shared, since AcceptLoop and
// Serve call shared_from_this to keep it alive in the tasks they start. The Network is held by
// reference and has to outlive it.
struct HcontrolServer::Impl : std::enable_shared_from_this<Impl> {
  // One callable method: the gob type its argument is fitted to, and the function that runs with
  // the fitted value.
  struct Method {
    TypeRef arg;
    std::function<base::Result<Value>(const Value&)> run;
  };

  Impl(Network& n, Options opts) : net(n), o(std::move(opts)) {}

  Network& net;
  Options o;
  // Filled by Register before the accept task starts and not changed afterwards, which is why Call
  // reads it without a lock.
  std::map<std::string, Method> methods;
  std::unique_ptr<k8s::K8sState> k8s;
  std::unique_ptr<conf::nfsmnt::NfsMount> nfs;

  // Guards the two replaceable clients and the guest's forwards. Notifier() takes it while
  // fsnotify_mu is held, so code that holds mu must not go on to take fsnotify_mu.
  base::Mutex mu;
  std::shared_ptr<backend::GuestAgentClient> agent TAMS_GUARDED_BY(mu);
  std::shared_ptr<backend::VmNotifier> notifier TAMS_GUARDED_BY(mu);
  // The host sides of the forwards the guest has started and not yet stopped; StopForward refuses
  // anything that is not in here.
  std::set<std::string> guest_forwards TAMS_GUARDED_BY(mu);

  // Guards the watch references; held across the calls into the notifier (its lock comes after
  // this one).
  base::Mutex fsnotify_mu;
  // Path to number of references. The notifier is told when a count goes from 0 to 1 and again
  // when it returns to 0, not at the steps between.
  std::map<std::string, int64_t> fsnotify_refs TAMS_GUARDED_BY(fsnotify_mu);

  // Connections and the accept task.
  std::unique_ptr<stackconn::TCPListener> listener;
  base::Task accepting;
  base::Mutex conn_mu;
  base::CondVar conn_cv;
  std::set<base::http::Stream*> conns TAMS_GUARDED_BY(conn_mu);
  // Connection tasks that have not finished yet. CloseAll waits on conn_cv until this is 0.
  size_t conn_tasks TAMS_GUARDED_BY(conn_mu) = 0;
  bool closed TAMS_GUARDED_BY(conn_mu) = false;

  void Register();
  void Init();
  void AcceptLoop();
  void Serve(std::unique_ptr<base::http::Stream> c);
  base::Result<Value> Call(const std::string& name, const Value& arg);
  void CloseAll();

  // Gives null both when no notifier was set and when the one set is not an fsnotify::VmNotifier;
  // callers treat the two alike. The result is a shared reference, so a later SetVmNotifier does
  // not destroy the object while it is in use.
  std::shared_ptr<fsnotify::VmNotifier> Notifier() {
    base::MutexLock l(&mu);
    return std::dynamic_pointer_cast<fsnotify::VmNotifier>(notifier);
  }

  // ---- the methods ----
  base::Result<Value> StartForward(const Value& a);
  base::Result<Value> StopForward(const Value& a);
  base::Result<Value> GetUser();
  base::Result<Value> GetTimezone();
  base::Result<Value> GetSSHAuthorizedKeys();
  base::Result<Value> GetGitConfig();
  base::Result<Value> GetDockerMachineConfig();
  base::Result<Value> GetExtraCaCertificates();
  base::Result<Value> GetInitConfig();
  base::Result<Value> Notify(const Value& a);
  base::Result<Value> OnUIEvent(const Value& a);
  base::Result<Value> AddFsnotifyRef(const Value& a);
  base::Result<Value> RemoveFsnotifyRef(const Value& a);
  base::Status ClearFsnotifyRefs();
  base::Result<Value> AddDockerBridge(const Value& a);
  base::Result<Value> RemoveDockerBridge(const Value& a);
  base::Result<Value> ClearDockerState(const Value& a);

  // Asynchronous bridge clearing: one task, started at the first request, clears once per token
  // (requests that come while it clears fold into one more pass); Close ends and joins it, so it
  // never outlives the network.
  void ClearBridgesLater();
  base::Mutex clear_mu;
  std::unique_ptr<base::Queue<base::Token>> clear_requests TAMS_GUARDED_BY(clear_mu);
  base::Task clearing TAMS_GUARDED_BY(clear_mu);
  bool clear_closed TAMS_GUARDED_BY(clear_mu) = false;
};

// Puts the real implementation behind each option the caller left empty. The order matters: the
// k8s and NFS options copy o.post_ui_event, o.notify and o.config by value, so those defaults have
// to be in place first, and K8sState and NfsMount are built from their options once these are
// complete.
void HcontrolServer::Impl::Init() {
  if (!o.extra_ca_certs) o.extra_ca_certs = vzf::SwextSecurityGetExtraCaCerts;
  if (!o.notify) {
    o.notify = [](const uitypes::Notification& n) {
      return guihelper::Notify(n.Title, n.Message, n.Subtitle, n.Silent, n.URL);
    };
  }
  if (!o.post_ui_event_raw) o.post_ui_event_raw = vzf::SwextIpcNotifyUIEventRaw;
  if (!o.post_ui_event) o.post_ui_event = vzf::SwextIpcNotifyUIEvent;
  if (!o.agent_sockets) o.agent_sockets = sshagent::GetAgentSockets;
  if (!o.config) o.config = vmconfig::Get;
  if (!o.k8s.dial) {
    Network* n = &net;
    o.k8s.dial = [n](uint16_t port,
                     base::http::Deadline d) -> base::Result<std::unique_ptr<base::http::Stream>> {
      // The dial may take 15 seconds at most, or less when the caller's deadline is nearer: a
      // deadline 4 seconds away gives 4 seconds, one 60 seconds away still gives 15.
      auto left = std::chrono::duration_cast<pkg::tcpip::Duration>(std::chrono::seconds(15));
      if (!d.is_none()) {
        left = std::min(left, std::chrono::duration_cast<pkg::tcpip::Duration>(
                                  d.at() - base::http::Deadline::Clock::now()));
      }
      stackconn::Context ctx(n->Stack()->GetClock(), left);
      TAMS_ASSIGN_OR_RETURN(std::unique_ptr<stackconn::TCPConn> c, n->DialGuestTCP(ctx, port));
      return std::unique_ptr<base::http::Stream>(std::move(c));
    };
  }
  if (!o.k8s.post_ui_event) o.k8s.post_ui_event = o.post_ui_event;
  k8s = std::make_unique<k8s::K8sState>(o.k8s);
  if (!o.nfs.tell_user) {
    // The notice goes out in a task of its own: the guest's call does not wait for it.
    o.nfs.tell_user = [notify = o.notify](const std::string& title, const std::string& text) {
      base::Go("nfs notice", kArea, [notify, title, text] {
        uitypes::Notification n;
        n.Title = title;
        n.Message = text;
        if (base::Status st = notify(n); !st) {
          base::LogWarn("failed to show notification", {{"error", st.error()}});
        }
      });
    };
  }
  // A service without the privilege asks the privileged helper, which mounts only on the
  // account's own folder; without a helper the user hears how to get one.
  if (!o.nfs.helper_mount) {
    o.nfs.helper_mount = [](uint16_t port, const std::string& dir, bool hide) -> base::Status {
      base::Status st = vzf::SwextPrivhelperMountNfs(port, dir, hide);
      // This one failure means that no helper answered, so it is turned into kErrMountUnprivileged
      // with the command that installs one. Other errors of the helper go back unchanged.
      if (!st && st.error().message().starts_with("connectionInvalid")) {
        const std::string helper =
            conf::ExecutableDir().value_or("/opt/tamsider/libexec") + "/" + ids::kPrivHelperLabel;
        return base::Error(conf::nfsmnt::kErrMountUnprivileged,
                           "nfs mount is off: no privileged helper is installed and answering; "
                           "install it with: pkexec " +
                               helper + " install");
      }
      return st;
    };
    // Set together with helper_mount: a caller who supplies a mount function of their own keeps
    // whatever unmount function they gave, so the two have to be supplied as a pair.
    o.nfs.helper_unmount = vzf::SwextPrivhelperUnmountNfs;
  }
  if (!o.nfs.helper_folder) {
    o.nfs.helper_folder = []() -> base::Result<std::string> {
      TAMS_ASSIGN_OR_RETURN(std::string home, coredir::PasswdHomeDir());
      return home + "/" + ids::kNfsFolderName;
    };
  }
  if (!o.nfs.hide_shared) {
    // The configuration is asked for at each use and not once here, so a changed setting is seen.
    // When it cannot be read the answer is false.
    o.nfs.hide_shared = [config = o.config] {
      base::Result<std::shared_ptr<const vmconfig::VmConfig>> cfg = config();
      return cfg && (*cfg)->MountHideShared;
    };
  }
  nfs = std::make_unique<conf::nfsmnt::NfsMount>(o.nfs);
  Register();
}

// Fills the method table. The keys are the names the guest calls, without the "hc." in front, and
// each entry states the argument type that Call enforces, so a handler can rely on the shape of
// its value.
void HcontrolServer::Impl::Register() {
  // Adapts a handler without parameters to the table's signature; the argument, already fitted to
  // None, is dropped.
  auto none = [](std::function<base::Result<Value>()> f) {
    return [f = std::move(f)](const Value&) { return f(); };
  };
  // Turns a plain status into a reply: the error itself, or a None value on success.
  auto status = [](base::Status st) -> base::Result<Value> {
    if (!st) return st.error();
    return NoneValue();
  };
  methods["Ping"] = {records::None(), none([] { return base::Result<Value>(NoneValue()); })};
  methods["StartForward"] = {records::ForwardSpec(),
                             [this](const Value& a) { return StartForward(a); }};
  methods["StopForward"] = {records::ForwardSpec(),
                            [this](const Value& a) { return StopForward(a); }};
  methods["GetUser"] = {records::None(), none([this] { return GetUser(); })};
  methods["GetTimezone"] = {records::None(), none([this] { return GetTimezone(); })};
  methods["GetSSHAuthorizedKeys"] = {records::None(),
                                     none([this] { return GetSSHAuthorizedKeys(); })};
  methods["GetSSHAgentSockets"] = {
      records::None(), none([this]() -> base::Result<Value> {
        sshagent::AgentSockets s = o.agent_sockets();
        return Value::Struct(
            records::SSHAgentSockets(),
            {Value::String(s.SshConfig), Value::String(s.Env), Value::String(s.Preferred)});
      })};
  methods["GetGitConfig"] = {records::None(), none([this] { return GetGitConfig(); })};
  methods["GetDockerMachineConfig"] = {records::None(),
                                       none([this] { return GetDockerMachineConfig(); })};
  methods["GetExtraCaCertificates"] = {records::None(),
                                       none([this] { return GetExtraCaCertificates(); })};
  methods["GetInitConfig"] = {records::None(), none([this] { return GetInitConfig(); })};
  methods["Notify"] = {records::Notification(), [this](const Value& a) { return Notify(a); }};
  methods["OnUIEvent"] = {gob::StringType(), [this](const Value& a) { return OnUIEvent(a); }};
  methods["AddFsnotifyRef"] = {gob::StringType(),
                               [this](const Value& a) { return AddFsnotifyRef(a); }};
  methods["RemoveFsnotifyRef"] = {gob::StringType(),
                                  [this](const Value& a) { return RemoveFsnotifyRef(a); }};
  methods["AddDockerBridge"] = {records::DockerBridgeConfig(),
                                [this](const Value& a) { return AddDockerBridge(a); }};
  methods["RemoveDockerBridge"] = {records::DockerBridgeConfig(),
                                   [this](const Value& a) { return RemoveDockerBridge(a); }};
  methods["ClearDockerState"] = {records::DockerExitInfo(),
                                 [this](const Value& a) { return ClearDockerState(a); }};
  methods["OnNfsReady"] = {records::None(),
                           none([this, status] { return status(nfs->OnNfsReady()); })};
  methods["OnK8sConfigReady"] = {gob::StringType(), [this, status](const Value& a) {
                                   return status(k8s->OnK8sConfigReady(a.AsString()));
                                 }};
}

base::Result<Value> HcontrolServer::Impl::Call(const std::string& name, const Value& arg) {
  // Split at the last dot: "hc.Ping" is service "hc" and method "Ping". "Ping" alone is
  // ill-formed, and "a.hc.Ping" asks for the service "a.hc", which does not exist.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "rpc: service/method request ill-formed: " + name);
  }
  if (name.substr(0, dot) != "hc") {
    return base::Error(base::ErrorKind::kNotFound, "rpc: can't find service " + name);
  }
  auto it = methods.find(name.substr(dot + 1));
  if (it == methods.end()) {
    return base::Error(base::ErrorKind::kNotFound, "rpc: can't find method " + name);
  }
  // An argument that does not fit the declared type ends the call here, before the handler has
  // changed anything.
  TAMS_ASSIGN_OR_RETURN(Value a, gob::Conform(arg, it->second.arg));
  return it->second.run(a);
}

base::Result<Value> HcontrolServer::Impl::StartForward(const Value& a) {
  ForwardSpec spec{gob::StringField(a, "Host"), gob::StringField(a, "Guest")};
  // The service's run directory is looked up for a unix forward: one that cannot be had is that
  // request's error.
  std::string run_dir = o.run_dir;
  // Forwards of other kinds do not use the run directory, so they still work when it cannot be
  // determined.
  if (run_dir.empty() && spec.Host.starts_with("unix:")) {
    TAMS_ASSIGN_OR_RETURN(run_dir, conf::RunDir());
  }
  TAMS_RETURN_IF_ERROR(CheckGuestHostSide(spec.Host, run_dir));
  // Held over both the start and the insert, so a StopForward that runs at the same time cannot
  // find the forward running but not yet recorded. A failed start returns before the insert and
  // leaves no record.
  base::MutexLock l(&mu);
  TAMS_ASSIGN_OR_RETURN(HostForward * f, net.Forwards().StartForward(spec));
  (void)f;
  guest_forwards.insert(spec.Host);
  return NoneValue();
}

base::Result<Value> HcontrolServer::Impl::StopForward(const Value& a) {
  ForwardSpec spec{gob::StringField(a, "Host"), gob::StringField(a, "Guest")};
  base::MutexLock l(&mu);
  // The service's own forwards (docker.sock, the NFS port, ...) are not the guest's to stop.
  if (!guest_forwards.count(spec.Host)) {
    return base::Error(base::ErrorKind::kNotFound, "forward not found: " + spec.Host);
  }
  TAMS_RETURN_IF_ERROR(net.Forwards().StopForward(spec));
  // Erased after the stop has succeeded; after a failed stop the entry is still there, and the
  // guest can try again.
  guest_forwards.erase(spec.Host);
  return NoneValue();
}

base::Result<Value> HcontrolServer::Impl::GetUser() {
  // The strings in `pw` point into this buffer, so it has to live until the reply has been built
  // from them.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns 0 with a null result when the user has no entry; that case has no error
  // number of its own and is reported as ENOENT.
  if (rc != 0 || found == nullptr) {
    return base::Error::FromErrno(rc ? rc : ENOENT, "look up user " + std::to_string(getuid()));
  }
  std::string name = pw.pw_gecos ? pw.pw_gecos : "";
  // The GECOS field lists the full name first and further details after commas: "Full Name,Room 1"
  // gives "Full Name". Without a comma, find returns npos and the whole text is kept.
  name = name.substr(0, name.find(','));
  // The service's SSH folder, where the machines' host key is: under the service's own home,
  // which need not be the account's (a second profile, a test, sudo -E).
  std::string ssh_dir;
  // A missing SSH folder does not fail the call: the other account fields are still of use to the
  // guest, which then gets an empty SshDir.
  if (base::Result<std::string> d = conf::ExtraSshDir(); d) {
    ssh_dir = std::move(*d);
  } else {
    base::LogWarn("no SSH folder for the guest", {{"error", d.error().message()}});
  }
  return Value::Struct(records::User(),
                       {Value::Int(pw.pw_uid), Value::Int(pw.pw_gid), Value::String(pw.pw_name),
                        Value::String(name), Value::String(pw.pw_dir), Value::String(ssh_dir)});
}

base::Result<Value> HcontrolServer::Impl::GetTimezone() {
  char buf[4096];
  // readlink adds no terminating zero, so the string below is built from the returned length. When
  // the path is a regular file and not a link, the call fails and the guest gets that error.
  ssize_t n = readlink(o.localtime.c_str(), buf, sizeof buf - 1);
  if (n < 0) return base::Error::FromErrno(errno, "readlink " + o.localtime);
  return Value::String(ZoneFromLink(std::string(buf, static_cast<size_t>(n))));
}

base::Result<Value> HcontrolServer::Impl::GetSSHAuthorizedKeys() {
  // The public keys the guest accepts for logins from this host: the service's client key and
  // the keys listed in authorized_keys. Private keys never travel here.
  TAMS_ASSIGN_OR_RETURN(const std::string dir, conf::ExtraSshDir());
  TAMS_ASSIGN_OR_RETURN(std::string pub, ReadSmallFile(dir + "/id_ed25519.pub"));
  std::string listed;
  const std::string ak = dir + "/authorized_keys";
  // The first call creates authorized_keys with the service's own public key and answers with that
  // key alone. Later calls find the file and append its text, so a key present in both places
  // appears twice in the reply.
  TAMS_ASSIGN_OR_RETURN(bool created, CreateIfMissing(ak, pub));
  if (!created) {
    base::Result<std::string> r = ReadSmallFile(ak);
    if (r) {
      listed = std::move(*r);
    } else {
      // An unreadable list costs only the listed keys; the service's own key is still returned, so
      // its logins go on working.
      base::LogWarn("failed to read authorized_keys", {{"error", r.error().message()}});
    }
  }
  return Value::String(Trim(pub + "\n" + listed));
}

// Sends the entries of the user's .gitconfig as a string map, sorted by key because ParseGitConfig
// returns a std::map. A file that is missing or over the size limit makes the call fail.
base::Result<Value> HcontrolServer::Impl::GetGitConfig() {
  TAMS_ASSIGN_OR_RETURN(std::string home, coredir::HomeDir());
  TAMS_ASSIGN_OR_RETURN(std::string text, ReadSmallFile(home + "/.gitconfig"));
  std::vector<std::pair<Value, Value>> entries;
  for (auto& [k, v] : ParseGitConfig(text)) {
    entries.emplace_back(Value::String(k), Value::String(v));
  }
  return Value::Map(gob::MapOf(gob::StringType(), gob::StringType()), std::move(entries));
}

base::Result<Value> HcontrolServer::Impl::GetDockerMachineConfig() {
  TAMS_ASSIGN_OR_RETURN(std::shared_ptr<const vmconfig::VmConfig> cfg, o.config());
  TAMS_ASSIGN_OR_RETURN(const std::string dir, conf::ConfigDir());
  const std::string path = dir + "/docker.json";
  std::string daemon;
  // The call that creates the file leaves `daemon` empty, so its reply does not carry the "{}"
  // just written; later calls send the file's text. An existing file is never replaced here.
  TAMS_ASSIGN_OR_RETURN(bool created, CreateIfMissing(path, "{}"));
  if (!created) {
    TAMS_ASSIGN_OR_RETURN(daemon, ReadSmallFile(path));
  }
  return Value::Struct(records::DockerMachineConfig(),
                       {Value::String(daemon), Value::Bool(cfg && cfg->K8sEnable),
                        Value::Bool(cfg && cfg->K8sExposeServices)});
}

base::Result<Value> HcontrolServer::Impl::GetExtraCaCertificates() {
  TAMS_ASSIGN_OR_RETURN(std::vector<std::string> pems, o.extra_ca_certs());
  std::vector<Value> list;
  for (std::string& p : pems) list.push_back(Value::String(std::move(p)));
  return Value::Slice(gob::SliceOf(gob::StringType()), std::move(list));
}

// Takes the guest's call as the sign that it is up and checks in with its agent. A failed check-in
// is logged and reported, yet the guest still gets its InitConfig, so it does not see that
// failure.
base::Result<Value> HcontrolServer::Impl::GetInitConfig() {
  std::shared_ptr<backend::GuestAgentClient> a;
  {
    // The client is copied out and the lock released before DoCheckin, so a slow check-in does not
    // hold up SetGuestAgent or the forwards, which use the same mutex.
    base::MutexLock l(&mu);
    a = agent;
  }
  base::Status st =
      a ? a->DoCheckin()
        : base::Status(base::Error(base::ErrorKind::kUnavailable, "guest agent client not set"));
  if (!st) {
    base::LogError("early checkin failed", {{"error", st.error().message()}});
    crashreport::Capture({"error", "vc checkin: " + st.error().message(), "", {}});
  }
  return Value(records::InitConfig());
}

base::Result<Value> HcontrolServer::Impl::Notify(const Value& a) {
  uitypes::Notification n;
  n.Title = gob::StringField(a, "Title");
  n.Message = gob::StringField(a, "Message");
  n.Subtitle = gob::StringField(a, "Subtitle");
  n.Silent = gob::BoolField(a, "Silent");
  n.URL = gob::StringField(a, "URL");
  // The guest chooses the URL, so its scheme is checked before the notification is shown. The
  // error names just the part before the colon.
  if (!AllowedUrl(n.URL)) {
    return base::Error(base::ErrorKind::kPermissionDenied,
                       "notification URL scheme not allowed: " + n.URL.substr(0, n.URL.find(':')));
  }
  TAMS_RETURN_IF_ERROR(o.notify(n));
  return NoneValue();
}

base::Result<Value> HcontrolServer::Impl::OnUIEvent(const Value& a) {
  // Decoded only to reject malformed events; the text that was received is what gets posted, so
  // fields the decoder does not know are not lost on the way.
  if (base::Result<uitypes::UIEvent> ev = uitypes::Decode(a.AsString()); !ev) {
    return ev.error().Wrap("invalid UI event");
  }
  o.post_ui_event_raw(a.AsString());
  return NoneValue();
}

base::Result<Value> HcontrolServer::Impl::AddFsnotifyRef(const Value& a) {
  const std::string& path = a.AsString();
  // Stays held through the notifier's Add, so that a concurrent removal of the same path cannot
  // reach the notifier before the addition does.
  base::MutexLock l(&fsnotify_mu);
  // operator[] creates a missing entry with count 0, so a new path becomes 1 below and is the case
  // that starts the watch.
  int64_t& count = fsnotify_refs[path];
  count++;
  if (count == 1) {
    std::shared_ptr<fsnotify::VmNotifier> n = Notifier();
    if (!n) return Failed("file-change notifier not available");
    TAMS_RETURN_IF_ERROR(n->Add(path));
  }
  return NoneValue();
}

// Undoes one AddFsnotifyRef. After two additions the first removal lowers the count to 1 and the
// watch stays; the second brings it to 0, removes the watch and erases the entry; a third gets
// kNotFound.
base::Result<Value> HcontrolServer::Impl::RemoveFsnotifyRef(const Value& a) {
  const std::string& path = a.AsString();
  base::MutexLock l(&fsnotify_mu);
  auto it = fsnotify_refs.find(path);
  if (it == fsnotify_refs.end() || it->second == 0) {
    return base::Error(base::ErrorKind::kNotFound, "path not tracked in hcontrol: " + path);
  }
  if (it->second < 0)
    return base::Error(base::ErrorKind::kInternal, "negative refcount for " + path);
  if (--it->second == 0) {
    std::shared_ptr<fsnotify::VmNotifier> n = Notifier();
    if (!n) return Failed("file-change notifier not available");
    TAMS_RETURN_IF_ERROR(n->Remove(path));
    fsnotify_refs.erase(it);
  }
  return NoneValue();
}

// Drops the watches whatever their counts: a path with count 3 is removed from the notifier once
// and its entry erased. With no entries it succeeds even when no notifier is set.
base::Status HcontrolServer::Impl::ClearFsnotifyRefs() {
  base::MutexLock l(&fsnotify_mu);
  std::shared_ptr<fsnotify::VmNotifier> n = Notifier();
  for (auto it = fsnotify_refs.begin(); it != fsnotify_refs.end();) {
    if (it->second > 0) {
      if (!n) return Failed("file-change notifier not available");
      // A path the notifier no longer lists is unwatched already.
      if (base::Status st = n->Remove(it->first);
          !st && !st.error().Is(base::ErrorKind::kNotFound)) {
        return st.error();
      }
    }
    // Each entry goes as soon as its path is unwatched, so that a failure part-way leaves no
    // count behind whose path is no longer watched.
    it = fsnotify_refs.erase(it);
  }
  return base::Ok();
}

base::Result<Value> HcontrolServer::Impl::AddDockerBridge(const Value& a) {
  // Decoded in full before the bridges are touched, so a malformed address changes nothing. The
  // index returned by AddVlanBridge is the guest's reply.
  TAMS_ASSIGN_OR_RETURN(sgtypes::DockerBridgeConfig c, DecodeBridgeConfig(a));
  TAMS_ASSIGN_OR_RETURN(int index, net.Bridges().AddVlanBridge(std::move(c)));
  return Value::Int(index);
}

base::Result<Value> HcontrolServer::Impl::RemoveDockerBridge(const Value& a) {
  TAMS_ASSIGN_OR_RETURN(sgtypes::DockerBridgeConfig c, DecodeBridgeConfig(a));
  TAMS_ASSIGN_OR_RETURN(int index, net.Bridges().RemoveVlanBridge(std::move(c)));
  return Value::Int(index);
}

void HcontrolServer::Impl::ClearBridgesLater() {
  base::MutexLock l(&clear_mu);
  // Tested under the same lock under which CloseAll sets the flag and takes the task, so no
  // clearing task can start after CloseAll has looked for one.
  if (clear_closed) return;
  if (!clear_requests) {
    // Room for one token: while a request is waiting, TrySend has no place for another, and the
    // pass still to come covers both.
    clear_requests = std::make_unique<base::Queue<base::Token>>(1);
    // The task uses a plain pointer to the queue, which stays valid because clear_requests is not
    // replaced once set and CloseAll joins the task.
    base::Queue<base::Token>* q = clear_requests.get();
    Network* n = &net;
    clearing = base::StartTask("docker bridge clearing", kArea, [q, n] {
      while (q->Receive()) {
        if (base::Status st = n->Bridges().ClearVlanBridges(true); !st) {
          base::LogError("failed to clear docker bridges before stop", {{"error", st.error()}});
        }
      }
    });
  }
  (void)clear_requests->TrySend(base::Token{});
}

base::Result<Value> HcontrolServer::Impl::ClearDockerState(const Value& a) {
  // The watches go first; if that fails, the call returns the error and the bridges, the k8s
  // watches and the event below are not reached.
  TAMS_RETURN_IF_ERROR(ClearFsnotifyRefs());
  const Value* async = a.Field("Async");
  if (async && async->AsBool()) {
    // The engine is stopping: the machine's host bridge goes too, and the guest does not wait.
    ClearBridgesLater();
  } else {
    TAMS_RETURN_IF_ERROR(net.Bridges().ClearVlanBridges(false));
  }
  k8s->StopWatches();
  uitypes::UIEvent e;
  e.Docker = uitypes::DockerEvent{};
  // A normal exit has Status 0 and no message, which is a zero value; testing IsZero alone would
  // take it for no exit event. Sent() is therefore asked first.
  if (const Value* ev = a.Field("ExitEvent"); ev && (ev->Sent() || !ev->IsZero())) {
    e.Docker->Exited =
        uitypes::ExitEvent{gob::IntField(*ev, "Status"), gob::StringField(*ev, "Message")};
  }
  e.K8s = k8s::K8sEventJson(nullptr, nullptr, true);
  o.post_ui_event(e);
  return NoneValue();
}

// ---- serving ----

// One connection: the reading task, the calls it started and the writing side they share.
struct Conn {
  std::unique_ptr<base::http::Stream> stream;
  base::Mutex write_mu;
  gob::Encoder enc TAMS_GUARDED_BY(write_mu);
  base::Mutex mu;
  base::CondVar cv;
  // Calls started and not yet answered; Serve stops reading while this is at
  // kMaxCallsPerConnection.
  size_t calls TAMS_GUARDED_BY(mu) = 0;

  void Respond(const gob::RequestHeader& req, const base::Result<Value>& reply) {
    // Seq is copied from the request so that the guest can match replies, which may come in
    // another order than the requests. An empty Error stands for success.
    gob::ResponseHeader h{req.ServiceMethod, req.Seq, reply ? "" : reply.error().message()};
    // One lock spans encoding and writing: the encoder is shared by all replies of the connection,
    // and their bytes have to leave in the order in which they were encoded, header directly
    // followed by body.
    base::MutexLock l(&write_mu);
    base::Result<std::string> head = enc.Encode(gob::ToValue(h));
    base::Result<std::string> body = enc.Encode(reply ? *reply : NoneValue());
    if (!head || !body) {
      // A reply of ours that does not encode is a bug; the guest gets the error instead.
      base::LogError("hcontrol: encode reply failed",
                     {{"method", req.ServiceMethod},
                      {"error", (head ? body.error() : head.error()).message()}});
      h.Error = "hcontrol: encode reply failed";
      head = enc.Encode(gob::ToValue(h));
      body = enc.Encode(NoneValue());
      if (!head || !body) return;
    }
    // Closing the stream after a failed write also ends the reading loop in Serve, so no further
    // requests are taken from a peer that cannot be answered.
    if (base::Status st = stream->Write(*head + *body); !st) stream->Close();
  }
};

// Reads requests until the stream ends or a message does not decode. Calls run in tasks of their
// own, so a slow one does not hold up those behind it.
void HcontrolServer::Impl::Serve(std::unique_ptr<base::http::Stream> s) {
  auto c = std::make_shared<Conn>();
  c->stream = std::move(s);
  gob::Decoder dec;
  gob::MessageReader in(*c->stream, dec);
  std::string why;
  for (;;) {
    base::Result<Value> hv = in.Next();
    if (!hv) {
      // An end or a close where a new header would begin is the normal way for a connection to
      // finish and is not logged. The same end between a header and its argument leaves `why` set
      // below, since a request was cut off.
      if (!hv.error().Is(gob::kErrStreamEnd) && !hv.error().Is(base::ErrorKind::kClosed)) {
        why = hv.error().message();
      }
      break;
    }
    base::Result<gob::RequestHeader> req = gob::ToRequest(*hv);
    if (!req) {
      why = "rpc: server cannot decode request: " + req.error().message();
      break;
    }
    // The argument is read before the method name is examined, so a call to an unknown method
    // still takes its two messages off the stream and the next header is found where it should be.
    base::Result<Value> body = in.Next();
    if (!body) {
      why = body.error().message();
      break;
    }
    {
      // At the limit the loop waits here and reads nothing more, which passes the delay back to
      // the guest through TCP instead of queueing requests in memory.
      base::MutexLock l(&c->mu);
      while (c->calls >= kMaxCallsPerConnection) c->cv.Wait(&c->mu);
      c->calls++;
    }
    std::shared_ptr<Impl> self = shared_from_this();
    base::Go("hcontrol call", kArea, [self, c, r = std::move(*req), arg = std::move(*body)] {
      base::Result<Value> reply = self->Call(r.ServiceMethod, arg);
      c->Respond(r, reply);
      base::MutexLock l(&c->mu);
      c->calls--;
      c->cv.SignalAll();
    });
  }
  if (!why.empty()) base::LogWarn("hcontrol: connection ended", {{"error", why}});
  // Calls still running answer into the closed stream; they hold `c`.
  c->stream->Close();
}

void HcontrolServer::Impl::AcceptLoop() {
  for (;;) {
    base::Result<std::unique_ptr<base::http::Stream>> s = listener->Accept();
    if (!s) {
      bool quiet =
          s.error().Is(base::ErrorKind::kClosed) || s.error().Is(base::ErrorKind::kCancelled);
      if (!quiet) base::LogError("hcontrol: accept failed", {{"error", s.error().message()}});
      break;
    }
    base::http::Stream* raw = s->get();
    {
      base::MutexLock l(&conn_mu);
      // Checked under the lock that CloseAll takes to set the flag, so a connection accepted while
      // closing is dropped rather than registered.
      if (closed) break;
      if (conns.size() >= kMaxConnections) {
        base::LogWarn("hcontrol: too many connections, refusing one");
        continue;  // the stream closes as `s` goes
      }
      conns.insert(raw);
      conn_tasks++;
    }
    std::shared_ptr<Impl> self = shared_from_this();
    // A lambda that captures a unique_ptr cannot be copied; the shared_ptr around it keeps the
    // lambda copyable, and Serve then moves the stream out.
    auto held = std::make_shared<std::unique_ptr<base::http::Stream>>(std::move(*s));
    base::Go("hcontrol conn", kArea, [self, held] {
      base::http::Stream* p = held->get();
      self->Serve(std::move(*held));
      base::MutexLock l(&self->conn_mu);
      self->conns.erase(p);
      self->conn_tasks--;
      self->conn_cv.SignalAll();
    });
  }
  listener->Close();
}

void HcontrolServer::Impl::CloseAll() {
  {
    base::MutexLock l(&conn_mu);
    // A second call returns at once, so the destructor may follow an explicit Close.
    if (closed) return;
    closed = true;
  }
  // Null for an object made by NewHcontrol, which has no accept task to join either.
  if (listener) listener->Close();
  // Joined before the streams are closed: once the accept task is gone, `conns` can gain no
  // entries and the loop below misses none. Closing the listener first is what lets Accept return.
  if (accepting.joinable()) accepting.Join();
  {
    base::MutexLock l(&conn_mu);
    // Closing a stream wakes the Serve that reads from it. The wait that follows releases conn_mu,
    // which those tasks need in order to sign off.
    for (base::http::Stream* s : conns) s->Close();
    while (conn_tasks > 0) conn_cv.Wait(&conn_mu);
  }
  // No call runs any more: end the clearing task (a pass already asked for still runs).
  base::Task task;
  {
    base::MutexLock l(&clear_mu);
    clear_closed = true;
    if (clear_requests) clear_requests->Close();
    // Moved out and joined after the lock is released, so that a ClearBridgesLater arriving now
    // returns at once and does not wait for a whole clearing pass.
    task = std::move(clearing);
  }
  if (task.joinable()) task.Join();
}

// ---- the public object ----

HcontrolServer::~HcontrolServer() { Close(); }

void HcontrolServer::Close() { impl_->CloseAll(); }

// Runs a method in the caller's own thread through the same lookup and type check as a guest's
// call, without a connection or its limit on running calls.
base::Result<Value> HcontrolServer::Call(const std::string& service_method, const Value& arg) {
  return impl_->Call(service_method, arg);
}

// May be called while connections are served: a check-in in progress keeps the client it copied,
// and the next one uses the new client.
void HcontrolServer::SetGuestAgent(std::shared_ptr<backend::GuestAgentClient> agent) {
  base::MutexLock l(&impl_->mu);
  impl_->agent = std::move(agent);
}

void HcontrolServer::SetVmNotifier(std::shared_ptr<backend::VmNotifier> notifier) {
  base::MutexLock l(&impl_->mu);
  impl_->notifier = std::move(notifier);
}

// This and the calls below need no lock here, because the nfs and k8s objects are created in Init
// and not replaced afterwards.
void HcontrolServer::SetNfsPort(uint16_t port) { impl_->nfs->SetNfsPort(port); }
base::Status HcontrolServer::InternalUnmountNfs() { return impl_->nfs->InternalUnmountNfs(); }
base::Status HcontrolServer::K8sDeletePod(const std::string& ns, const std::string& name) {
  return impl_->k8s->DeletePod(ns, name);
}
base::Status HcontrolServer::K8sDeleteService(const std::string& ns, const std::string& name) {
  return impl_->k8s->DeleteService(ns, name);
}
void HcontrolServer::K8sReportGuiStarted() { impl_->k8s->ReportGuiStarted(); }

// Builds the server without a listener; its methods are reached through HcontrolServer::Call.
// CloseAll allows for the missing listener and accept task.
std::unique_ptr<HcontrolServer> NewHcontrol(Network& network, Options o) {
  auto impl = std::make_shared<HcontrolServer::Impl>(network, std::move(o));
  impl->Init();
  return std::unique_ptr<HcontrolServer>(new HcontrolServer(std::move(impl)));
}

// Starts listening before anything else is built, so a port that cannot be had returns its error
// with nothing to undo.
base::Result<std::unique_ptr<HcontrolServer>> ListenHcontrol(Network& network,
                                                             const pkg::tcpip::Address& address,
                                                             Options o) {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<stackconn::TCPListener> ln,
                        stackconn::ListenTCP(network.Stack(), {0, address, kHcontrolPort},
                                             pkg::tcpip::header::IPv4ProtocolNumber));
  auto impl = std::make_shared<HcontrolServer::Impl>(network, std::move(o));
  impl->Init();
  // Has to be set before the task starts, because AcceptLoop uses the listener at once.
  impl->listener = std::move(ln);
  // The task gets a plain pointer and not a shared one: the server's destructor calls Close, which
  // joins this task, before the server lets go of its reference to the Impl.
  impl->accepting =
      base::StartTask("hcontrol accept", kArea, [raw = impl.get()] { raw->AcceptLoop(); });
  return std::unique_ptr<HcontrolServer>(new HcontrolServer(std::move(impl)));
}

}  // namespace vodu::vnet::services::hcsrv
