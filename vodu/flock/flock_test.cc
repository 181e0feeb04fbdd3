#include "vodu/flock/flock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "gtest/gtest.h"
#include "vodu/testutil/testutil.h"

namespace vodu::flock {
namespace {

using namespace std::chrono_literals;

// A second process that holds a classic POSIX lock (lockf is fcntl F_SETLK underneath) until
// its standard input closes. util-linux flock(1) would take a flock(2) lock, a different kind.
class PythonHolder {
 public:
  explicit PythonHolder(const std::string& path) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const char* prog =
          "import fcntl,sys\n"
          "f=open(sys.argv[1],'a+')\n"
          "fcntl.lockf(f, fcntl.LOCK_EX)\n"
          "print('locked', flush=True)\n"
          "sys.stdin.read()\n";
      execl("/usr/bin/python3", "python3", "-c", prog, path.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    char buf[16] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    // Kept open until Release: the holder may still be writing the rest of its line.
    stdout_ = out[0];
    locked_ = n > 0 && std::string(buf).rfind("locked", 0) == 0;
  }
  ~PythonHolder() { Release(); }
  void Release() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
      close(stdout_);
      waitpid(pid_, &status_, 0);
    }
  }
  // Whether the holder is still running (it must be until Release).
  bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool locked_ = false;
  int status_ = 0;
};

// ReadPid as another process sees it.
pid_t ReadPidInChild(const std::string& path) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    auto r = ReadPid(path);
    pid_t v = r ? *r : -2;
    (void)!write(p[1], &v, sizeof v);
    _exit(0);
  }
  close(p[1]);
  pid_t v = -3;
  EXPECT_EQ(read(p[0], &v, sizeof v), ssize_t(sizeof v));
  close(p[0]);
  int st;
  waitpid(child, &st, 0);
  return v;
}

class FlockTest : public testing::Test {
 protected:
  std::string Path() const { return dir_.path() + "/tamsider-vodu.lock"; }
  testutil::TempDir dir_;
};

TEST_F(FlockTest, ReadPidOfMissingOrUnheldFileIsZero) {
  auto r = ReadPid(Path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);
  auto f = Open(Path());
  ASSERT_TRUE(f) << f.error().message();
  r = ReadPid(Path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
}

TEST_F(FlockTest, OtherProcessHoldsLock) {
  auto f = Open(Path());
  ASSERT_TRUE(f);
  PythonHolder holder(Path());
  ASSERT_TRUE(holder.locked());

  auto pid = ReadPid(Path());
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(*pid, holder.pid());

  auto st = Lock(*f);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().sys_errno() == EAGAIN || st.error().sys_errno() == EACCES)
      << st.error().message();

  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    auto w = WaitLock(*f);
    EXPECT_TRUE(w) << w.error().message();
    granted = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(granted.load()) << "WaitLock must wait while another process holds the lock"
                               << (holder.alive() ? "" : " (the holder has died)");
  holder.Release();
  waiter.join();
  EXPECT_TRUE(granted.load());

  // Now this process is the holder, as a second process sees it.
  EXPECT_EQ(ReadPidInChild(Path()), getpid());
}

// Closing any descriptor of a POSIX-locked file drops the process's lock, so a ReadPid inside
// the holder must not open and close the file.
TEST_F(FlockTest, ReadPidInsideHolderKeepsTheLock) {
  auto f = Open(Path());
  ASSERT_TRUE(f);
  ASSERT_TRUE(Lock(*f));
  auto pid = ReadPid(Path());
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, getpid());
  EXPECT_EQ(ReadPidInChild(Path()), getpid()) << "lock lost after ReadPid in the holder";
  f->Close();
  EXPECT_EQ(ReadPidInChild(Path()), 0);
}

TEST_F(FlockTest, OpenNeverTruncatesNorFollowsSymlinks) {
  testutil::WriteFile(Path(), "keep");
  {
    auto f = Open(Path());
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(testutil::ReadFile(Path()).value_or(""), "keep");

  std::string victim = dir_.path() + "/victim";
  testutil::WriteFile(victim, "precious");
  std::string link = dir_.path() + "/planted.lock";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  auto f = Open(link);
  EXPECT_FALSE(f);
  EXPECT_EQ(testutil::ReadFile(victim).value_or(""), "precious");

  std::string fresh = dir_.path() + "/fresh.lock";
  ASSERT_TRUE(Open(fresh));
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "lock file must not be writable by others";
}

TEST_F(FlockTest, OpenRefusesFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file owned by another user";
  testutil::WriteFile(Path(), "");
  ASSERT_EQ(chown(Path().c_str(), 65534, 65534), 0);
  auto f = Open(Path());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("owned by uid"), std::string::npos) << f.error().message();
}

}  // namespace
}  // namespace vodu::flock
