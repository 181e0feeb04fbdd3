/*
 * Carries requests to the privileged helper over a Unix socket and has the helper installed
 * through pkexec when it is missing. Each request opens its own connection, which is used only if
 * the socket's folder and the peer belong to root. PHClient's symlink and uninstall calls first go
 * through EnsureReadyLocked, which sends an update and, failing a connection, may install; tap and
 * NFS requests go straight to the transport without a lock. Methods ending in Locked expect mu_ to
 * be held, since they share the ready and canceled flags. A canceled prompt is counted through the
 * deps, and the functions on the defaults file can keep that count.
 */
#include "privhelper/phclient/phclient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/fd.h"
#include "base/jsonfield/jsonfield.h"
#include "base/jsonfield/loose.h"
#include "vodu/ids/ids.h"

namespace privhelper::phclient {
namespace {

// A reply may take as long as the helper's work; this only keeps a wedged helper from holding
// the service's setup for ever.
constexpr std::chrono::minutes kReplyWait{5};

// The error EnsureReadyLocked reads as a helper that may need installing; other errors do not lead
// to a prompt.
base::Error Invalid() { return base::Error(wire::kErrConnectionInvalid); }

}  // namespace

// Empty when the link cannot be read; SelfDir turns that into ".".
std::string SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string SelfDir() {
  std::string p = SelfPath();
  return p.empty() ? "." : p.substr(0, p.rfind('/'));
}

base::Status SendToHelper(const std::string& socket_path, const wire::Route& route,
                          std::optional<nlohmann::json> payload) {
  // The folder of the socket decides who could have put a server there.
  std::string dir = socket_path.substr(0, socket_path.rfind('/'));
  struct stat st;
  // 022 are the write bits of group and others: a folder of mode 0775 leaves 020 and is refused,
  // 0755 leaves 0.
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return Invalid();
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno(errno, "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminator needs a byte too, so a path that just fills sun_path is refused. Cut short, it
  // would name a different socket.
  if (socket_path.size() >= sizeof addr.sun_path) return Invalid();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    return Invalid();  // no helper there, or not ours to use
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, and they are checked before any of the request is sent.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
    return Invalid();
  }
  wire::Request req = wire::MakeRequest(route, std::move(payload));
  req.client_bookmark = SelfDir();
  base::Status sent = wire::SendMessage(fd.get(), wire::EncodeRequest(req));
  if (!sent) {
    // The helper went away during the send. UpdateLocked and Uninstall count this error as
    // success, so it must stay distinct from a failed connection.
    if (sent.error().sys_errno() == EPIPE || sent.error().sys_errno() == ECONNRESET) {
      return base::Error(wire::kErrConnectionInterrupted);
    }
    return std::move(sent).error();
  }
  base::Result<std::string> frame = wire::RecvMessage(fd.get(), kReplyWait);
  if (!frame) {
    // Closed without a reply, which gets the same meaning as a broken send.
    if (frame.error().Is(base::ErrorKind::kClosed)) {
      return base::Error(wire::kErrConnectionInterrupted);
    }
    return std::move(frame).error().Wrap("privileged helper");
  }
  base::Result<wire::Reply> reply = wire::DecodeReply(*frame);
  if (!reply) return base::Error(wire::kErrXpc, "decodingError");
  // An error is passed on before the ids are compared, so it reaches the caller even if its
  // request id differs.
  if (reply->error) return wire::ErrorFromReply(*reply->error);
  if (reply->request_id != req.request_id) return base::Error(wire::kErrXpc, "decodingError");
  return base::Ok();
}

base::Status InstallWithPkexec(const Runner& run, const std::string& pkexec,
                               const std::string& helper, const std::string& reason) {
  // The reason is one argument of its own (no shell reads it); the helper's install takes no
  // other arguments and ignores it.
  std::vector<std::string> args = {helper, "install"};
  if (!reason.empty()) args.push_back(reason);
  base::Result<RunOutcome> r = run(pkexec, args);
  // The program could not be run at all; an exit status, even a bad one, is handled below.
  if (!r) return std::move(r).error().Wrap("install privhelper");
  if (r->status == 0) return base::Ok();
  // pkexec exits with 126 when the user dismisses the prompt. The separate error lets
  // InstallLocked count it, while 127 is an ordinary failure.
  if (r->status == 126) return base::Error(kErrCanceled);
  if (r->status == 127) {
    return base::Error(base::ErrorKind::kPermissionDenied, "install privhelper: not authorized");
  }
  return base::Error(
      base::ErrorKind::kFailedPrecondition,
      "install privhelper: exit status " + std::to_string(r->status) + ": " + r->output);
}

namespace {

// The defaults file is the application's; the count is its one key of ours.
struct DismissDefaults {
  int64_t DismissCount = 0;
};

// Ties the field to its JSON key for reading and writing alike. The table is built on first use
// and then shared.
TAMS_JSON_RECORD(DismissDefaults) {
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<DismissDefaults>("DismissDefaults")
          .Field("admin_dismissCount", &DismissDefaults::DismissCount,
                 base::jsonfield::kLooseInteger)
          .Build();
  return t;
}

// Far beyond a file of settings.
constexpr size_t kMaxDefaultsText = 1 << 20;

// Tells a file that cannot be opened (no value) from an empty one (an empty string).
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int64_t ReadDismissCount(const std::string& path) {
  std::optional<std::string> text = ReadFile(path);
  if (!text) return 0;
  // Keys match exactly; anything but an integer, or a file that is not an object, counts 0.
  DismissDefaults d;
  if (!base::jsonfield::Parse(*text, d, kMaxDefaultsText, {.rules = {.fold_case = false}})) {
    return 0;
  }
  return d.DismissCount;
}

// Saves as well as it can and reports nothing. The text goes to a temporary file that is renamed
// over the old one, so a reader finds either the old contents or the new.
void WriteDismissCount(const std::string& path, int64_t value) {
  std::string dir = path.substr(0, path.rfind('/'));
  // Make the folder (and its parents) privately.
  for (size_t i = 1; i <= dir.size(); ++i) {
    // For "/a/b" this makes "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 passes over the
    // leading slash, and folders that exist already just make mkdir fail.
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
  }
  // The application's other keys are kept. A file that is not an object is replaced; one too
  // large or too deep to read here is left as it is rather than lose what it holds.
  base::jsonfield::Json j = base::jsonfield::Json::object();
  if (std::optional<std::string> text = ReadFile(path)) {
    base::Result<base::jsonfield::Json> old = base::jsonfield::ParseText(*text, kMaxDefaultsText);
    if (old && old->is_object()) {
      j = std::move(*old);
    } else if (!old && (old.error().Is(base::jsonfield::kErrJsonTooLarge) ||
                        old.error().Is(base::jsonfield::kErrJsonTooDeep))) {
      return;
    }
  }
  // Sets the one key and leaves the rest of j as it was read.
  j.update(base::jsonfield::Encode(DismissDefaults{.DismissCount = value}));
  std::string tmp = path + ".tmp";
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string data = j.dump();
  // After a short write the rename is not reached, so the old file stays whole.
  if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) return;
  (void)::fsync(fd.get());
  fd.reset();
  ::rename(tmp.c_str(), path.c_str());
}

PHClientDeps SystemPHClientDeps(Runner run, std::string helper_bundle_path, SystemTools tools) {
  PHClientDeps d;
  d.send = [socket = tools.socket](const wire::Route& r, std::optional<nlohmann::json> p) {
    return SendToHelper(socket, r, std::move(p));
  };
  // Asks whether the socket unit is enabled, which does not say that the helper answers. A run
  // that fails counts as not installed.
  d.check_installed = [run, systemctl = tools.systemctl] {
    base::Result<RunOutcome> r = run(
        systemctl, {"is-enabled", "--quiet", std::string(vodu::ids::kPrivHelperLabel) + ".socket"});
    return r && r->status == 0;
  };
  // The parameter is empty after this move, so the install lambda below copies the path from d.
  d.helper_bundle_path = std::move(helper_bundle_path);
  d.self_path = SelfPath();
  d.install = [run, pkexec = tools.pkexec,
               helper = d.helper_bundle_path](const std::string& reason) {
    return InstallWithPkexec(run, pkexec, helper, reason);
  };
  // Without a store the count reads 0 and writes are dropped; a caller that wants it kept replaces
  // both functions.
  d.read_dismiss_count = [] { return int64_t{0}; };
  d.write_dismiss_count = [](int64_t) {};
  d.log = [](const std::string&) {};
  return d;
}

PHClient::PHClient(PHClientDeps deps) : deps_(std::move(deps)) {}

// The reason has a mutex of its own because mu_ is held for as long as the prompt is up, and
// setting a reason should not wait for that.
void PHClient::SetInstallReason(const std::string& reason) {
  base::MutexLock lock(&reason_mu_);
  install_reason_ = reason;
}

std::string PHClient::install_reason() const {
  base::MutexLock lock(&reason_mu_);
  return install_reason_;
}

// True once an update has been tried, even if it failed. Waits while another call holds mu_.
bool PHClient::ready() const {
  base::MutexLock lock(&mu_);
  return ready_;
}

bool PHClient::canceled_install() const {
  base::MutexLock lock(&mu_);
  return canceled_install_;
}

base::Status PHClient::EnsureReady() {
  base::MutexLock lock(&mu_);
  return EnsureReadyLocked();
}

base::Status PHClient::EnsureReadyLocked() {
  // One canceled prompt settles it for this object: later calls fail here without asking the user
  // again.
  if (canceled_install_) return base::Error(kErrCanceled);
  if (ready_) return base::Ok();
  ready_ = true;  // whatever the outcome below
  base::Status st = UpdateLocked();
  if (st) return st;
  if (!st.error().Is(wire::kErrConnectionInvalid)) return st;
  // The socket is enabled but cannot be used, so the error goes back without a prompt.
  if (deps_.check_installed()) return base::Error(wire::kErrConnectionInvalid);
  // Decided before the prompt, so nobody is asked for a password to install a helper that would
  // turn this program away. An unknown own path skips the check.
  if (!deps_.self_path.empty() && std::find(deps_.served_paths.begin(), deps_.served_paths.end(),
                                            deps_.self_path) == deps_.served_paths.end()) {
    std::string text =
        "notServed: the host's bridges, ~/Tamsider and the links in /usr/local/bin need the "
        "installed package (sudo apt-get install ./tamsider_*.deb, from scripts/package): its "
        "privileged helper serves only /opt/tamsider/bin, and this program is " +
        deps_.self_path;
    if (!said_not_served_) deps_.log(text);
    said_not_served_ = true;
    return base::Error(kErrNotServed, text);
  }
  base::Status in = InstallLocked();
  if (in) return in;
  if (in.error().Is(kErrCanceled)) {
    canceled_install_ = true;
    return base::Error(kErrCanceled);
  }
  return in;
}

base::Status PHClient::Update() {
  base::MutexLock lock(&mu_);
  return UpdateLocked();
}

base::Status PHClient::UpdateLocked() {
  base::Status st =
      deps_.send(wire::UpdateRoute(), wire::EncodeUpdateRequest({deps_.helper_bundle_path}));
  if (st) return st;
  // A connection that breaks during an update is taken as the helper replacing itself.
  if (st.error().Is(wire::kErrConnectionInterrupted)) {
    deps_.log("updated privhelper");
    return base::Ok();
  }
  // The helper refused an older bundle than its own, so the one in place is kept and counts as
  // ready.
  if (st.error().Is(wire::kErrDowngrade)) return base::Ok();
  return st;
}

base::Status PHClient::Install() {
  base::MutexLock lock(&mu_);
  return InstallLocked();
}

base::Status PHClient::InstallLocked() {
  deps_.log("installing privhelper");
  std::string reason;
  {
    // Copied in a scope of its own, so reason_mu_ is free again before the prompt blocks. The
    // order is mu_ first, then reason_mu_.
    base::MutexLock lock(&reason_mu_);
    reason = install_reason_;
  }
  // Blocks for as long as the prompt is shown; callers run this on a task of their own.
  base::Status st = deps_.install(reason);
  if (st) {
    deps_.write_dismiss_count(0);
    return st;
  }
  if (st.error().Is(kErrCanceled)) {
    int64_t n = deps_.read_dismiss_count();
    // Stops at the largest value, as adding one more would overflow.
    if (n < INT64_MAX) ++n;
    deps_.write_dismiss_count(n);
    return base::Error(kErrCanceled);
  }
  return st;
}

bool PHClient::CheckInstalled() {
  base::MutexLock lock(&mu_);
  return deps_.check_installed();
}

base::Status PHClient::Uninstall() {
  base::MutexLock lock(&mu_);
  // Nothing to remove, so it succeeds without an update or a prompt.
  if (!deps_.check_installed()) return base::Ok();
  TAMS_RETURN_IF_ERROR(EnsureReadyLocked());
  base::Status st = deps_.send(wire::UninstallRoute(), std::nullopt);
  // The helper may be gone before it can reply, so a broken connection is success too. Clearing
  // ready_ makes the next request begin with an update again.
  if (st || st.error().Is(wire::kErrConnectionInterrupted)) {
    ready_ = false;
    return base::Ok();
  }
  return st;
}

base::Status PHClient::Symlink(const std::string& src, const std::string& dest) {
  base::MutexLock lock(&mu_);
  return SymlinkLocked(src, dest);
}

base::Status PHClient::SymlinkLocked(const std::string& src, const std::string& dest) {
  TAMS_RETURN_IF_ERROR(EnsureReadyLocked());
  return deps_.send(wire::SymlinkRoute(), wire::EncodeSymlinkRequest({src, dest}));
}

base::Status PHClient::SymlinkEntry(const std::string& src, const std::string& dest) {
  deps_.log("symlink: " + src + " -> " + dest);
  base::Status st = Symlink(src, dest);
  if (!st && st.error().Is(kErrCanceled)) {
    // The count already includes the prompt just canceled: a stored count one below the limit
    // reaches it in this same call. Later calls that fail on the remembered cancel do not raise
    // it.
    if (deps_.read_dismiss_count() >= kMaxDismissCount) {
      return base::Error(base::ErrorKind::kCancelled, kCanceledAndReachedMaxDismissCount);
    }
    return base::Error(kErrCanceled);
  }
  return st;
}

// Takes no lock and does not install, so a missing helper shows as the transport's error, and a
// prompt on screen does not hold this up.
base::Status PHClient::MakeTap(const wire::TapRequest& req) {
  // deps_ is not changed after construction, and the transport opens a connection per request.
  return deps_.send(wire::TapRoute(), wire::EncodeTapRequest(req));
}

// Goes straight to the helper like MakeTap, as does UnmountNfs.
base::Status PHClient::MountNfs(const wire::NfsMountRequest& req) {
  return deps_.send(wire::NfsMountRoute(), wire::EncodeNfsMountRequest(req));
}

base::Status PHClient::UnmountNfs(const wire::NfsUnmountRequest& req) {
  return deps_.send(wire::NfsUnmountRoute(), wire::EncodeNfsUnmountRequest(req));
}

}  // namespace privhelper::phclient
