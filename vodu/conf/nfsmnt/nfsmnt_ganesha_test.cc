// The mount against a real NFS 4.0 server: nfs-ganesha exports a folder on 127.0.0.1 inside a
// network namespace of this test's own, the kernel's NFS client mounts it through NfsMount, and
// the forced unmount returns in time after the server was killed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/fd.h"
#include "tests/support/ganesha.h"
#include "vodu/conf/nfsmnt/nfsmnt.h"
#include "vodu/testutil/testutil.h"

namespace vodu::conf::nfsmnt {
namespace {

using namespace std::chrono_literals;
using tests::support::Ganesha;
using tests::support::KernelHasNfs4;
using tests::support::List;
using tests::support::LoopbackUp;
constexpr uint16_t kPort = Ganesha::kPort;

TEST(NfsMountGaneshaTest, MountsListsAndUnmountsAfterTheServerDied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespace, mount(2))";
  if (access(tests::support::kGaneshaPath, X_OK) != 0) {
    GTEST_SKIP() << "nfs-ganesha is not installed (scripts/deps test)";
  }
  // A network namespace of our own: the server's port and the client's traffic stay in it.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
  ASSERT_TRUE(LoopbackUp());

  testutil::TempDir tmp;
  const std::string exported = tmp.path() + "/export";
  ASSERT_EQ(mkdir(exported.c_str(), 0755), 0);
  testutil::WriteFile(exported + "/README.txt", "the guest's notice\n");
  testutil::WriteFile(exported + "/hello.txt", "hello\n");
  ASSERT_EQ(mkdir((exported + "/docker").c_str(), 0755), 0);

  Ganesha server(tmp.path());
  ASSERT_TRUE(server.Start()) << server.Log();
  // A user-space NFS 4 client sees the export too (libnfs-utils), where it is installed.
  if (access("/usr/bin/nfs-ls", X_OK) == 0) {
    std::string cmd =
        "/usr/bin/nfs-ls 'nfs://127.0.0.1/?version=4&nfsport=" + std::to_string(kPort) + "' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
      pclose(p);
    }
    EXPECT_NE(out.find("hello.txt"), std::string::npos) << out;
  }
  if (!KernelHasNfs4()) {
    GTEST_SKIP() << "the kernel has no NFS 4 client (nfs4 is not in /proc/filesystems); the "
                    "server ran and accepted connections on 127.0.0.1:"
                 << kPort;
  }

  const std::string mountpoint = tmp.path() + "/Tamsider";
  ASSERT_EQ(mkdir(mountpoint.c_str(), 0755), 0);
  NfsMount::Options o;
  o.mountpoint = mountpoint;
  NfsMount nfs(std::move(o));
  nfs.SetNfsPort(kPort);
  base::Status st = nfs.OnNfsReady();
  ASSERT_TRUE(st) << st.error().message() << "\n" << server.Log();
  EXPECT_TRUE(IsMountpoint(mountpoint));
  EXPECT_TRUE(nfs.holds_share());
  EXPECT_EQ(List(mountpoint), (std::set<std::string>{"README.txt", "docker", "hello.txt"}));
  EXPECT_EQ(testutil::ReadFile(mountpoint + "/hello.txt"), "hello\n");
  // The guest's set-user-id files never take effect here.
  std::ifstream mounts("/proc/self/mounts");
  std::string line, ours;
  while (std::getline(mounts, line)) {
    if (line.find(" " + mountpoint + " ") != std::string::npos) ours = line;
  }
  EXPECT_NE(ours.find("Tamsider:/ "), std::string::npos) << ours;
  EXPECT_NE(ours.find("nosuid"), std::string::npos) << ours;
  EXPECT_NE(ours.find("nodev"), std::string::npos) << ours;

  server.Kill();
  const auto start = std::chrono::steady_clock::now();
  st = nfs.InternalUnmountNfs();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 11s);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_FALSE(IsMountpoint(mountpoint));
  if (IsMountpoint(mountpoint)) (void)umount2(mountpoint.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vodu::conf::nfsmnt
