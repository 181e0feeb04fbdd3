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
#include "vodu/conf/nfsmnt/nfsmnt.h"
#include "vodu/testutil/testutil.h"

namespace vodu::conf::nfsmnt {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPort = 20490;
constexpr char kGanesha[] = "/usr/bin/ganesha.nfsd";

bool KernelHasNfs4() {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "nfs4") == 0) return true;
  }
  return false;
}

bool LoopbackUp() {
  base::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP;
  return ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

bool PortAccepts(uint16_t port) {
  base::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::set<std::string> List(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

class Ganesha {
 public:
  explicit Ganesha(const std::string& root) : root_(root) {
    testutil::WriteFile(root + "/ganesha.conf",
                        "NFS_CORE_PARAM {\n"
                        "  NFS_Port = " +
                            std::to_string(kPort) +
                            ";\n"
                            "  Protocols = 4;\n"
                            "  Enable_NLM = false;\n"
                            "  Enable_RQUOTA = false;\n"
                            "}\n"
                            "NFSV4 {\n"
                            "  Graceless = true;\n"
                            "  Minor_Versions = 0;\n"
                            "  RecoveryBackend = fs;\n"
                            "  RecoveryRoot = " +
                            root +
                            "/recovery;\n"
                            "}\n"
                            "NFS_KRB5 { Active_krb5 = false; }\n"
                            "EXPORT {\n"
                            "  Export_Id = 1;\n"
                            "  Path = " +
                            root +
                            "/export;\n"
                            "  Pseudo = /;\n"
                            "  Access_Type = RW;\n"
                            "  Squash = No_Root_Squash;\n"
                            "  SecType = sys;\n"
                            "  Protocols = 4;\n"
                            "  Transports = TCP;\n"
                            "  FSAL { Name = VFS; }\n"
                            "}\n");
    mkdir((root + "/recovery").c_str(), 0755);
  }
  ~Ganesha() { Kill(); }

  bool Start() {
    pid_ = fork();
    if (pid_ == 0) {
      execl(kGanesha, kGanesha, "-F", "-f", (root_ + "/ganesha.conf").c_str(), "-L",
            (root_ + "/ganesha.log").c_str(), "-p", (root_ + "/ganesha.pid").c_str(), "-N",
            "NIV_EVENT", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      if (PortAccepts(kPort)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Log() const { return testutil::ReadFile(root_ + "/ganesha.log").value_or(""); }

 private:
  std::string root_;
  pid_t pid_ = -1;
};

TEST(NfsMountGaneshaTest, MountsListsAndUnmountsAfterTheServerDied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespace, mount(2))";
  if (access(kGanesha, X_OK) != 0) {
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
