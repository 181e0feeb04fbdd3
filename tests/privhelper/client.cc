// A stand-in for the service that drives the privileged helper through the bridge's entries,
// as host setup does:
//   privhelper_client symlink <src> <dest>    prints "ok" or the error text
//   privhelper_client uninstall
//   privhelper_client symlink-rtt <n> <src> <dest>   median ms of n link requests, once ready
//   privhelper_client bridge <uuid> <ip4> <mask> <ip6>  starts and closes a host bridge: "ok" or
//                                                     the error text, the log lines on stderr
//   privhelper_client nfs-mount <port> <dir>   the guest's share on dir: "ok" or the error text
//   privhelper_client nfs-unmount <dir>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/native/privhelper.h"

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  GResultErr r{nullptr};
  if (cmd == "symlink" && argc == 4) {
    r = swext_privhelper_symlink(argv[2], argv[3]);
  } else if (cmd == "symlink-rtt" && argc == 5) {
    auto& c = vodu::vzf::native::PrivhelperClient();
    if (base::Status st = c.Symlink(argv[3], argv[4]); !st) {
      std::printf("%s\n", st.error().message().c_str());
      return 1;
    }
    std::vector<double> ms;
    for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      base::Status st = c.Symlink(argv[3], argv[4]);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!st) {
        std::printf("%s\n", st.error().message().c_str());
        return 1;
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f\n", ms.empty() ? 0.0 : ms[ms.size() / 2]);
    return 0;
  } else if (cmd == "bridge" && argc == 6) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    const std::string config = std::string(R"({"guestFd":)") + std::to_string(sv[0]) +
                               R"(,"shouldReadGuest":false,"uuid":")" + argv[2] +
                               R"(","ip4Address":")" + argv[3] + R"(","ip4Mask":")" + argv[4] +
                               R"(","ip6Address":")" + argv[5] +
                               R"(","hostOverrideMac":[2,0,0,0,0,1],"guestMac":[2,0,0,0,0,2],)" +
                               R"("allowMulticast":false,"maxLinkMtu":1500})";
    GResultCreate c = swext_brnet_create(config.c_str());
    if (c.ptr != nullptr) swext_brnet_close(c.ptr);
    std::printf("%s\n", c.err ? c.err : "ok");
    const bool ok = c.err == nullptr;
    free(c.err);
    return ok ? 0 : 1;
  } else if (cmd == "nfs-mount" && argc == 4) {
    r = swext_privhelper_mount_nfs(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], false);
  } else if (cmd == "nfs-unmount" && argc == 3) {
    r = swext_privhelper_unmount_nfs(argv[2]);
  } else if (cmd == "uninstall") {
    r = swext_privhelper_uninstall();
  } else {
    std::fprintf(stderr, "usage: privhelper_client symlink <src> <dest> | uninstall\n");
    return 2;
  }
  std::printf("%s\n", r.err ? r.err : "ok");
  bool ok = r.err == nullptr;
  free(r.err);
  return ok ? 0 : 1;
}
