/*
 * Implements the helpers that unit tests use to touch the real system: temporary directories,
 * environment variables, ports, files and child processes. SpawnWithOutput and ReadFor are the
 * base for the session bus fixture, which starts a daemon, reads its address from the pipe,
 * exports it and then starts a monitor. Objects that acquire something release it in their
 * destructors.
 */
#include "vodu/testutil/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vodu::testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TEST_TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tams-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied at once, since the pointer from getenv may become invalid when the
  // variable is changed.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

uint16_t FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // The port in the zeroed address is 0, so the kernel picks one, and getsockname writes that
  // choice back into a.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

std::string HexBytes(std::string_view bytes, bool spaced) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xff gives the digit indexes 15 and 15 and not a negative
  // one.
  for (unsigned char c : bytes) {
    if (spaced && !out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

pid_t SpawnWithOutput(const std::vector<std::string>& argv, int* out) {
  int p[2];
  // Close-on-exec removes both original ends from the new program; the copy that dup2 makes on
  // descriptor 1 lacks the flag and stays open.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // Reached only when execvp fails. The caller still gets a valid pid, and the child ends with
    // status 127 without running the parent's exit handlers.
    _exit(127);
  }
  // While the parent kept this write end open, reads from the pipe would never reach end of file.
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return -1;
  }
  *out = p[0];
  return pid;
}

SpawnedChild::~SpawnedChild() {
  // The check matters because kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string ReadFor(int fd, std::chrono::milliseconds d, const std::string& until) {
  std::string s;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end && s.find(until) == std::string::npos) {
    char buf[4096];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      s.append(buf, static_cast<size_t>(r));
    } else {
      // No data yet, end of file and a read error all lead here, so a child that ends early still
      // uses up the whole time.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return s;
}

SessionBusMonitor::SessionBusMonitor(const std::string& match) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/dbus-monitor", X_OK) != 0) {
    why_ = "dbus-daemon/dbus-monitor not installed (Debian package dbus)";
    return;
  }
  daemon_ =
      SpawnWithOutput({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, &daemon_fd_);
  std::string addr = daemon_ < 0 ? "" : ReadFor(daemon_fd_, std::chrono::seconds(5), "\n");
  // A trailing newline shows that the address line arrived whole and not cut off by the timeout.
  if (addr.empty() || addr.back() != '\n') {
    why_ = "dbus-daemon did not start";
    return;
  }
  addr.pop_back();
  // Must be set before dbus-monitor is started, which finds the bus through its inherited
  // environment.
  env_.emplace("DBUS_SESSION_BUS_ADDRESS", addr);
  monitor_ = SpawnWithOutput({"dbus-monitor", "--session", match}, &monitor_fd_);
  if (monitor_ < 0) {
    why_ = "dbus-monitor did not start";
    return;
  }
  seen_ = ReadFor(monitor_fd_, std::chrono::milliseconds(1500), "NameAcquired");
}

SessionBusMonitor::~SessionBusMonitor() {
  for (pid_t p : {monitor_, daemon_}) {
    if (p > 0) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }
  for (int fd : {monitor_fd_, daemon_fd_}) {
    if (fd >= 0) close(fd);
  }
}

std::string SessionBusMonitor::ReadUntil(const std::string& until, std::chrono::milliseconds d) {
  if (monitor_fd_ < 0) return seen_;
  auto end = std::chrono::steady_clock::now() + d;
  while (seen_.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    // Reads in slices of at most about 100 ms. Text split between two slices is still found, as
    // the loop searches all of seen_.
    seen_ += ReadFor(monitor_fd_, std::chrono::milliseconds(100), until);
  }
  return seen_;
}

}  // namespace vodu::testutil
