#include "platform/vz/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace platform::vz
