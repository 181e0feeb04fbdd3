#include "privhelper/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <sstream>

#include "base/task_core.h"
#include "privhelper/embedded.h"

namespace privhelper {
namespace {

base::Error Insecure(const std::string& why) {
  return base::Error(base::ErrorKind::kPermissionDenied, "insecure: " + why);
}

bool RootOwnedNotWritable(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

std::string ReadLink(const std::string& p) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

base::Result<Caller> AuthorizePeer(int fd, const std::vector<std::string>& authorized) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Error::FromErrno(errno, "peer credentials");
  }
  Caller c{cred.pid, cred.uid, cred.gid, ""};
  if (cred.pid <= 0) return Insecure("peer has no process");
  // Holding a pidfd keeps the pid from naming another process while we look at it.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0)));
  if (!pidfd) return Insecure("peer " + std::to_string(cred.pid) + " is gone");
  const std::string proc = "/proc/" + std::to_string(cred.pid);
  struct stat pst;
  if (::stat(proc.c_str(), &pst) != 0 || pst.st_uid != cred.uid) {
    return Insecure("peer " + std::to_string(cred.pid) + " changed");
  }
  c.exe = ReadLink(proc + "/exe");
  bool listed = false;
  for (const std::string& a : authorized) listed = listed || a == c.exe;
  if (!listed) return Insecure("executable " + c.exe + " is not an authorised client");
  struct stat on_disk, running;
  if (::stat(c.exe.c_str(), &on_disk) != 0 || ::stat((proc + "/exe").c_str(), &running) != 0 ||
      on_disk.st_dev != running.st_dev || on_disk.st_ino != running.st_ino ||
      !RootOwnedNotWritable(on_disk)) {
    return Insecure("executable " + c.exe + " is not the installed one");
  }
  // Every file mapped into the peer as code must be as trusted as its executable. Data the peer
  // maps runs nothing: a desktop application maps the shared memory of its display (a deleted
  // memfd of the X server) and caches of the user's, which say nothing about the code it runs.
  base::Result<std::string> maps = ReadFile(proc + "/maps", 16 << 20);
  if (!maps) return Insecure("maps of peer unreadable");
  std::istringstream in(*maps);
  std::string line;
  while (std::getline(in, line)) {
    // "start-end perms offset dev inode path"
    size_t perms = line.find(' ');
    if (perms == std::string::npos || line.size() < perms + 5 || line[perms + 3] != 'x') continue;
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.ends_with(" (deleted)")) return Insecure("peer maps a deleted file " + path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !RootOwnedNotWritable(st)) {
      return Insecure("peer maps " + path + ", which is not root-owned");
    }
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) {
    return Insecure("peer " + std::to_string(cred.pid) + " is gone");
  }
  return c;
}

void HandleServerError(const base::Error& e) {
  if (e.Is(base::ErrorKind::kClosed)) return;  // connectionInvalid: a client went away
  HelperLog("error: " + e.message());
}

Server::Server(base::UniqueFd listener, std::vector<std::string> authorized,
               ActivityTracker* tracker)
    : listener_(std::move(listener)), authorized_(std::move(authorized)), tracker_(tracker) {
  authorize_ = [this](int fd) { return AuthorizePeer(fd, authorized_); };
}

void Server::Register(const wire::Route& route, Handler handler) {
  routes_[route.path] = std::move(handler);
}

void Server::SetAuthorizer(std::function<base::Result<Caller>(int)> authorize) {
  authorize_ = std::move(authorize);
}

void Server::Serve() {
  for (;;) {
    pollfd p{listener_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (tracker_->exiting()) return;
    if (r <= 0) continue;
    // Counted before the accept, under the tracker's lock: once the exit is decided nothing
    // more is accepted, and what waits in the backlog goes to the next instance.
    if (!tracker_->BeginActivity()) return;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      tracker_->EndActivity();
      continue;
    }
    base::UniqueFd conn(fd);
    if (connections_.load() >= kMaxConnections) {
      tracker_->EndActivity();
      continue;  // closes it; the client sees the connection interrupted and may retry
    }
    ++connections_;
    // std::function needs a copyable callable: the connection rides in a shared holder.
    auto held = std::make_shared<base::UniqueFd>(std::move(conn));
    base::Go("privhelper connection", "privhelper", [this, held] {
      ServeConnection(std::move(*held));
      --connections_;
      tracker_->EndActivity();
    });
  }
}

void Server::ServeConnection(base::UniqueFd conn) {
  base::Result<Caller> caller = authorize_(conn.get());
  for (;;) {
    base::Result<std::string> frame = wire::RecvMessage(conn.get(), kRequestWait);
    if (!frame && frame.error().Is(base::ErrorKind::kInvalidArgument)) {
      // Too large: read and dropped; the connection goes on.
      HandleServerError(frame.error().Wrap("decodingError"));
      wire::XpcError e;
      e.kind = wire::XpcErrorCase::kDecodingError;
      (void)wire::SendMessage(conn.get(), wire::EncodeReply(wire::Reply{"", e}));
      continue;
    }
    if (!frame) return;
    std::string reply;
    if (!caller) {
      // Nothing of the message is looked at: no handler runs for an unknown peer.
      HandleServerError(caller.error());
      wire::XpcError e;
      e.kind = wire::XpcErrorCase::kInsecure;
      reply = wire::EncodeReply(wire::Reply{"", e});
    } else {
      reply = Handle(*caller, *frame);
    }
    if (!wire::SendMessage(conn.get(), reply)) return;
  }
}

std::string Server::Handle(const Caller& caller, std::string_view frame) {
  base::Result<wire::Request> req = wire::DecodeRequest(frame);
  wire::Reply reply;
  if (!req) {
    HandleServerError(req.error().Wrap("decodingError"));
    wire::XpcError e;
    e.kind = wire::XpcErrorCase::kDecodingError;
    reply.error = e;
    return wire::EncodeReply(reply);
  }
  reply.request_id = req->request_id;
  auto it = routes_.find(req->route.path);
  if (it == routes_.end()) {
    wire::XpcError e;
    e.kind = wire::XpcErrorCase::kRouteNotRegistered;
    e.route = req->route.path;
    HandleServerError(base::Error(base::ErrorKind::kNotFound, wire::XpcErrorText(e)));
    reply.error = e;
    return wire::EncodeReply(reply);
  }
  base::Status st = it->second(caller, req->payload);
  if (!st) {
    HandleServerError(st.error());
    if (st.error().Is(base::ErrorKind::kProtocol)) {
      wire::XpcError e;  // the message did not decode
      e.kind = wire::XpcErrorCase::kDecodingError;
      reply.error = e;
    } else {
      reply.error = wire::HandlerErrorFor(st.error());
    }
  }
  return wire::EncodeReply(reply);
}

}  // namespace privhelper
