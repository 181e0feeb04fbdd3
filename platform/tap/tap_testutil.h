// File: platform/tap/tap_testutil.h
//
// Tests: network namespaces of their own, shell commands in them, and code run as another user
// without capabilities, to open TAPs the way the per-user service does.
//
//   InOwnNetns([] {
//     Sh("ip link add thtd0 type dummy");
//     std::string failure = RunAsUser(4242, [] { return OpenAndCheck(); });  // "" when it passed
//   });
//
// The child gets a mount namespace of its own in which /dev/net/tun is a node anyone may open
// (on some hosts the node is root's alone; on a desktop it is open to all, and the TAP's owner
// decides who may attach), then takes the uid and gid with no supplementary groups, which drops
// every capability. Needs root.
#ifndef TAMS_PLATFORM_TAP_TAP_TESTUTIL_H_
#define TAMS_PLATFORM_TAP_TAP_TESTUTIL_H_

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace platform::tap::testutil {

// The output of a shell command run from the calling thread (and so in its namespace).
inline std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Runs `body` on a thread of its own in a new, empty network namespace (the namespace ends with
// the thread). Threads that body starts share the namespace.
inline void InOwnNetns(const std::function<void()>& body) {
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << strerror(errno);
    body();
  });
  t.join();
}

// Runs `body` in a child as `uid` (gid the same number); returns what body returned ("" for
// success), or the reason the child could not run it.
inline std::string RunAsUser(uid_t uid, const std::function<std::string()>& body) {
  char dir[] = "/tmp/tams-tht-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::string("mkdtemp: ") + strerror(errno);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    auto report = [&](const std::string& text) {
      ssize_t n = ::write(p[1], text.data(), text.size());
      (void)n;
      ::_exit(text.empty() ? 0 : 1);
    };
    auto sys = [&](const char* what) { report(std::string(what) + ": " + strerror(errno)); };
    const std::string node = std::string(dir) + "/tun";
    if (::unshare(CLONE_NEWNS) != 0) sys("unshare mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) sys("make / private");
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) sys("mount tmpfs");
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 200)) != 0) sys("mknod");
    if (::chmod(node.c_str(), 0666) != 0) sys("chmod");
    if (::mount(node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0) sys("bind tun");
    if (::setgroups(0, nullptr) != 0) sys("setgroups");
    if (::setresgid(uid, uid, uid) != 0) sys("setresgid");
    if (::setresuid(uid, uid, uid) != 0) sys("setresuid");
    report(body());
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    ::rmdir(dir);
    return std::string("fork: ") + strerror(errno);
  }
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::rmdir(dir);
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0 && out.empty()) return "child failed without a word";
  return out;
}

}  // namespace platform::tap::testutil

#endif  // TAMS_PLATFORM_TAP_TAP_TESTUTIL_H_
