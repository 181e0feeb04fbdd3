/*
 * Runs a throwaway Docker engine as a child process, cleans up after it, and packs a small busybox
 * root file system for tests to import. Start makes a fresh directory under /tmp, derives the
 * socket, pid file and log paths from it, forks, and polls until the engine answers a ping. The
 * returned object owns that directory and the child's pid, so an error return after the directory
 * exists goes through the same Stop as a normal end. Stop ends the processes first, then detaches
 * mounts, and removes the directory last.
 */
#include "tests/dockerd/dockerd.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/http/client.h"

namespace tests::dockerd {

using base::Error;
using base::ErrorKind;

namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";
constexpr const char* kBusybox = "/bin/busybox";

// Runs a program and waits for it; returns its exit status (or -1).
int RunAndWait(const std::vector<std::string>& argv) {
  // execv does no PATH search, so argv[0] has to be a full path. The child leaves through _exit,
  // which skips the exit handlers and stdio buffers copied from the parent; 127 then means that
  // the exec itself failed.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // Death by a signal has no exit status and becomes -1, so a caller that compares with 0 sees it
  // as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for a child to end, up to `limit`; true when it ended.
bool WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A waitpid error counts as ended too, since there is no child left to wait for. The check
    // comes before the deadline test, so even a zero limit looks once.
    if (r == pid || r < 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether `pid` is alive and its command line mentions `dir` (so it is ours).
bool OursAlive(pid_t pid, const std::string& dir) {
  // The arguments in cmdline are separated by NUL bytes, which std::string keeps, so the search
  // covers the whole line. A zombie has an empty cmdline and therefore counts as not alive.
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  if (!f) return false;
  std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return cmd.find(dir) != std::string::npos;
}

// Polls with signal 0 because waitpid works only on children, and containerd is started by the
// engine, not by this process.
void WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A failed connection gives false just like a status other than 200, so Start can call this
// repeatedly while the engine is still coming up.
bool Pings(const std::string& sock) {
  base::http::Client c({.dial = base::http::UnixDialer(sock), .max_idle_conns = 0});
  auto resp = c.Do({.method = "GET", .url = "http://docker/_ping"});
  if (!resp) return false;
  (void)(*resp)->ReadAll(1 << 16);
  return (*resp)->status_code() == 200;
}

// A new network namespace for the calling process with its loopback up.
bool EnterOwnNetwork() {
  // Must run in the forked child: unshare moves the caller itself, and the test process has to
  // stay in its own network.
  if (unshare(CLONE_NEWNET) != 0) return false;
  base::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that IFF_UP is added to those already set instead of replacing
  // them.
  if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP;
  return ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

}  // namespace

base::Result<std::unique_ptr<Dockerd>> Dockerd::Start(const DockerdOptions& options) {
  if (geteuid() != 0) return Error(ErrorKind::kUnavailable, "dockerd needs root");
  if (access(kDockerd, X_OK) != 0) {
    return Error(ErrorKind::kUnavailable,
                 std::string(kDockerd) + " not found (Debian package docker.io)");
  }
  // Short paths: containerd's sockets live under the exec root and must fit in 108 bytes.
  char tmpl[] = "/tmp/tdk-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Error::FromErrno(errno, "mkdtemp");
  // From here on the object owns the directory, so each later error return removes it through the
  // destructor. The constructor is private, which rules out make_unique.
  std::unique_ptr<Dockerd> d(new Dockerd());
  d->dir_ = tmpl;
  d->socket_ = d->dir_ + "/d.sock";
  {
    std::ofstream cfg(d->dir_ + "/daemon.json");
    cfg << "{}\n";
  }
  // "/tmp/tdk-" is 9 characters long, so substr(9) leaves the random suffix: pid 4321 with
  // /tmp/tdk-aB3xYz gives tams-4321-aB3xYz.
  std::string ns = "tams-" + std::to_string(getpid()) + "-" + d->dir_.substr(9);
  std::vector<std::string> argv = {
      kDockerd,
      "--host=unix://" + d->socket_,
      "--data-root=" +
          (options.standard_paths ? std::string("/var/lib/docker") : d->dir_ + "/data"),
      "--exec-root=" + d->dir_ + "/x",
      "--pidfile=" + d->dir_ + "/d.pid",
      "--config-file=" + d->dir_ + "/daemon.json",
      "--containerd-namespace=" + ns,
      "--containerd-plugins-namespace=" + ns + "-p",
      "--storage-driver=" + options.storage_driver,
      "--userland-proxy=false",
      "--log-level=warn",
  };
  if (options.own_network) {
    // IPv6 rules need the engine's experimental switch in 20.10.
    for (const char* a :
         {"--iptables=true", "--ip6tables=true", "--experimental", "--ipv6",
          "--fixed-cidr-v6=fd00:7a6d:1::/64", "--bip=172.31.254.1/24", "--ip-masq=true"}) {
      argv.push_back(a);
    }
  } else {
    for (const char* a :
         {"--iptables=false", "--ip6tables=false", "--ip-masq=false", "--bridge=none"}) {
      argv.push_back(a);
    }
  }
  if (options.standard_paths) argv.push_back("--host=unix:///var/run/docker.sock");
  // Has to exist before the fork, because the child may use it as the source of a bind mount.
  std::filesystem::create_directories(d->dir_ + "/data");
  std::string log = d->dir_ + "/dockerd.log";
  pid_t pid = fork();
  if (pid < 0) return Error::FromErrno(errno, "fork");
  if (pid == 0) {
    setsid();
    // The copies that dup2 makes do not inherit O_CLOEXEC, so descriptors 1 and 2 survive the exec
    // while the original closes.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int devnull = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (devnull >= 0) dup2(devnull, 0);
    if (options.standard_paths) {
      std::string data = d->dir_ + "/data";
      // The order matters. Making "/" private first keeps the following mounts from spreading to
      // the host; the tmpfs on /var/lib then hides the host's content, so the docker directory is
      // created in the tmpfs. The data directory is still reachable as the bind source because it
      // lies under /tmp.
      if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
          mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0 ||
          mkdir("/var/lib/docker", 0711) != 0 ||
          mount(data.c_str(), "/var/lib/docker", nullptr, MS_BIND, nullptr) != 0 ||
          mount("", "/var/lib/docker", nullptr, MS_REC | MS_SHARED, nullptr) != 0) {
        // Standard error already points at the log, so this text reaches the caller through
        // LogTail.
        perror("private engine paths");
        _exit(126);
      }
    }
    if (options.own_network && !EnterOwnNetwork()) {
      perror("engine network namespace");
      _exit(126);
    }
    // Nothing the engine fetches may leave the machine: registries other than loopback ones
    // go through a proxy address where nothing listens (loopback is never proxied).
    setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    // An inherited exclusion list would let the listed hosts bypass the proxy.
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(kDockerd, args.data());
    _exit(127);
  }
  d->pid_ = pid;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped, so its pid may be reused; -1 keeps Stop from signalling a
      // stranger.
      d->pid_ = -1;
      return Error(ErrorKind::kUnavailable, "dockerd exited at start: " + d->LogTail());
    }
    // The socket file can appear before the engine serves requests, so its existence only decides
    // whether a ping is worth trying.
    if (access(d->socket_.c_str(), F_OK) == 0 && Pings(d->socket_)) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error(ErrorKind::kUnavailable, "dockerd did not answer within 30 s: " + d->LogTail());
}

Dockerd::~Dockerd() { Stop(); }

void Dockerd::Stop() {
  pid_t containerd = -1;
  {
    // Read before the engine is signalled, since the file may be gone after its shutdown. A
    // missing file or bad number leaves a value that is not positive, which the test below
    // rejects; kill with -1 would signal every process it may reach.
    std::ifstream f(dir_ + "/x/containerd/containerd.pid");
    if (f) f >> containerd;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!WaitChild(pid_, std::chrono::seconds(15))) {
      kill(pid_, SIGKILL);
      WaitChild(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
  }
  // The engine stops the containerd it started; one left behind (the engine was killed) is
  // ended here, but only when its command line shows that it is ours.
  if (containerd > 0 && OursAlive(containerd, dir_)) {
    kill(containerd, SIGTERM);
    WaitGone(containerd, std::chrono::seconds(5));
    if (OursAlive(containerd, dir_)) kill(containerd, SIGKILL);
  }
  // With an empty dir_ the prefix below would be "/", which matches every mount point.
  if (dir_.empty()) return;
  // Detach whatever is still mounted below the directory, deepest first.
  std::vector<std::string> mounts;
  std::ifstream mi("/proc/self/mountinfo");
  for (std::string line; std::getline(mi, line);) {
    std::istringstream in(line);
    std::string id, parent, devs, root, point;
    in >> id >> parent >> devs >> root >> point;
    // The fifth field of a mountinfo line is the mount point.
    if (point.starts_with(dir_ + "/")) mounts.push_back(point);
  }
  // In descending order a longer path precedes its own prefix: data/a/b comes before data/a, so a
  // child mount is detached before its parent.
  std::sort(mounts.rbegin(), mounts.rend());
  for (const std::string& m : mounts) umount2(m.c_str(), MNT_DETACH);
  std::error_code ec;
  // Runs after the detaching so that the removal does not descend into mounted trees. Failure goes
  // to ec instead of an exception, as this is called from the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string Dockerd::LogTail(size_t max_bytes) const {
  std::ifstream f(dir_ + "/dockerd.log");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Cuts by bytes, so the text may begin in the middle of a line: a 5000-byte log with the default
  // limit starts at offset 3000.
  if (all.size() > max_bytes) all = all.substr(all.size() - max_bytes);
  return all;
}

base::Result<std::string> Dockerd::BusyboxRootfsTar() {
  if (!tar_.empty()) return tar_;
  if (access(kBusybox, X_OK) != 0) {
    return Error(ErrorKind::kUnavailable,
                 std::string(kBusybox) + " not found (Debian package busybox-static)");
  }
  namespace fs = std::filesystem;
  std::string root = dir_ + "/rootfs";
  std::error_code ec;
  fs::create_directories(root + "/bin", ec);
  fs::create_directories(root + "/tmp", ec);
  fs::copy_file(kBusybox, root + "/bin/busybox", fs::copy_options::overwrite_existing, ec);
  if (ec) return Error(ErrorKind::kIo, "copy busybox: " + ec.message());
  for (const char* tool : {"sh", "echo", "cat", "sleep", "true", "false", "ls"}) {
    // The relative target resolves inside the image's own /bin. Busybox picks the tool to run from
    // the name it was called by.
    fs::create_symlink("busybox", root + "/bin/" + tool, ec);
  }
  std::string tar = dir_ + "/rootfs.tar";
  // Packing "." from within the root gives relative member names, so the tree unpacks at the
  // image's root.
  if (RunAndWait({"/bin/tar", "-C", root, "-cf", tar, "."}) != 0) {
    return Error(ErrorKind::kIo, "tar of the root file system failed");
  }
  // Stored only after tar succeeded, so a failed attempt is tried again on the next call.
  tar_ = tar;
  return tar_;
}

// A failed open is not reported here; check ok() before reading.
FileReader::FileReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

// Gives the full file size regardless of how much has been read, and 0 when fstat fails.
uint64_t FileReader::size() const {
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

base::Result<size_t> FileReader::Read(char* buf, size_t n) {
  ssize_t k = read(fd_.get(), buf, n);
  if (k < 0) return base::Error::FromErrno(errno, "read");
  return static_cast<size_t>(k);
}

}  // namespace tests::dockerd
