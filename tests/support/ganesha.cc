/*
 * Runs an nfs-ganesha server as a child process for mount tests, along with small probes of the
 * kernel, the loopback interface, ports and folders. The constructor only writes the
 * configuration; Start forks the server and polls its port, and Kill or the destructor ends and
 * reaps it. The configuration, log, pid file and recovery data all sit under the one root folder,
 * and pid_ is positive only while there is a child to reap.
 */
#include "tests/support/ganesha.h"

#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "vodu/testutil/testutil.h"

namespace tests::support {

using namespace std::chrono_literals;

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
  // The current flags are read first, so that setting IFF_UP leaves the others as they were.
  if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP;
  return ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

// A single attempt without waiting. The connection is closed on return, so the server sees one
// that carries no data.
bool PortAccepts(uint16_t port) {
  base::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A folder that cannot be opened gives an empty set, the same as an empty folder.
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

Ganesha::Ganesha(const std::string& root) : root_(root) {
  vodu::testutil::WriteFile(root + "/ganesha.conf",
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
  // The server keeps its recovery state here, as RecoveryRoot above says. The result is not
  // checked, so a folder left by an earlier object on the same root is simply reused.
  mkdir((root + "/recovery").c_str(), 0755);
}

Ganesha::~Ganesha() { Kill(); }

bool Ganesha::Start() {
  pid_ = fork();
  if (pid_ == 0) {
    // -F keeps the server in the foreground, so pid_ is the server itself and not a launcher that
    // exits after forking; waitpid and Kill depend on that.
    execl(kGaneshaPath, kGaneshaPath, "-F", "-f", (root_ + "/ganesha.conf").c_str(), "-L",
          (root_ + "/ganesha.log").c_str(), "-p", (root_ + "/ganesha.pid").c_str(), "-N",
          "NIV_EVENT", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  for (int i = 0; i < 300; ++i) {
    if (PortAccepts(kPort)) return true;
    // The server ended before it accepted. This call has reaped it, so pid_ is reset to keep Kill
    // from signalling a number the system may reuse.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  // After 300 rounds of 20 ms, about 6 s, the child may still be running. pid_ stays set so that
  // Kill or the destructor can end it.
  return false;
}

void Ganesha::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Reaping waits until the process is really gone and leaves no zombie. After that Start can
  // launch a new server on the same root.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Ganesha::Log() const {
  return vodu::testutil::ReadFile(root_ + "/ganesha.log").value_or("");
}

}  // namespace tests::support
