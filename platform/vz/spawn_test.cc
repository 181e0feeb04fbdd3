#include "platform/vz/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/fd.h"

namespace platform::vz {
namespace {

// Descriptors open in this process (the directory stream's own one left out).
size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  return out;
}

TEST(SpawnTest, ChildGetsExactlyItsDescriptorsAndReapReleasesThePidfd) {
  base::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(devnull.valid());
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  base::UniqueFd out_read(p[0]), out_write(p[1]);
  // A descriptor of ours without close-on-exec must not reach the child either.
  base::UniqueFd inheritable(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.valid());
  const size_t before = OpenFds();

  SpawnSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", "ls /proc/self/fd"};
  spec.fds = {devnull.get(), out_write.get(), out_write.get()};
  base::Result<Child> child = Spawn(spec);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_GT(child->pid, 0);
  EXPECT_TRUE(child->pidfd.valid());
  out_write.reset();
  // 0, 1 and 2, and the directory ls reads.
  EXPECT_EQ(ReadAll(out_read.get()), "0\n1\n2\n3\n");
  int status = Reap(*child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(child->pidfd.valid());
  EXPECT_EQ(OpenFds(), before - 1);  // our write end is closed now; nothing else is left
}

TEST(SpawnTest, ExecFailureIsReportedAndLeavesNoDescriptor) {
  const std::string plain =
      ::testing::TempDir() + "/spawn-not-executable-" + std::to_string(getpid());
  std::ofstream(plain) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"no such program in PATH", "tams-no-such-program", "exec tams-no-such-program: not found"},
      {"a file without execute permission", plain, "exec " + plain + ": Permission denied"},
      {"a missing path", "/nonexistent/tams-prog", "exec /nonexistent/tams-prog: No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = OpenFds();
    SpawnSpec spec;
    spec.path = c.path;
    spec.argv = {c.path};
    base::Result<Child> child = Spawn(spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(OpenFds(), before);
  }
  unlink(plain.c_str());
}

// A child in a user namespace of its own: its uid and gid mapped to themselves, the given
// capabilities ambient after exec, and the descriptor limit set.
TEST(SpawnTest, UserNamespaceMapsOwnIdsAndKeepsTheGivenCapabilities) {
  UserNamespace ns{.uid = geteuid(), .gid = getegid(), .caps = {CAP_CHOWN, CAP_SYS_CHROOT}};
  if (base::Status probe = ProbeUserNamespace(ns); !probe) {
    GTEST_SKIP() << "this host refuses user namespaces: " << probe.error().message();
  }
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  base::UniqueFd out_read(p[0]), out_write(p[1]);
  base::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c",
               "set -- $(cat /proc/self/uid_map); echo uid $1 $2 $3; "
               "set -- $(cat /proc/self/gid_map); echo gid $1 $2 $3; "
               "grep CapAmb /proc/self/status; ulimit -n; ulimit -Hn"};
  spec.fds = {devnull.get(), out_write.get(), out_write.get()};
  spec.nofile = 4000;
  spec.userns = ns;
  base::Result<Child> child = Spawn(spec);
  ASSERT_TRUE(child) << child.error().message();
  out_write.reset();
  const std::string u = std::to_string(geteuid()), g = std::to_string(getegid());
  EXPECT_EQ(ReadAll(out_read.get()), "uid " + u + " " + u + " 1\ngid " + g + " " + g +
                                         " 1\nCapAmb:\t0000000000040001\n4000\n4000\n");
  int status = Reap(*child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A child in its own user namespace still dies with the thread that spawned it: a crashed
// service leaves no virtiofsd behind.
TEST(SpawnTest, ChildInUserNamespaceDiesWithItsSpawningThread) {
  UserNamespace ns{.uid = geteuid(), .gid = getegid(), .caps = {CAP_SYS_CHROOT}};
  if (base::Status probe = ProbeUserNamespace(ns); !probe) {
    GTEST_SKIP() << "this host refuses user namespaces: " << probe.error().message();
  }
  base::Result<Child> child = base::Error(base::ErrorKind::kUnknown, "not spawned");
  std::thread([&] {
    SpawnSpec spec;
    spec.path = "/bin/sleep";
    spec.argv = {"sleep", "60"};
    spec.userns = ns;
    child = Spawn(spec);
  }).join();
  ASSERT_TRUE(child) << child.error().message();
  pollfd p{child->pidfd.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1) << "the child outlived its thread";
  int status = Reap(*child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// A step of the child that fails before exec is reported with its name.
TEST(SpawnTest, FailedStepBeforeExecIsNamed) {
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  SpawnSpec spec;
  spec.path = "/bin/true";
  spec.argv = {"true"};
  // Beyond fs.nr_open: refused even with CAP_SYS_RESOURCE.
  spec.nofile = 1ull << 40;
  base::Result<Child> child = Spawn(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "setrlimit(RLIMIT_NOFILE): Operation not permitted");
  // The parent's own limit is untouched.
  struct rlimit after {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_max, rl.rlim_max);
}

}  // namespace
}  // namespace platform::vz
