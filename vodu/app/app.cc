#include "vodu/app/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/task.h"
#include "vodu/buildid/buildid.h"
#include "vodu/coredir/coredir.h"
#include "vodu/vmclient/vmclient.h"
#include "vodu/vzf/privhelper.h"

extern char** environ;

namespace vodu::app {
namespace {

// The start directory, taken before anything could change it, for relative executable paths.
std::string StartDir() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
  }();
  return dir;
}

// A fault in a subcommand: the error and the tasks' stacks on standard error, status 2, no
// clean-up beyond what the system releases.
[[noreturn]] void Fault(const std::string& text) {
  std::string out = text + "\n\n" + base::DumpTaskStacks() + "\n";
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
  _exit(2);
}

int RunSshProxyFdpass(int argc, char** argv) {
  if (argc < 3) Fault("ssh-proxy-fdpass: missing home directory argument");
  coredir::SetHomeOverride(argv[2]);
  struct stat st;
  if (fstat(1, &st) != 0 || !S_ISSOCK(st.st_mode)) Fault("stdout is not a unix socket");
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(1, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    Fault("stdout is not a unix socket");
  }
  base::Status up = vmclient::EnsureRadaVM();
  if (!up) Fault(up.error().message());
  base::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) Fault(std::string("socket: ") + strerror(errno));
  const int fd = sock.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(32222);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Fault(std::string("dial tcp 127.0.0.1:32222: connect: ") + strerror(errno));
  }
  char data = 0;
  iovec iov{&data, 1};
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = cbuf;
  msg.msg_controllen = sizeof cbuf;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (sendmsg(1, &msg, MSG_NOSIGNAL) < 0) Fault(std::string("sendmsg: ") + strerror(errno));
  return 0;
}

}  // namespace

base::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Error(base::ErrorKind::kNotFound, "cannot find executable path");
  std::string path(buf, static_cast<size_t>(n));
  if (path.rfind("./", 0) == 0) path = path.substr(2);
  if (path[0] != '/') path = StartDir() + "/" + path;
  return path;
}

base::Result<std::string> CurrentBuildId() { return buildid::CalculateCurrent(); }

int RunReportEnv() {
  vmtypes::EnvReport report;
  for (char** e = environ; *e; ++e) report.environ.emplace_back(*e);
  // Only the running service starts this mode, from its own login-shell run. Starting a service
  // on demand here would, when that service is stopping meanwhile, start a second one that
  // nobody asked for: talk to the running one or fail.
  base::Result<std::unique_ptr<vmclient::VmClient>> c = vmclient::NewClient();
  if (!c) Fault(c.error().message());
  base::Status st = (*c)->InternalReportEnv(report);
  if (!st) Fault(st.error().message());
  return 0;
}

int Main(int argc, char** argv, backend::Backends& backends) {
  (void)StartDir();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode.empty() || mode == "vodu") return RunVmManager(argc, argv, backends);
  if (mode == "spawn-daemon") return RunSpawnDaemon(argc, argv);
  if (mode == "report-env") return RunReportEnv();
  if (mode == "ssh-proxy-fdpass") return RunSshProxyFdpass(argc, argv);
  if (mode == "uninstall-privhelper") {
    base::Status st = vzf::SwextPrivhelperUninstall();
    if (!st) Fault(st.error().message());
    return 0;
  }
  Fault("unknown command: " + mode);
}

}  // namespace vodu::app
