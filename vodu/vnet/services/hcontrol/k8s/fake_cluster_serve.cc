// The fake API server (FakeCluster) for test rigs in other languages: it writes the kubeconfig
// the guest would send to KUBECONFIG_OUT, prints "port=N", "control=M" (its control port on
// 127.0.0.1, fake_apiserver.py says what it takes) and "kubeconfig=PATH" lines, and serves until
// its standard input ends. When the server cannot start it prints "SKIP=reason" and ends.
//
//   k8s_fake_cluster KUBECONFIG_OUT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "vodu/vnet/services/hcontrol/k8s/fake_cluster.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s KUBECONFIG_OUT\n", argv[0]);
    return 2;
  }
  vodu::vnet::services::k8s::testing::FakeCluster cluster({});
  if (!cluster.ok()) {
    std::printf("SKIP=the fake API server did not start\n");
    return 0;
  }
  {
    std::ofstream out(argv[1]);
    out << cluster.GuestKubeconfig();
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", argv[1]);
      return 1;
    }
  }
  std::printf("port=%d\ncontrol=%d\nkubeconfig=%s\n", cluster.port(), cluster.control_port(),
              argv[1]);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
