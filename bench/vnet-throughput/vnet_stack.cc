// The virtual network as the user-mode network peer of the benchmarks in bench/vnet-throughput
// and bench/vnet-conns: the product's `Network` (vodu/vnet: the stack, the guest TCP NAT, the UDP
// and ICMP forwarding, host forwards) serving a guest namespace whose kernel is the guest.
//
//   bench_vnet_stack [--netns NAME] [--link tap|pair] [--mtu N] [--forward HOST=GUEST]...
//
// The link:
//   tap   the stack's NIC straight on the guest namespace's TAP (MTU N, default 65520, opened
//         with the virtio-net header and checksum and segmentation offloads above 1500), as the
//         user-mode peers sit on theirs
//   pair  the datagram socket pair the service gives the hypervisor (StartUnixgramPair with
//         MTU N, default 65535: frames of N - 18 bytes behind the virtio-net header above 1500),
//         its VM end relayed to the guest namespace's TAP by the guest test link's relay, which
//         stands where the hypervisor would
// Each --forward starts a host forward (HostForwards::StartForward), e.g. tcp:127.0.0.1:6201=tcp:5201.
//
// The guest namespace is made first, then the namespace `--netns` names is entered, so that the
// host side of the network (the NAT's dials to 127.0.0.1, the forwards' listeners) lives there.
// Prints "netns=NAME" once the guest is ready (198.19.248.2/24, default route through the stack
// at 198.19.248.1; the kernel resolves the stack's addresses over ARP), then serves until stdin
// ends or SIGTERM / SIGINT arrives.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/fd.h"
#include "tests/guestlink/guest_link.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"

namespace {

namespace vnet = vodu::vnet;
namespace addr = vodu::vnet::pellitonaddr;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;

int Usage() {
  std::fprintf(stderr,
               "usage: bench_vnet_stack [--netns NAME] [--link tap|pair] [--mtu N] "
               "[--forward HOST=GUEST]...\n");
  return 2;
}

base::UniqueFd stop_read, stop_write;

void OnSignal(int) {
  const char c = 1;
  (void)!write(stop_write.get(), &c, 1);
}

base::Result<GuestNamespace> MakeGuest(uint32_t tap_mtu, bool stack_on_tap) {
  // Where the stack reads the TAP itself, the TAP offers the checksum and segmentation offloads
  // that a VM's virtio-net device offers its kernel (and the kernel's own veth has).
  return GuestNamespace::Create({.mtu = tap_mtu,
                                 .vnet_header = tap_mtu > 1500,
                                 .offload = stack_on_tap && tap_mtu > 1500,
                                 .stack_mac = addr::kGatewayMAC,
                                 .guest_mac = addr::kGuestMAC,
                                 .static_neighbours = false});
}

bool EnterNetns(const std::string& name) {
  base::UniqueFd fd(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || setns(fd.get(), CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "enter network namespace %s: %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator policy of the service, so that memory figures are the service's.
  base::ReturnFreedMemoryEagerly();
  std::string netns, link = "tap";
  long mtu = 0;
  std::vector<vnet::ForwardSpec> forwards;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--netns" && i + 1 < argc) {
      netns = argv[++i];
    } else if (a == "--link" && i + 1 < argc) {
      link = argv[++i];
      if (link != "tap" && link != "pair") return Usage();
    } else if (a == "--mtu" && i + 1 < argc) {
      char* end = nullptr;
      mtu = std::strtol(argv[++i], &end, 10);
      if (*end != 0 || mtu < 576 || mtu > 65535) return Usage();
    } else if (a == "--forward" && i + 1 < argc) {
      const std::string f = argv[++i];
      const size_t eq = f.find('=');
      if (eq == std::string::npos) return Usage();
      forwards.push_back({f.substr(0, eq), f.substr(eq + 1)});
    } else {
      return Usage();
    }
  }
  const bool pair = link == "pair";
  if (mtu == 0) mtu = pair ? 65535 : 65520;
  if (!pair && mtu > 65521) return Usage();  // the TAP's own limit
  // On the pair, frames above 1500 carry the virtio-net header and 18 bytes less.
  const uint32_t tap_mtu =
      pair && mtu > 1500 ? static_cast<uint32_t>(mtu - 18) : static_cast<uint32_t>(mtu);

  base::Result<GuestNamespace> ns = MakeGuest(tap_mtu, !pair);
  if (!ns) {
    std::fprintf(stderr, "guest namespace: %s\n", ns.error().message().c_str());
    return 1;
  }
  const std::string guest = ns->name();
  if (!netns.empty() && !EnterNetns(netns)) return 1;

  std::unique_ptr<vnet::Network> net;
  std::unique_ptr<GuestLink> relay;
  std::shared_ptr<tests::guestlink::StackLink> tap_link;
  if (pair) {
    base::Result<vnet::Started> st = vnet::StartUnixgramPair(static_cast<uint32_t>(mtu));
    if (!st) {
      std::fprintf(stderr, "network: %s\n", st.error().message().c_str());
      return 1;
    }
    net = std::move(st->network);
    relay = std::make_unique<GuestLink>(std::move(*ns), std::move(st->vm_end));
  } else {
    tap_link = tests::guestlink::TapStackLink(*ns);
    if (tap_link == nullptr) return 1;
    // The network keeps a static neighbour entry for the guest, which takes a link that
    // resolves addresses; the checksums are the endpoint's (offloaded behind the header).
    tap_link->SetCapabilities(tap_link->endpoint().Capabilities() |
                              pkg::tcpip::stack::ResolutionRequiredCapability);
    base::Result<std::unique_ptr<vnet::Network>> n =
        vnet::Network::Start(static_cast<uint32_t>(mtu), tap_link);
    if (!n) {
      std::fprintf(stderr, "network: %s\n", n.error().message().c_str());
      return 1;
    }
    net = std::move(*n);
  }
  for (const vnet::ForwardSpec& f : forwards) {
    base::Result<vnet::HostForward*> h = net->Forwards().StartForward(f);
    if (!h) {
      std::fprintf(stderr, "forward %s=%s: %s\n", f.Host.c_str(), f.Guest.c_str(),
                   h.error().message().c_str());
      return 1;
    }
  }

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return 1;
  stop_read.reset(p[0]);
  stop_write.reset(p[1]);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  std::printf("netns=%s\n", guest.c_str());
  std::fflush(stdout);
  for (;;) {
    pollfd pf[2] = {{0, POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
    if (poll(pf, 2, -1) < 0) continue;
    if (pf[1].revents) break;
    if (pf[0].revents) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
  }
  if (tap_link) {
    std::fprintf(stderr, "stack: tx_dropped=%llu\n",
                 static_cast<unsigned long long>(tap_link->TxDropped()));
  }
  net->Close();
  relay.reset();
  net.reset();
  return 0;
}
