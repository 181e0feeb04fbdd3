// The mount system calls for real, with tmpfs standing for the guest's share (root only).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "base/fd.h"
#include "vodu/conf/nfsmnt/nfsmnt.h"
#include "vodu/testutil/testutil.h"

namespace vodu::conf::nfsmnt {
namespace {

// Stands in for MountNfs, with the same error form. It writes a README.txt because OnNfsReady
// opens that file as the holder after mounting.
base::Status MountTmpfs(const std::string& dir) {
  if (mount("tamsider-test", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
    return base::Error::FromErrno(errno, "mount()").Wrap("mount nfs");
  }
  testutil::WriteFile(dir + "/README.txt", "the guest's notice\n");
  return base::Ok();
}

class NfsMountRootTest : public testing::Test {
 protected:
  // dir_ is built from tmp_, so tmp_ must stay declared before it. The destructor's body runs
  // before tmp_ is destroyed, and it loops because mounts can be stacked on one folder.
  NfsMountRootTest() : dir_(tmp_.path() + "/Tamsider") { mkdir(dir_.c_str(), 0755); }
  ~NfsMountRootTest() override {
    while (IsMountpoint(dir_)) (void)umount2(dir_.c_str(), MNT_DETACH);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (mount(2))";
  }

  vodu::testutil::TempDir tmp_;
  const std::string dir_;
};

TEST_F(NfsMountRootTest, UnmountForcesAndDetachesABusyShare) {
  ASSERT_TRUE(MountTmpfs(dir_));
  // This open file makes the first umount2 fail with EBUSY, which leads UnmountNfs to its
  // detaching second call.
  base::UniqueFd busy(open((dir_ + "/README.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(busy.valid());
  base::Status st = UnmountNfs(dir_);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_FALSE(IsMountpoint(dir_));

  // Nothing is mounted any more, so the kernel answers EINVAL, and the detaching call is not
  // tried.
  st = UnmountNfs(dir_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unmount nfs: umount2(): Invalid argument");
}

TEST_F(NfsMountRootTest, LinksAtTheMountPointAreNotFollowed) {
  const std::string link = tmp_.path() + "/link";
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  // The port plays no part: opening the link fails before mount() is reached.
  base::Status st = MountNfs(2049, link);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix, which leaves the system's reason text open.
  EXPECT_EQ(st.error().message().rfind("mount nfs: open " + link + ": ", 0), 0u)
      << st.error().message();
  EXPECT_FALSE(IsMountpoint(dir_));

  ASSERT_TRUE(MountTmpfs(dir_));
  EXPECT_FALSE(UnmountNfs(link));
  EXPECT_TRUE(IsMountpoint(dir_));
}

TEST_F(NfsMountRootTest, ShareFoundMountedCountsAsMountedWithoutHolder) {
  ASSERT_TRUE(MountTmpfs(dir_));
  NfsMount::Options o;
  o.mountpoint = dir_;
  // The mount fails although the folder is a mountpoint, which takes OnNfsReady through its
  // "already mounted" branch.
  o.mount = [](uint16_t, const std::string&) {
    return base::Status(base::Error(base::ErrorKind::kIo, "mount nfs: mount(): busy"));
  };
  NfsMount nfs(std::move(o));
  nfs.SetNfsPort(50000);
  ASSERT_TRUE(nfs.OnNfsReady());
  EXPECT_TRUE(nfs.mounted());
  EXPECT_FALSE(nfs.holds_share());
  // The notice goes into the bare folder only, never into the share.
  EXPECT_EQ(testutil::ReadFile(dir_ + "/README.txt"), "the guest's notice\n");
  ASSERT_TRUE(nfs.InternalUnmountNfs());
  EXPECT_FALSE(IsMountpoint(dir_));
}

TEST_F(NfsMountRootTest, ReadyRacingStopLeavesNothingMounted) {
  // A fixed seed gives the same delays in each run, from 0 to 299 microseconds; the thread
  // scheduling still varies.
  std::mt19937 rng(11);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    NfsMount::Options o;
    o.mountpoint = dir_;
    o.mount = [](uint16_t, const std::string& d) { return MountTmpfs(d); };
    NfsMount nfs(std::move(o));
    nfs.SetNfsPort(50000);
    const auto d1 = std::chrono::microseconds(rng() % 300);
    const auto d2 = std::chrono::microseconds(rng() % 300);
    std::thread guest([&] {
      std::this_thread::sleep_for(d1);
      if (nfs.OnNfsReady()) {
        // The stop may remove the share at any moment here. The order matters: once the holder is
        // seen released, a successful unmount has finished under the same lock and mounted() is
        // false. Asked the other way round, the unmount could fall between the two calls and fail
        // the check.
        EXPECT_TRUE(nfs.holds_share() || !nfs.mounted());
      }
    });
    std::thread core([&] {
      std::this_thread::sleep_for(d2);
      base::Status st = nfs.InternalUnmountNfs();
      // The stop succeeds in either order: it unmounts the share, or finds nothing mounted and
      // makes the later OnNfsReady refuse.
      EXPECT_TRUE(st) << st.error().message();
    });
    guest.join();
    core.join();
    // Ends the test at once, since the next round uses the same folder and needs it bare.
    ASSERT_FALSE(IsMountpoint(dir_));
    EXPECT_FALSE(nfs.mounted());
  }
}

}  // namespace
}  // namespace vodu::conf::nfsmnt
