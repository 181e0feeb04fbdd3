/*
 * Checks the command line as plain strings and the disk functions against real files, tools and
 * processes. The fixture gives each test its own directory with an assets and a data side; assets
 * are built with shell commands, and a marker deep inside each image shows which asset it came
 * from. Tests that need bsdtar or the test guest skip themselves when it is not there. The lock
 * test starts a real QEMU process on the image and ends it again.
 */
#include "vodu/vm/disks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/guest/guest.h"

namespace vodu::vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts one space between words and none at either end, so the result compares directly with a
// command line.
std::string Join(const std::vector<std::string>& w) {
  std::string s;
  for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

TEST(KernelCmdlineTest, Table) {
  const std::string fixed =
      "init=/opt/tams/vinit tams.data_size=8388608 tams.host_major_version=13 "
      "workqueue.power_efficient=1 cgroup.memory=nokmem,nosocket swapaccount=0 nbd.nbds_max=4 "
      "can.stats_timer=0 mitigations=off clocksource=tsc tsc=reliable hpet=disable";
  struct Case {
    const char* name;
    CmdlineOptions o;
    std::string want;
  };
  // The options are listed in field order: data size, host version, root image, console mode,
  // stdout is a terminal. The first two cases differ only in the last value, which decides whether
  // the pipe word is there.
  const Case cases[] = {
      {"pipe to a file",
       {8388608, 13, true, 2, false},
       fixed + " root=/dev/vda rootfstype=erofs ro console=hvc0 quiet tams.console_is_pipe"},
      {"pipe on a terminal",
       {8388608, 13, true, 2, true},
       fixed + " root=/dev/vda rootfstype=erofs ro console=hvc0 quiet"},
      {"no root, own terminal", {8388608, 13, false, 1, false}, fixed + " console=hvc0 quiet"},
      {"no console", {8388608, 13, true, 0, false}, fixed + " root=/dev/vda rootfstype=erofs ro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Join(KernelCmdline(c.o)), c.want);
  }
  // The real size depends on the host, so only the range is checked: above zero and within the
  // cap.
  auto size = DiskSizeMiB("/");
  ASSERT_TRUE(size);
  EXPECT_GT(*size, 0u);
  EXPECT_LE(*size, 8388608u);
}

class DisksTest : public ::testing::Test {
 protected:
  DisksTest() {
    // Process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("disks-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "assets");
    fs::create_directories(dir_ / "data");
  }
  ~DisksTest() override {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    fs::remove_all(dir_, ec);
  }
  // Runs in dir_, so commands can use relative paths. The result is 0 only if both the cd and the
  // command succeed.
  int Sh(const std::string& cmd) { return system(("cd " + dir_.string() + " && " + cmd).c_str()); }
  // A sparse image of 1 GiB with a marker at offset 512 MiB, packed as a sparse tar.
  void MakeAsset(const std::string& image, const std::string& marker, bool b64) {
    // With bs=1 the seek counts bytes: 536870912 is 512 times 1048576. Without conv=notrunc, dd
    // would cut the file off at the seek position and the 1 GiB size would be lost.
    ASSERT_EQ(
        Sh("mkdir -p src && rm -f src/" + image + " && truncate -s 1G src/" + image +
           " && printf '" + marker + "' | dd of=src/" + image +
           " bs=1 seek=536870912 conv=notrunc status=none && tar --sparse -C src -cf assets/" +
           image + ".tar " + image),
        0);
    if (b64) {
      // Wraps at 76 characters, so the decoder has line breaks to skip. The tar is removed because
      // a plain asset would be preferred and the Base64 path would go untested.
      ASSERT_EQ(Sh("base64 -w 76 assets/" + image + ".tar > assets/" + image +
                   ".tar.b64 && rm assets/" + image + ".tar"),
                0);
    }
  }
  // Reads the eight bytes at the marker's offset. A missing or too short image gives a shorter
  // string, which then fails the comparison.
  std::string Marker(const std::string& image) {
    std::ifstream f(dir_ / "data" / image, std::ios::binary);
    f.seekg(536870912);
    std::string s(8, '\0');
    f.read(s.data(), 8);
    return s.substr(0, f.gcount());
  }
  fs::path dir_;
};

TEST_F(DisksTest, PreparesSparseImagesFromPlainAndBase64Assets) {
  if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar not installed";
  MakeAsset("data.img", "DATA0001", /*b64=*/true);
  MakeAsset("swap.img", "SWAP0001", /*b64=*/false);
  ASSERT_TRUE(PrepareDisks((dir_ / "assets").string(), (dir_ / "data").string()));
  EXPECT_EQ(Marker("data.img"), "DATA0001");
  EXPECT_EQ(Marker("swap.img"), "SWAP0001");
  struct stat st;
  ASSERT_EQ(stat((dir_ / "data" / "data.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1ll << 30);
  // st_blocks counts units of 512 bytes, so less than 1 MiB is really allocated out of 1 GiB.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // holes stayed holes

  // Second start: data.img is kept, swap.img is made anew.
  MakeAsset("data.img", "DATA0002", true);
  MakeAsset("swap.img", "SWAP0002", false);
  ASSERT_TRUE(PrepareDisks((dir_ / "assets").string(), (dir_ / "data").string()));
  EXPECT_EQ(Marker("data.img"), "DATA0001");
  EXPECT_EQ(Marker("swap.img"), "SWAP0002");
  for (const auto& e : fs::directory_iterator(dir_ / "data")) {
    // Both the extraction directory and the decoded tar have names that begin with a dot.
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();  // no temporaries left
  }
}

TEST_F(DisksTest, TruncatedAssetLeavesNoDataImage) {
  if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar not installed";
  MakeAsset("data.img", "DATA0001", false);
  // Cuts the archive short so that bsdtar fails. Nothing has been renamed by then, so no data.img
  // may exist.
  ASSERT_EQ(Sh("truncate -s 3000 assets/data.img.tar"), 0);
  auto st = PrepareDisks((dir_ / "assets").string(), (dir_ / "data").string());
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "data.img"));
  // Neither form of the asset: a clear error.
  fs::remove(dir_ / "assets" / "data.img.tar");
  st = PrepareDisks((dir_ / "assets").string(), (dir_ / "data").string());
  ASSERT_FALSE(st);
  // The Base64 form is the last one tried, so its path is the one in the message.
  EXPECT_NE(st.error().message().find("data.img.tar.b64"), std::string::npos);
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read. The text has 11 characters, not a multiple of four, and is refused for its length before
  // any character is looked up.
  std::ofstream(dir_ / "assets" / "data.img.tar.b64") << "not*base64!";
  st = PrepareDisks((dir_ / "assets").string(), (dir_ / "data").string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("base64"), std::string::npos);
}

TEST_F(DisksTest, DataLockWaitFailsWhileAnotherQemuHoldsTheImage) {
  auto guest = tests::guest::Find();
  if (!guest) GTEST_SKIP() << guest.error().message();
  std::string img = (dir_ / "data" / "data.img").string();
  ASSERT_EQ(Sh("truncate -s 64M " + img), 0);
  // With no other holder the first attempt succeeds, which shows that later failures come from
  // QEMU.
  ASSERT_TRUE(EnsureDataLock(img, 500ms));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    // -S keeps the virtual CPU paused: QEMU opens and locks the image, but no guest code runs.
    execlp("qemu-system-x86_64", "qemu-system-x86_64", "-S", "-nodefaults", "-display", "none",
           "-machine", "q35", "-drive", ("file=" + img + ",format=raw,if=none,id=d0").c_str(),
           "-device", "virtio-blk-pci,drive=d0", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until QEMU has the image open with its locks.
  bool locked = false;
  for (int i = 0; i < 100 && !locked; ++i) {
    std::this_thread::sleep_for(100ms);
    // A zero limit makes one attempt per round, so the loop waits for QEMU for about 10 seconds at
    // most.
    locked = !EnsureDataLock(img, 0ms);
  }
  ASSERT_TRUE(locked) << "QEMU never locked the image";
  auto t0 = std::chrono::steady_clock::now();
  auto st = EnsureDataLock(img, 1500ms);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wait data lock: context deadline exceeded");
  // Slightly below the 1500 ms limit, to leave some slack in the timing while still proving that
  // the call really waited.
  EXPECT_GE(waited, 1400ms);
  kill(pid, SIGKILL);
  // Reaping the child makes sure it has ended and its locks are gone before the image is tried
  // again.
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(EnsureDataLock(img, 2000ms));
  EXPECT_TRUE(FlushDisk(img));
  // A missing image fails at the open step, and the message begins with that step's name.
  EXPECT_EQ(FlushDisk(img + ".missing").error().message().rfind("open: ", 0), 0u);
}

}  // namespace
}  // namespace vodu::vm
