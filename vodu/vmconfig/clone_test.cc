// The clone probe against real file systems: btrfs and XFS (reflink) can clone, ext4 and tmpfs
// cannot. Needs root for loop and tmpfs mounts; skips where they are not possible.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vmconfig/vmconfig.h"

namespace vodu::vmconfig {
namespace {

// Only exit status 0 counts as success. The redirection is appended to the text, so in a compound
// command it would cover just the last part.
bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A file system image of `size_mib` made by `mkfs`, loop-mounted for the test's lifetime.
class LoopMount {
 public:
  // Each failed step returns early and leaves `mounted_` false, so a caller must check mounted()
  // before using path().
  LoopMount(const std::string& mkfs, int size_mib) {
    img_ = dir_.path() + "/fs.img";
    mnt_ = dir_.path() + "/mnt";
    mkdir(mnt_.c_str(), 0755);
    if (!Sh("truncate -s " + std::to_string(size_mib) + "M " + img_)) return;
    if (!Sh(mkfs + " " + img_)) return;
    mounted_ = Sh("mount -o loop " + img_ + " " + mnt_);
  }
  ~LoopMount() {
    // Runs before the members are destroyed, so the mount is detached while `dir_` still exists;
    // MNT_DETACH lets this succeed even if something still holds the mount busy.
    if (mounted_) umount2(mnt_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return mnt_; }

 private:
  testutil::TempDir dir_;
  std::string img_, mnt_;
  bool mounted_ = false;
};

// The names are spelled out here and have to follow those the probe uses, or these checks would
// pass without checking anything.
void ExpectNoProbeFiles(const std::string& dir) {
  struct stat st;
  EXPECT_NE(stat((dir + "/.tamsider-test").c_str(), &st), 0);
  EXPECT_NE(stat((dir + "/.tamsider-test.2").c_str(), &st), 0);
}

class CloneProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  }
};

TEST_F(CloneProbeTest, BtrfsClones) {
  if (!Sh("command -v mkfs.btrfs")) GTEST_SKIP() << "mkfs.btrfs missing (btrfs-progs)";
  LoopMount fs("mkfs.btrfs -q", 256);
  if (!fs.mounted()) GTEST_SKIP() << "cannot loop-mount btrfs here";
  auto st = ProbeClone(fs.path());
  EXPECT_TRUE(st) << st.error().message();
  ExpectNoProbeFiles(fs.path());

  // A clone left behind by a crash must not make every later probe fail.
  testutil::WriteFile(fs.path() + "/.tamsider-test.2", "stale");
  st = ProbeClone(fs.path());
  EXPECT_TRUE(st) << st.error().message();
  ExpectNoProbeFiles(fs.path());
}

TEST_F(CloneProbeTest, XfsWithReflinkClones) {
  if (!Sh("command -v mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs missing (xfsprogs)";
  // Reflink is requested explicitly so that the result does not hang on the default of the
  // installed mkfs.xfs.
  LoopMount fs("mkfs.xfs -q -m reflink=1", 320);
  if (!fs.mounted()) GTEST_SKIP() << "cannot loop-mount xfs here";
  auto st = ProbeClone(fs.path());
  EXPECT_TRUE(st) << st.error().message();
  ExpectNoProbeFiles(fs.path());
}

TEST_F(CloneProbeTest, Ext4AndTmpfsCannotClone) {
  struct Case {
    // An empty `mkfs` selects the tmpfs branch, which needs no image.
    std::string name, mkfs;
  } cases[] = {{"ext4", "mkfs.ext4 -q -F"}, {"tmpfs", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tdir;
    // Declared outside the branch so that the ext4 mount lasts until the end of the iteration,
    // past the probe and its checks.
    std::unique_ptr<LoopMount> loop;
    std::string dir = tdir.path();
    bool tmpfs = false;
    if (c.mkfs.empty()) {
      tmpfs = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") == 0;
      // Moves on to the next case, where GTEST_SKIP would return and drop the remaining ones.
      if (!tmpfs) continue;
    } else {
      loop = std::make_unique<LoopMount>(c.mkfs, 64);
      if (!loop->mounted()) continue;
      dir = loop->path();
    }
    auto st = ProbeClone(dir);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "data storage location must be on a file system with copy-on-write clones (btrfs, or "
              "XFS with reflink)");
    ExpectNoProbeFiles(dir);
    // Unmounts before `tdir` is destroyed at the end of the iteration; the loop mount undoes
    // itself.
    if (tmpfs) umount2(dir.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace vodu::vmconfig
